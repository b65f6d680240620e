/*
 * Decodes icon texels from video memory into RGBA images for the minimap: a tinted dot and the map
 * picture. Both functions start from a fully transparent image, take each icon's size from its UV
 * corners and write only texels that can be sampled and are not transparent. They differ in how
 * they treat semi-transparent texels.
 */
#include "render/minimap.hpp"

#include <algorithm>

#include "loader/texture.hpp"

namespace render::minimap {

namespace {

struct Extent {
    std::uint8_t w, h;
};

// Width runs from corner 0 to corner 1, height from corner 0 to corner 2, with the far edge
// excluded: u from 16 to 24 is 8 texels, 16 to 23.
Extent extent(const loader::icon::Icon& icon) {
    const auto& uv = icon.placement.uv;
    return {static_cast<std::uint8_t>(uv[1][0] - uv[0][0]), static_cast<std::uint8_t>(uv[2][1] - uv[0][1])};
}

}  // namespace

std::optional<hud_icons::IconImage> dot_strip(const std::vector<loader::icon::IconGroup>& groups,
                                              const loader::vram::Vram& vram, std::uint32_t index,
                                              std::uint32_t colour) {
    // Dots come from the icon group with id 5; a missing group or an index past its end gives no
    // image.
    auto g = std::find_if(groups.begin(), groups.end(), [](const auto& gr) { return gr.id == 5; });
    if (g == groups.end() || index >= g->icons.size()) return std::nullopt;
    const auto& icon = g->icons[index];
    const auto& p = icon.placement;
    const Extent e = extent(icon);
    hud_icons::IconImage out{std::vector<std::uint8_t>(std::size_t{e.w} * e.h * 4, 0), e.w, e.h};
    const std::array<std::uint32_t, 3> tint = {colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF};
    for (std::uint32_t y = 0; y < e.h; ++y)
        for (std::uint32_t x = 0; x < e.w; ++x) {
            auto t = loader::texture::sample_texel(vram, p.clut, p.tpage, static_cast<std::uint8_t>(p.uv[0][0] + x),
                                                   static_cast<std::uint8_t>(p.uv[0][1] + y));
            if (!t || t->kind == loader::texture::TexelKind::Transparent) continue;
            std::uint8_t* px = &out.pixels[(std::size_t{y} * e.w + x) * 4];
            const std::array<std::uint8_t, 3> c = {t->r, t->g, t->b};
            // A tint of 128 leaves a channel unchanged: 100 with tint 64 becomes 50, while 255
            // with tint 200 would be 398 and is capped at 255. The low byte of `colour` tints red.
            for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, c[k] * tint[k] / 128));
            // Semi-transparent texels become fully opaque here.
            px[3] = 255;
        }
    return out;
}

std::optional<hud_icons::IconImage> map_picture(const std::vector<loader::icon::Icon>& icons,
                                                const loader::vram::Vram& vram, bool stack) {
    const auto find = [&](std::uint32_t id) -> const loader::icon::Icon* {
        auto it = std::find_if(icons.begin(), icons.end(), [&](const auto& i) { return i.id == id; });
        return it == icons.end() ? nullptr : &*it;
    };
    // Icon 4 is required, whereas icon 3 is optional and simply left out when absent.
    const loader::icon::Icon* icon4 = find(4);
    if (icon4 == nullptr) return std::nullopt;
    std::vector<const loader::icon::Icon*> parts;
    if (stack)
        if (const auto* icon3 = find(3)) parts.push_back(icon3);
    // Order matters: the first entry ends up at the top, so icon 3 sits above icon 4.
    parts.push_back(icon4);
    std::uint32_t w = 0, h = 0;
    for (const auto* p : parts) {
        w = std::max<std::uint32_t>(w, extent(*p).w);
        h += extent(*p).h;
    }
    hud_icons::IconImage out{std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0), w, h};
    std::uint32_t top = 0;
    for (const auto* part : parts) {
        const Extent e = extent(*part);
        const auto& p = part->placement;
        for (std::uint32_t y = 0; y < e.h; ++y)
            for (std::uint32_t x = 0; x < e.w; ++x) {
                auto t = loader::texture::sample_texel(vram, p.clut, p.tpage, static_cast<std::uint8_t>(p.uv[0][0] + x),
                                                       static_cast<std::uint8_t>(p.uv[0][1] + y));
                if (!t || t->kind == loader::texture::TexelKind::Transparent) continue;
                // Parts are aligned to the right edge. In a picture 64 wide, a part 40 wide starts
                // at column 24.
                std::uint8_t* px = &out.pixels[(std::size_t{top + y} * w + (w - e.w + x)) * 4];
                px[0] = t->r;
                px[1] = t->g;
                px[2] = t->b;
                // Semi-transparent texels keep their colour but get alpha 0, which tells them
                // apart from untouched pixels only by colour.
                px[3] = t->kind == loader::texture::TexelKind::SemiTransparent ? 0 : 255;
            }
        top += e.h;
    }
    return out;
}

}  // namespace render::minimap
