#pragma once
// The level's animations on the spawned level meshes, once per fixed step: cycling textures,
// swaying and pulsing vertices, scrolling water. Each keeps copies of the attributes it rewrites
// and writes into a mesh only the vertices that changed.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "client/common/frames.hpp"
#include "engine/app/app.hpp"
#include "engine/assets/assets.hpp"
#include "engine/render/mesh.hpp"
#include "loader/model.hpp"
#include "render/level_anim.hpp"

namespace client::animation {

// Fixed steps since the level was spawned: the clock of the level's animations.
struct LevelTick {
    std::uint32_t value = 0;
};

// Per level part (four per depth group) its mesh, none for an empty part.
using PartMeshes = std::vector<engine::Handle<engine::Mesh>>;

struct TextureAnims {
    render::animation::TextureAnims anims;
    PartMeshes meshes;
};
struct VertexAnims {
    render::animation::VertexAnims anims;
    PartMeshes meshes;
};
struct WaterAnims {
    render::animation::WaterAnims anims;
    std::array<engine::Handle<engine::Mesh>, 4> meshes;
};


// Loops the first animation of every animated prop, one frame per step.
void animate_models(engine::Ctx& ctx);

// Adds 1 to the tick at every fixed step, but not while the race is held (paused or frozen).
void count_fixed_ticks(engine::Ctx& ctx);

void animate_textures(engine::Ctx& ctx);
void animate_vertices(engine::Ctx& ctx);
void animate_water(engine::Ctx& ctx);

// Copies the changed vertices of a copy into its mesh; returns the bytes written.
std::size_t write_changes(const render::animation::PartCopy& copy, engine::Mesh& mesh);

// The tick counter and the three animations in the fixed-step schedule.
class AnimationPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::animation
