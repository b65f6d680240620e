// CHD images: headers of every version, hunk maps and every codec, hunk by hunk.
#include <vector>

#include "fuzz.hpp"
#include "loader/chd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile file;
    auto image = loader::ImageFile::open(file.hold({data, size}));
    if (!image) fuzz::fault("the memory file does not open");
    auto chd = loader::chd::Chd::open(std::move(*image));
    if (!chd) return 0;
    std::vector<std::uint8_t> hunk(chd->hunk_bytes());
    const std::uint32_t count = chd->hunk_count();
    for (std::uint32_t i = 0; i < count && i < 16; ++i) (void)chd->read_hunk(i, hunk);
    // Hunks that copy others are read out of order too.
    for (std::uint32_t i = count; i-- > 0 && count - i <= 4;) (void)chd->read_hunk(i, hunk);
    (void)chd->read_hunk(count, hunk);
    return 0;
}
