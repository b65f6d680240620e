// A whole disc image, raw or CHD: the container, the ISO 9660 tree, the archive header and the
// reads of files and archive entries that extraction makes, and the check that tells a player
// which image to mend.
#include "fuzz.hpp"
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
