#pragma once
// Spider shadows: one entity per spider of the level, made from the level's shadow model below the
// spider, widened and narrowed in the ground plane as the race moves the spider.
#include <cstdint>
#include <optional>
#include <span>

#include "client/common/mesh_parts.hpp"
#include "engine/app/app.hpp"
#include "engine/render/image.hpp"
#include "engine/transform/transform.hpp"
#include "instance/instances.hpp"
#include "loader/dram.hpp"
#include "loader/model.hpp"
#include "loader/vram.hpp"

namespace client::spider {

struct SpiderShadow {
    std::uint64_t spider = 0;  // index in the race's spider list
};

// The shadow's scale for the spider's shadow size (8192 = 1.0): the ground plane only.
glm::vec3 shadow_scale(std::int32_t size);

// Where a spider's shadow lies: turned an eighth of a turn, 8 units below the spider's rest height.
engine::Transform shadow_pose(const instance::Spider& spider);

// Spawns the shadow of the spider at `position` of the race's spider list: the level's model 83
// drawn at twice its size, unlit, double-sided, pulled far toward the viewer so it never sinks
// into the ground under it. A level without that model logs a warning and gets no shadow.
void spawn_shadow(std::span<const std::uint32_t> model_offsets, const loader::dram::Dram& dram,
                  const loader::vram::Vram& vram, const instance::Spider& spider, std::size_t position,
                  engine::Commands& commands, engine::Assets<engine::Image>& images, scene::SpawnStores stores,
                  std::uint32_t max_pages = 256);

// System: every shadow's scale from the race.
void scale_shadows(engine::Ctx& ctx);

// The spider shadows in the drive's frame chain.
class SpiderPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::spider
