#pragma once
// The track's map picture near the bottom right corner with one dot per racer, the viewed
// racer's dot above the others and blinking white. Hidden while the speedometer shows.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/common/figures.hpp"
#include "engine/assets/assets.hpp"
#include "engine/engine.hpp"
#include "engine/render/image.hpp"
#include "engine/render/ui_material.hpp"
#include "loader/level.hpp"
#include "render/hud_icons.hpp"

namespace client::minimap {

struct Map {
    std::uint32_t width = 0, height = 0;
    MapView view;
};
struct Dot {
    std::uint64_t slot = 0;
};
// Resource: the 17 tinted dots of each kind, made once.
struct MinimapDots {
    std::vector<engine::Handle<engine::Image>> dots;
    std::vector<engine::Handle<engine::Image>> followed_dots;
    std::array<std::uint32_t, 2> size{};
};

// The picture's material: the picture blended premultiplied.
struct MapMaterial {
    engine::Handle<engine::Image> picture;
    engine::UiMaterial material() const;
};

MapView map_view_of(const loader::level::MapView& record);
// The 17 images of dot icon `index`, or none when any is missing.
std::optional<std::vector<render::hud_icons::IconImage>> dot_images(const std::vector<loader::icon::IconGroup>& groups,
                                                                    const loader::vram::Vram& vram, std::uint32_t index);

void setup_minimap(engine::Ctx& ctx);
void update_dots(engine::Ctx& ctx);
void show_map(engine::Ctx& ctx);

class MinimapPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::minimap
