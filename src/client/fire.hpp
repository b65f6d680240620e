#pragma once
// The level's particles drawn as the console's sprites: three meshes (fire, tyre chunks, shards)
// rewritten every frame from `render::particles::Particles`, facing the race camera.
#include "engine/assets/assets.hpp"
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

// Writes the three sets' meshes (system, every frame).
void update_sprites(engine::World& world);

}  // namespace client::fire
