// A whole disc image, raw or CHD: the container, the sectors' error checks, the ISO 9660 tree, the
// archive header and the reads of files and archive entries that extraction makes, and the check
// that tells a player which image to mend (a cue sheet or an empty file among its answers).
#include <algorithm>
#include <cstring>

#include "fuzz.hpp"
#include "loader/cd_sector.hpp"
#include "loader/disc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile file;
    const auto& image = file.hold({data, size});
    auto disc = loader::disc::Disc::open(image);
    // The check says why whenever the image is not the game's, and never calls one that does not
    // open the game's.
    const loader::disc::ImageCheck check = loader::disc::check_image(image);
    if ((check.kind == loader::disc::ImageKind::game_files) != check.why.empty()) fuzz::fault("a check without its why");
    if (!disc && check.kind == loader::disc::ImageKind::game_files) fuzz::fault("a disc that does not open checked as the game's");
    if (!disc) return 0;
    const auto entries = disc->bigfile.entries.size();
    for (std::uint32_t i = 0; i < entries && i < 4; ++i) (void)disc->read_entry(i);
    (void)disc->read_entry(static_cast<std::uint32_t>(entries));
    for (const char* path : {"SOUNDS/KART.HWL", "XA/ENG.XNF", "XA/MUSIC/S00.XA", "A/B/C/D"}) (void)disc->read_file(path);
    return 0;
}

// A changed raw sector almost always fails its EDC, so that mutations would stop at the first
// sector read. Three mutations in four write the EDC of every sector of a raw image again after
// the change; the others stay plain, so that the check itself is fuzzed too. A CHD is left alone.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed % 4 == 0 || (size >= 8 && std::memcmp(data, "MComprHD", 8) == 0)) return size;
    for (std::size_t at = 0; at + loader::cd::kSectorBytes <= size; at += loader::cd::kSectorBytes) {
        loader::cd::write_edc(std::span<std::uint8_t, loader::cd::kSectorBytes>(data + at, loader::cd::kSectorBytes));
    }
    return size;
}
