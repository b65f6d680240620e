/*
 * Copies an icon's rectangle of VRAM texels, sampled one by one through its palette and page, into
 * a tightly packed RGBA buffer whose alpha follows each texel's kind.
 */
#include "client/common/icon_picture.hpp"

#include "loader/texture.hpp"

namespace client::exhaust {

IconPicture icon_image(const loader::icon::Icon& icon, const loader::vram::Vram& vram, std::uint8_t factor) {
    const auto& uv = icon.placement.uv;
    IconPicture out;
    if (uv[1][0] < uv[0][0] || uv[2][1] < uv[0][1]) return out;
    // Both corners belong to the rectangle, hence the + 1: u from 16 to 31 is 16 texels wide.
    out.width = std::uint32_t{uv[1][0]} - uv[0][0] + 1;
    out.height = std::uint32_t{uv[2][1]} - uv[0][1] + 1;
    out.rgba.assign(std::size_t{out.width} * out.height * 4, 0);
    // Multiplying by 32897 and shifting by 23 divides by 255, so the result equals `factor`: 128
    // gives 32640 * 32897 >> 23 = 128.
    const auto semi_alpha = static_cast<std::uint8_t>((255u * factor * 32897u) >> 23);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const auto t = loader::texture::sample_texel(vram, icon.placement.clut, icon.placement.tpage,
                                                         static_cast<std::uint8_t>(uv[0][0] + x),
                                                         static_cast<std::uint8_t>(uv[0][1] + y));
            // The buffer starts zeroed, so a skipped texel stays fully transparent black.
            if (!t || t->kind == loader::texture::TexelKind::Transparent) continue;
            std::uint8_t* p = &out.rgba[(std::size_t{y} * out.width + x) * 4];
            p[0] = t->r;
            p[1] = t->g;
            p[2] = t->b;
            p[3] = t->kind == loader::texture::TexelKind::SemiTransparent ? semi_alpha : 255;
        }
    }
    return out;
}

}  // namespace client::exhaust
