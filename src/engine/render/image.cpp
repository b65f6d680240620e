/*
 * Builds image values in three ways: from caller-supplied pixels, with their count checked first,
 * from one repeated colour, or as a render target that holds no pixels.
 */
#include "engine/render/image.hpp"

namespace engine {

util::Result<Image> Image::rgba(std::uint32_t width, std::uint32_t height,
                                std::vector<std::uint8_t> pixels, Sampler sampler) {
    if (width == 0 || height == 0) return util::fail("image size {} x {} is empty", width, height);
    // Widened before multiplying: in 32 bits, 65536 x 65536 would wrap to 0 and an empty pixel
    // vector would pass.
    const std::uint64_t want = std::uint64_t{width} * height * 4;
    if (pixels.size() != want)
        return util::fail("image of {} x {} needs {} bytes, got {}", width, height, want, pixels.size());
    return Image{width, height, std::move(pixels), sampler, false};
}

Image Image::solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                   std::uint8_t b, std::uint8_t a) {
    Image img{width, height, {}, {}, false};
    img.pixels.resize(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
        img.pixels[i] = r;
        img.pixels[i + 1] = g;
        img.pixels[i + 2] = b;
        img.pixels[i + 3] = a;
    }
    return img;
}

Image Image::target(std::uint32_t width, std::uint32_t height, Sampler sampler) {
    // A zero side becomes 1 instead of failing, so 0 x 720 gives a 1 x 720 target.
    return Image{width == 0 ? 1 : width, height == 0 ? 1 : height, {}, sampler, true};
}

}  // namespace engine
