/*
 * Copies icon texels out of VRAM into small RGBA images for the HUD. Everything ends in
 * `icon_strip`, which does the sampling; the other image functions only choose the icons and the
 * cell size. `blend_channel` comes into play only when the strip is asked to blend, which the
 * callers here do not do, so their semi-transparent texels come out opaque.
 */
#include "render/hud_icons.hpp"

#include <algorithm>
#include <cmath>

#include "loader/texture.hpp"

namespace render::hud_icons {

// Halves the channel, raises it to linear light, divides by a constant and converts back. The two
// powers nearly cancel, leaving about 0.559 of v: 255 becomes 143 and 100 becomes 56.
std::uint8_t blend_channel(std::uint8_t v) {
    // In single precision on purpose: the lightened colours are the ones the game's HUD shows.
    float t = std::pow(static_cast<float>(v) / 255.0f * 0.5f, 2.2f) / 0.78236234f;
    t = std::min(t, 1.0f);
    const float out = std::round(std::pow(t, 0.45454544f) * 255.0f);
    return static_cast<std::uint8_t>(std::clamp(out, 0.0f, 255.0f));
}

IconImage icon_strip(const std::vector<std::optional<loader::icon::Icon>>& icons, const loader::vram::Vram& vram,
                     std::uint32_t w, std::uint32_t h, bool blend) {
    IconImage img;
    img.width = w;
    img.height = static_cast<std::uint32_t>(icons.size()) * h;
    img.pixels.assign(std::size_t{img.width} * img.height * 4, 0);
    for (std::size_t i = 0; i < icons.size(); ++i) {
        // A missing icon keeps its cell, left transparent, so cell i starts at row i x h whichever
        // icons exist.
        if (!icons[i]) continue;
        const auto& p = icons[i]->placement;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                // Coordinates wrap at 256: a corner at 250 with x = 10 reads column 4.
                const auto u = static_cast<std::uint8_t>(p.uv[0][0] + x);
                const auto v = static_cast<std::uint8_t>(p.uv[0][1] + y);
                auto t = loader::texture::sample_texel(vram, p.clut, p.tpage, u, v);
                if (!t || t->kind == loader::texture::TexelKind::Transparent) continue;
                // For 16 x 16 cells, icon 2 at x = 3, y = 1 lies at pixel (2 x 16 + 1) x 16 + 3 =
                // 531, byte 2124.
                std::uint8_t* px = &img.pixels[((i * h + y) * std::size_t{w} + x) * 4];
                const bool semi = blend && t->kind == loader::texture::TexelKind::SemiTransparent;
                px[0] = semi ? blend_channel(t->r) : t->r;
                px[1] = semi ? blend_channel(t->g) : t->g;
                px[2] = semi ? blend_channel(t->b) : t->b;
                px[3] = semi ? 200 : 255;
            }
    }
    return img;
}

IconImage icon_strip_by_ids(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram,
                            const std::vector<std::uint32_t>& ids, std::uint32_t w, std::uint32_t h) {
    std::vector<std::optional<loader::icon::Icon>> chosen;
    // The cells follow the order of `ids`, and a repeated id gets a cell each time.
    for (std::uint32_t id : ids) {
        auto it = std::find_if(icons.begin(), icons.end(), [&](const auto& icon) { return icon.id == id; });
        chosen.push_back(it == icons.end() ? std::nullopt : std::optional(*it));
    }
    return icon_strip(chosen, vram, w, h, false);
}

IconImage tracker_icon(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram) {
    auto it = std::find_if(icons.begin(), icons.end(), [](const auto& i) { return i.id == 45; });
    // The fallback is a single transparent pixel rather than an image of size zero.
    if (it == icons.end()) return IconImage{std::vector<std::uint8_t>(4, 0), 1, 1};
    const auto& uv = it->placement.uv;
    // Here the far corner is not counted: corners at 32 and 48 give 16.
    const auto w = static_cast<std::uint8_t>(uv[1][0] - uv[0][0]);
    const auto h = static_cast<std::uint8_t>(uv[2][1] - uv[0][1]);
    return icon_strip_by_ids(icons, vram, {45}, w, h);
}

}  // namespace render::hud_icons

namespace render {

// Only the first group 11 is looked at; if it has no icons the result is none.
std::optional<hud_icons::IconImage> pomru_icon_image(const std::vector<loader::icon::IconGroup>& groups,
                                                     const loader::vram::Vram& vram) {
    auto g = std::find_if(groups.begin(), groups.end(), [](const auto& gr) { return gr.id == 11; });
    if (g == groups.end() || g->icons.empty()) return std::nullopt;
    const auto& uv = g->icons.front().placement.uv;
    const auto w = static_cast<std::uint8_t>(uv[1][0] - uv[0][0]);
    const auto h = static_cast<std::uint8_t>(uv[2][1] - uv[0][1]);
    return hud_icons::icon_strip({g->icons.front()}, vram, w, h, false);
}

}  // namespace render
