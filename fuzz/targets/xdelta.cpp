// A VCDIFF patch laid over a small disc image: the header and window index, then every window
// decoded through reads of the whole logical view.
#include <vector>

#include "fuzz.hpp"
#include "loader/disc_image.hpp"
#include "xdelta/patched_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile source;
    static const std::filesystem::path path = [] {
        std::vector<std::uint8_t> image(4 * 2352);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
        return source.hold(image);
    }();
    auto disc = loader::disc::DiscImage::open(path);
    if (!disc) fuzz::fault("the source image does not open");
    auto image = xdelta::PatchedImage::make(std::move(*disc), std::vector<std::uint8_t>(data, data + size));
    if (!image) return 0;
    std::vector<std::uint8_t> buf(2048);
    // At most 64 sectors: a window may claim 16 MiB, and reading it all each run would be slow.
    for (int k = 0; k < 64; ++k) {
        auto n = image->read(buf);
        if (!n || *n == 0) break;
    }
    return 0;
}
