#include "loader/vram.hpp"

#include <cstring>

namespace loader::vram {

Vram new_vram() { return Vram{}; }

util::Result<void> VramImage::upload(Vram& vram) const {
    if (x < 0 || y < 0 || x + w > WIDTH || y + h > HEIGHT) {
        return util::fail("image {}x{} at ({},{}) is outside VRAM", w, h, x, y);
    }
    // The parsers guarantee the size; an image built by hand with a wrong one is refused too.
    if (pixels.size() != 2 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {
        return util::fail("image {}x{} holds {} pixel bytes, not {}", w, h, pixels.size(), 2 * w * h);
    }
    for (std::int32_t j = 0; j < h; ++j) {
        auto* dst = vram.texels.data() + static_cast<std::size_t>((y + j) * WIDTH + x);
        const std::uint8_t* src = pixels.data() + static_cast<std::size_t>(j) * 2 * static_cast<std::size_t>(w);
        for (std::int32_t i = 0; i < w; ++i) dst[i] = util::load_le<std::uint16_t>(src + 2 * i);
    }
    return {};
}

namespace {

constexpr std::uint32_t LIST_MAGIC = 32;
constexpr std::uint64_t HEADER_SIZE = 20;

util::Result<VramImage> read_image(util::Bytes bytes, std::uint64_t r) {
    if (!util::in_bounds(bytes.size(), r, HEADER_SIZE)) return util::fail("VRAM header truncated");
    VramImage image;
    image.x = util::load_le<std::int16_t>(bytes.data() + r + 12);
    image.y = util::load_le<std::int16_t>(bytes.data() + r + 14);
    image.w = util::load_le<std::int16_t>(bytes.data() + r + 16);
    image.h = util::load_le<std::int16_t>(bytes.data() + r + 18);
    if (image.w < 0 || image.h < 0) return util::fail("negative VRAM rect {}x{}", image.w, image.h);
    std::uint64_t size = 2 * static_cast<std::uint64_t>(image.w) * static_cast<std::uint64_t>(image.h);
    if (!util::in_bounds(bytes.size(), r + HEADER_SIZE, size)) return util::fail("VRAM pixel data truncated");
    auto first = bytes.begin() + static_cast<std::ptrdiff_t>(r + HEADER_SIZE);
    image.pixels.assign(first, first + static_cast<std::ptrdiff_t>(size));
    return image;
}

}  // namespace

util::Result<std::vector<VramImage>> parse_vram_file(util::Bytes bytes) {
    const std::uint64_t n = bytes.size();
    if (n < 4) return util::fail("VRAM file truncated");
    std::vector<VramImage> images;
    if (util::load_le<std::uint32_t>(bytes.data()) != LIST_MAGIC) {
        images.push_back(TRY(read_image(bytes, 0)));
        return images;
    }
    // An entry's texels run to wherever its header says, not to the entry's size word, so
    // entries may overlap. Honest files never do: capping the sum of all texels at the file's
    // length keeps a hostile chain of overlapping entries from asking for memory quadratic in
    // the file.
    std::uint64_t total = 0;
    std::uint64_t a = 4;
    for (;;) {
        if (!util::in_bounds(n, a, 4)) return util::fail("VRAM file truncated");
        std::uint32_t s = util::load_le<std::uint32_t>(bytes.data() + a);
        if (s == 0) return images;
        images.push_back(TRY(read_image(bytes, a + 4)));
        total += images.back().pixels.size();
        if (total > n) return util::fail("implausible VRAM file: its images hold more texels than its {} bytes", n);
        a += 4 + static_cast<std::uint64_t>(s);
    }
}

}  // namespace loader::vram
