#pragma once
// HUD pictures drawn from racer-pack icons: a list of icons one below the other in cells of a
// common size, and the taking of a pack model out of the start-up list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "loader/icon.hpp"
#include "loader/vram.hpp"
#include "util/result.hpp"

namespace render {

namespace hud_icons {

struct IconImage {
    std::vector<std::uint8_t> pixels;  // RGBA, rows from the top
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The icons (or empty cells) in cells of w x h, stacked from the top; cells show the VRAM texels
// from each icon's first corner, whatever the icon's own size. With `blend`, semi-transparent
// texels are drawn lightened with alpha 200.
IconImage icon_strip(const std::vector<std::optional<loader::icon::Icon>>& icons, const loader::vram::Vram& vram,
                     std::uint32_t w, std::uint32_t h, bool blend);
// The first icon with each id (an empty cell where none has it), without blending.
IconImage icon_strip_by_ids(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram,
                            const std::vector<std::uint32_t>& ids, std::uint32_t w, std::uint32_t h);
// The channel a semi-transparent texel gets when blended.
std::uint8_t blend_channel(std::uint8_t v);
// Icon 45 alone at its own size (corner differences, 8-bit); 1 x 1 transparent without it.
IconImage tracker_icon(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram);

}  // namespace hud_icons

// The flying fruit: the first icon of the first icon group 11 at its own size; none without one.
std::optional<hud_icons::IconImage> pomru_icon_image(const std::vector<loader::icon::IconGroup>& groups,
                                                     const loader::vram::Vram& vram);

// Moves the first model with `id` out of the list (the last one takes its place).
template <class M>
util::Result<M> take_pack_model(std::vector<M>& models, std::int16_t id) {
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (models[i].id != id) continue;
        M out = std::move(models[i]);
        if (i + 1 != models.size()) models[i] = std::move(models.back());
        models.pop_back();
        return out;
    }
    return util::fail("the pack has no model {}", id);
}

}  // namespace render
