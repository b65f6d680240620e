#pragma once
// The level's particles drawn as the console's sprites: three meshes (fire, tyre chunks, shards)
// rewritten every frame from `render::particles::Particles`, facing the race camera.
#include <span>

#include "engine/assets/assets.hpp"
#include "engine/ecs/commands.hpp"
#include "instance/instances.hpp"
#include "loader/icon.hpp"
#include "loader/vram.hpp"
#include "engine/ecs/world.hpp"
#include "engine/render/image.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"
#include "engine/transform/transform.hpp"
#include "render/particle_sprites.hpp"

namespace client::fire {

// Markers of the three sets.
struct FireSprites {};
struct TireSprites {};
struct ShardSprites {};

struct SpriteSet {
    engine::Transform transform;
    engine::Handle<engine::Mesh> mesh;
    engine::Handle<engine::Material> material;
};

// An empty set (one degenerate quad) textured with `image`, drawn with `blend`.
SpriteSet sprite_set(engine::Assets<engine::Mesh>& meshes, engine::Assets<engine::Material>& materials,
                     engine::Assets<engine::Image>& images, engine::Image image, engine::BlendMode blend);

// The level's sprite sets: fire when the level has fireballs or flame jets and a fire icon (the
// first icon of its icon group 10), tyres when it has plants and the racer pack has tyre icons,
// shards when the racer pack has a first icon in its group 1. Spawns their entities and returns
// the level's empty particle lists with the sprite sizes, the tyre frames and the shard flag. A
// level whose icon groups cannot be read simply gets no fire.
render::particles::Particles spawn_sprite_sets(engine::Commands& commands, engine::Assets<engine::Mesh>& meshes,
                                               engine::Assets<engine::Material>& materials,
                                               engine::Assets<engine::Image>& images, std::span<const std::uint8_t> payload,
                                               const loader::vram::Vram& vram, const instance::LevelInstances& instances,
                                               std::span<const loader::icon::Icon> tyre_icons,
                                               const std::optional<loader::icon::Icon>& shard_icon = std::nullopt);

// Writes the three sets' meshes (system, every frame).
void update_sprites(engine::World& world);

}  // namespace client::fire
