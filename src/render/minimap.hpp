#pragma once
// The minimap's pictures: the level's map icons stacked and right-aligned (semi-transparent
// texels become alpha 0 so that the premultiplied blend adds them to what lies behind), and the
// racers' dots tinted per racer.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "loader/icon.hpp"
#include "loader/vram.hpp"
#include "render/hud_icons.hpp"

namespace render::minimap {

// Icon `index` of icon group 5 tinted by `colour` (red in the low byte; 128 keeps a channel).
std::optional<hud_icons::IconImage> dot_strip(const std::vector<loader::icon::IconGroup>& groups,
                                              const loader::vram::Vram& vram, std::uint32_t index,
                                              std::uint32_t colour);
// Icon 4, with icon 3 above it when `stack`; none without icon 4.
std::optional<hud_icons::IconImage> map_picture(const std::vector<loader::icon::Icon>& icons,
                                                const loader::vram::Vram& vram, bool stack);

}  // namespace render::minimap
