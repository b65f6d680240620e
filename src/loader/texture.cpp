/*
 * Builds the error results of texel sampling and decodes a texture placement from its 12 bytes.
 */
#include "loader/texture.hpp"

namespace loader::texture {

namespace detail {
util::Result<Texel> reserved_mode() { return util::fail("reserved texture colour mode"); }
util::Result<Texel> out_of_range(std::int32_t x, std::int32_t y) {
    return util::fail("VRAM read at ({},{}) is out of range", x, y);
}
}  // namespace detail

TexturePlacement read_placement(util::Bytes bytes, std::uint64_t offset) {
    const std::uint8_t* p = bytes.data() + offset;
    TexturePlacement t;
    // The CLUT and page words sit between the corners, at 2 and 6, hence the uneven corner
    // offsets.
    t.uv = {Uv{p[0], p[1]}, Uv{p[4], p[5]}, Uv{p[8], p[9]}, Uv{p[10], p[11]}};
    t.clut = util::load_le<std::uint16_t>(p + 2);
    t.tpage = util::load_le<std::uint16_t>(p + 6);
    return t;
}

}  // namespace loader::texture
