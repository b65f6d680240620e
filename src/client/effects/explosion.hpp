#pragma once
// Crate explosions: when a weapon crate of the race is broken, the game's explosion model plays
// once where the crate's body stands, tinted by the crate's kind.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "engine/assets/assets.hpp"
#include "engine/ecs/system.hpp"
#include "engine/render/image.hpp"
#include "engine/render/mesh.hpp"
#include "loader/model.hpp"
#include "render/mesh.hpp"

namespace client::explosion {

// Resource: the model the explosions play. Without it crates break without an explosion.
struct ExplosionModel {
    loader::model::Lod model;
    // The parts and atlas of its first frame, made on first use.
    std::optional<render::mesh::Parts> parts;
    engine::Handle<engine::Image> atlas;
};

struct Explosion {
    loader::model::Lod model;
    std::array<engine::Handle<engine::Mesh>, 4> parts;
    std::int16_t frame = 0;
    std::int16_t frame_count = 0;
};

// The crates' state words as last seen. A list of another length (a new level or race) is taken
// as it stands, without explosions.
struct CrateWatch {
    std::vector<std::int32_t> states;
};

// For each crate body (its index in the race's crate list), in order: whether its crate's state
// changed since the last look; the new word is remembered. A body whose index lies outside the
// list ends the pass.
std::vector<std::size_t> broken_crates(CrateWatch& watch, std::span<const std::int32_t> states,
                                       std::span<const std::size_t> bodies);

// The explosion's tint (linear, from the kind's sRGB bytes) and its turn about the vertical axis.
glm::vec4 kind_color(std::uint8_t kind);
float explosion_angle(std::uint8_t kind, std::size_t index, std::int32_t state);

// Systems (fixed step).
void spawn_explosions(engine::World& world, engine::Ctx& ctx);
void animate_explosions(engine::World& world, engine::Ctx& ctx);

}  // namespace client::explosion
