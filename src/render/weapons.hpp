#pragma once
// The held-weapon pictures: a sheet of the sixteen weapon icons (stored on their side in the
// pack, turned upright here) and the glint, one icon mirrored into four quarters and recoloured.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "loader/icon.hpp"
#include "loader/vram.hpp"
#include "render/hud_icons.hpp"

namespace render::weapons {

inline constexpr std::array<std::uint32_t, 16> WEAPON_ICON_IDS = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 21, 23, 50};

// The first icon with each of the sixteen ids, drawn w x h each with blending, stacked from the top.
hud_icons::IconImage icon_sheet(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram,
                                const std::array<std::uint32_t, 16>& ids, std::uint32_t w, std::uint32_t h);
// 48 x 512: sixteen upright 48 x 32 cells.
hud_icons::IconImage weapon_sheet(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram);
// 94 x 62 from icon 49; transparent without it.
hud_icons::IconImage glint_image(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram);
// The sheet cell of an icon id.
std::optional<std::uint32_t> icon_cell(std::uint32_t icon_id);

}  // namespace render::weapons
