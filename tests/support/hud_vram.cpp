/*
 * Paints a small VRAM and makes icons whose texture coordinates point at what was painted. The
 * constructor places the CLUT; hud_icons then paints one cell per icon through paint() and
 * describes the same rectangle through icon(), so picture and coordinates agree. The icons hold
 * coordinates only, so they are of use together with the HudVram they were painted into.
 */
#include "support/hud_vram.hpp"

namespace support {

HudVram::HudVram() {
    for (std::uint32_t i = 0; i < 7; ++i) vram.texels[480 * loader::vram::WIDTH + i] = CLUT_TEXELS[i];
}

void HudVram::paint(std::uint32_t page, std::uint32_t u, std::uint32_t v, std::uint32_t w, std::uint32_t h,
                    std::uint8_t index) {
    for (std::uint32_t y = v; y < v + h && y < 256; ++y)
        for (std::uint32_t x = u; x < u + w && x < 256; ++x) {
            // Four 4-bit texels share a 16-bit word: x = 5 is word 1, shift 4. The other three are
            // kept, and `index` must be below 16 or it would spill into them.
            auto& t = vram.texels[y * loader::vram::WIDTH + 512 + 64 * page + x / 4];
            const std::uint32_t shift = (x & 3) * 4;
            t = static_cast<std::uint16_t>((t & ~(15u << shift)) | (std::uint32_t{index} << shift));
        }
}

loader::icon::Icon HudVram::icon(std::uint32_t id, std::string name, std::uint32_t page, std::uint32_t u,
                                 std::uint32_t v, std::uint32_t w, std::uint32_t h) {
    loader::icon::Icon i;
    i.id = id;
    i.name = std::move(name);
    // Coordinates are bytes, so a right or bottom edge of 256 would wrap to 0; the cells here end
    // at 240 at most.
    const auto b = [](std::uint32_t x) { return static_cast<std::uint8_t>(x); };
    i.placement.uv = {{{b(u), b(v)}, {b(u + w), b(v)}, {b(u), b(v + h)}, {b(u + w), b(v + h)}}};
    i.placement.clut = CLUT;
    i.placement.tpage = tpage(page);
    return i;
}

std::vector<loader::icon::Icon> hud_icons(HudVram& v) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 5; id <= 16; ++id) ids.push_back(id);
    for (std::uint32_t id = 20; id <= 23; ++id) ids.push_back(id);
    for (std::uint32_t id = 32; id <= 55; ++id) ids.push_back(id);
    std::vector<loader::icon::Icon> out;
    std::uint32_t k = 0;
    const auto cell = [&](std::uint32_t id, std::string name, std::uint32_t w, std::uint32_t h) {
        // Sixteen cells a page, four a row: k = 21 is page 1 at (64, 64).
        const std::uint32_t page = k / 16, u = (k % 4) * 64, y = (k / 4 % 4) * 64;
        v.paint(page, u, y, w, h, cell_colour(k));
        // These two texels go over the fill, so they must be painted after it.
        v.paint(page, u, y, 1, 1, SEMI);
        v.paint(page, u + 1, y, 1, 1, CLEAR);
        out.push_back(HudVram::icon(id, std::move(name), page, u, y, w, h));
        ++k;
    };
    for (std::uint32_t id : ids) cell(id, "icon" + std::to_string(id), 48, 48);
    // Forty cells come before these, so the lamps get ids 1040 to 1043 and end on page 2, leaving
    // page 3 free.
    for (const char* name : {"lightredoff", "lightredon", "lightgreenoff", "lightgreenon"}) cell(1000 + k, name, 48, 32);
    // The digit strip fills a page row of its own.
    const std::uint32_t page = 3, y = 192;
    v.paint(page, 0, y, 120, 14, CLEAR);
    for (std::uint32_t d = 0; d < 10; ++d) v.paint(page, 35 + 7 * d, y + 7, 7, 7, d == 1 ? SEMI : DARK);
    out.push_back(HudVram::icon(66, "digits", page, 0, y, 120, 14));
    return out;
}

}  // namespace support
