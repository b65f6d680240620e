#pragma once
// Pictures of the place display and the start lights: the racer pack's big-digit models flattened
// into anti-aliased images by a small rasteriser (16 samples a pixel, no depth), and the strip of
// the four lamp icons.
#include <cstdint>
#include <span>
#include <vector>

#include "loader/icon.hpp"
#include "loader/model.hpp"
#include "loader/vram.hpp"
#include "render/hud_icons.hpp"
#include "util/result.hpp"

namespace render::place {

// One model record drawn from the front at four pixels per model unit with a one-pixel border.
// Error "a big digit has no frame" when it has neither an animation frame nor a base frame.
util::Result<hud_icons::IconImage> render_big_digit(const loader::model::Lod& model);
// Every record in order, or the first error.
util::Result<std::vector<hud_icons::IconImage>> render_big_digits(std::span<const loader::model::Lod> models);

// The ordinal suffix of a place: "ST", "ND", "RD" or "TH".
const char* place_suffix(std::uint32_t place);

inline constexpr std::uint32_t LAMP_W = 48;
inline constexpr std::uint32_t LAMP_H = 32;
// "lightredoff", "lightredon", "lightgreenoff", "lightgreenon" stacked in 48 x 32 cells.
hud_icons::IconImage start_light_strip(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram);

}  // namespace render::place
