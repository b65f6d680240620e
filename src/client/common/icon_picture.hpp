#pragma once
// Pictures of the racer pack's icons for the kart's effects: the icon's rectangle of VRAM texels
// as an RGBA image, its semi-transparent texels at a chosen opacity.
#include <cstdint>

#include "engine/render/image.hpp"
#include "loader/icon.hpp"
#include "loader/vram.hpp"

namespace client::exhaust {

// A rectangle given the wrong way round (second u before the first, third v before the first) is
// an empty 0 x 0 picture, never a wrapped size.
struct IconPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};
IconPicture icon_image(const loader::icon::Icon& icon, const loader::vram::Vram& vram, std::uint8_t factor);

}  // namespace client::exhaust
