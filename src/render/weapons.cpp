/*
 * Builds the weapon pictures from pack icons on the CPU. icon_sheet looks up a list of ids and has
 * them drawn as one strip; weapon_sheet turns each cell of such a strip by a quarter; glint_image
 * instead samples video memory texel by texel and shades the result. icon_cell gives the position
 * of an id within the sheet, so it depends on the order of the id list.
 */
#include "render/weapons.hpp"

#include <algorithm>
#include <cmath>

#include "loader/texture.hpp"

namespace render::weapons {

hud_icons::IconImage icon_sheet(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram,
                                const std::array<std::uint32_t, 16>& ids, std::uint32_t w, std::uint32_t h) {
    std::vector<std::optional<loader::icon::Icon>> chosen;
    for (std::uint32_t id : ids) {
        // An id with no icon still gets an empty entry, so later ids keep their place in the list.
        auto it = std::find_if(icons.begin(), icons.end(), [&](const auto& i) { return i.id == id; });
        chosen.push_back(it == icons.end() ? std::nullopt : std::optional(*it));
    }
    return hud_icons::icon_strip(chosen, vram, w, h, true);
}

hud_icons::IconImage weapon_sheet(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram) {
    const auto src = icon_sheet(icons, vram, WEAPON_ICON_IDS, 32, 48);
    hud_icons::IconImage out{std::vector<std::uint8_t>(48 * 512 * 4, 0), 48, 512};
    for (std::uint32_t c = 0; c < 16; ++c)
        for (std::uint32_t y = 0; y < 32; ++y)
            for (std::uint32_t x = 0; x < 48; ++x) {
                // A quarter turn anticlockwise: the rightmost source column (31) becomes the top
                // row, and source rows become output columns.
                const std::uint8_t* s = &src.pixels[((c * 48 + x) * 32 + (31 - y)) * 4];
                std::copy_n(s, 4, &out.pixels[((c * 32 + y) * 48 + x) * 4]);
            }
    return out;
}

hud_icons::IconImage glint_image(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram) {
    hud_icons::IconImage out{std::vector<std::uint8_t>(94 * 62 * 4, 0), 94, 62};
    auto it = std::find_if(icons.begin(), icons.end(), [](const auto& i) { return i.id == 49; });
    if (it == icons.end()) return out;
    const auto& p = it->placement;
    const auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); };
    for (std::uint32_t r = 0; r < 62; ++r) {
        // Distance to the nearer edge, which mirrors the quarter: rows 0 and 61 both read texel
        // row 0, rows 30 and 31 both read row 30.
        const std::uint32_t m = std::min(r, 61 - r);
        const float e = float(m) / 31.0f;
        for (std::uint32_t k = 0; k < 94; ++k) {
            const std::uint32_t n = std::min(k, 93 - k);
            const float t = float(n) / 47.0f;
            auto tx = loader::texture::sample_texel(vram, p.clut, p.tpage, static_cast<std::uint8_t>(p.uv[0][0] + n),
                                                    static_cast<std::uint8_t>(p.uv[0][1] + m));
            if (!tx || tx->kind == loader::texture::TexelKind::Transparent) continue;
            // Bilinear weights of four corner colours; u joins the two corners that share one
            // colour.
            const float u = e * (1.0f - t) + (1.0f - e) * t;
            const float red = std::min((127.0f * u + 33.0f * (1.0f - t) * (1.0f - e) + 127.0f * t * e) *
                                           (float(tx->r) / 255.0f) / 128.0f,
                                       1.0f);
            const float green = std::min((50.0f * u + 16.0f * (1.0f - t) * (1.0f - e) + 127.0f * t * e) *
                                             (float(tx->g) / 255.0f) / 128.0f,
                                         1.0f);
            // The brighter channel moves into alpha and the colour is scaled up to match: red 0.2
            // and green 0.1 give 255, 128 and alpha 3 * 0.2 * 255 = 153.
            const float a = std::max({std::max(red, 0.0f), green, 0.0f});
            if (!(a > 0.0f)) continue;
            std::uint8_t* px = &out.pixels[(r * 94 + k) * 4];
            px[0] = byte(red / a * 255.0f);
            px[1] = byte(green / a * 255.0f);
            px[2] = 0;
            px[3] = byte(std::min(3.0f * a, 1.0f) * 255.0f);
        }
    }
    return out;
}

std::optional<std::uint32_t> icon_cell(std::uint32_t id) {
    // Must follow the order of WEAPON_ICON_IDS: 5 to 16 fill cells 0 to 11, the rest are listed
    // singly.
    if (id >= 5 && id <= 16) return id - 5;
    switch (id) {
        case 20: return 12;
        case 21: return 13;
        case 23: return 14;
        case 50: return 15;
        default: return std::nullopt;
    }
}

}  // namespace render::weapons
