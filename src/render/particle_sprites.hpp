#pragma once
// The level's particles as camera-facing quads, the console's sprites: one mesh per sprite set,
// rebuilt every frame between the last two race frames.
#include <array>
#include <span>

#include "render/mesh.hpp"
#include "render/particles.hpp"

namespace render::particles {

enum class SpriteSet : std::uint8_t { Fire = 0, Tyre = 1, Shard = 2 };

// Fills `out` with the quads of `set` at `t0` frames past the last race frame, facing a camera
// whose right and up vectors are given. An empty set gives one degenerate quad at the origin, so
// the mesh is never empty. False (and `out` untouched) for the shard set without shard sprites.
bool sprite_quads(const Particles& ps, SpriteSet set, float t0, const mesh::Vec3& right, const mesh::Vec3& up,
                  mesh::MeshPart& out);

// An RGBA picture.
struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// The tyre pictures stacked top to bottom, left-aligned, on one transparent sheet (at least one
// texel high), with each picture's rectangle on it.
struct TyreSheet {
    Picture sheet;
    std::vector<TyreFrame> cells;
};
TyreSheet tyre_sheet(std::span<const Picture> pictures);

}  // namespace render::particles
