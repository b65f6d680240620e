#pragma once
// The level's own animations as integer steps over copies of the spawned parts' attributes:
// cycling textures, swaying and pulsing vertices, scrolling and pulsing water. The systems that
// own the meshes step these once per fixed step and upload only the attributes marked changed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "loader/level.hpp"
#include "render/level_mesh.hpp"

namespace render::animation {

using mesh::Vec2;
using mesh::Vec3;
using mesh::Vec4;

// The frame an animated texture shows at a tick: ((timing + tick) >> skip) mod frames, never negative.
std::uint32_t texture_frame(std::int16_t timing, std::uint8_t skip, std::uint32_t tick, std::uint32_t frames);

// The coprocessor's depth cue of one colour toward a far colour: per channel
// x + floor((far - x) x w / 4096), clamped to 0..255. `rgb` and `far` hold red, green and blue bytes.
std::array<std::uint8_t, 3> depth_cue(std::array<std::uint8_t, 3> rgb, std::array<std::uint8_t, 3> far, std::int32_t w);

// An animated vertex as stored: base position, phase and switches, colour.
struct AnimatedVertex {
    std::uint32_t vertex = 0;
    std::int16_t x = 0, y = 0, z = 0;
    std::uint16_t phase = 0;  // 4096 per turn
    bool pulse = false, sway = false;
    std::array<std::uint8_t, 3> colour{};
};
AnimatedVertex decode(const loader::level::SceneryVertex& s);

struct VertexStep {
    std::array<std::int16_t, 3> position;
    std::array<std::uint8_t, 3> colour;
};
// Position (swayed around the base on a circle of radius 32 when sway is on) and colour (pulsing
// between the full colour and half of it when pulse is on) of an animated vertex at a tick.
VertexStep vertex_step(const AnimatedVertex& v, std::uint32_t tick);

struct WaterStep {
    std::uint8_t u = 0, v = 0;
    float grey = 0;
};
// The keyframes of a tick: f = (tick >> 3) mod 28, the next one (27 wraps to 0), k = tick & 7.
struct WaterKeys {
    std::uint32_t f, next, k;
};
WaterKeys water_keys(std::uint32_t tick);
WaterStep water_step(const std::array<std::uint16_t, 28>& keys, std::uint16_t base, std::uint32_t tick);

// The vertices first .. end (end excluded) that changed in the last step; empty when first >= end.
struct Changed {
    std::uint32_t first = 0xFFFFFFFFu, end = 0;
    void add(std::size_t v) {
        first = std::min(first, static_cast<std::uint32_t>(v));
        end = std::max(end, static_cast<std::uint32_t>(v + 1));
    }
    bool any() const { return first < end; }
    std::uint32_t count() const { return any() ? end - first : 0; }
};

// A copy of the attributes a system rewrites, with the range of each that changed in the last
// step, so that only that range is uploaded.
struct PartCopy {
    std::vector<Vec3> positions;
    std::vector<Vec4> colors;
    std::vector<Vec2> uvs;
    Changed positions_changed, colors_changed, uvs_changed;
    void clear_changes() { positions_changed = colors_changed = uvs_changed = {}; }
};

struct TextureAnims {
    std::vector<mesh::level::AnimatedTexture> animated_textures;
    std::vector<mesh::level::AnimatedFace> animated_faces;
    std::vector<PartCopy> parts;       // uvs only
    std::vector<std::uint32_t> current;  // the frame shown; all bits set before the first step
    std::vector<std::vector<std::uint32_t>> faces_of;  // faces by texture
};
struct VertexAnims {
    std::vector<AnimatedVertex> vertices;
    std::map<std::uint32_t, std::vector<mesh::level::ColorLink>> color_links;
    std::vector<PartCopy> parts;  // positions and colours
};
struct WaterAnims {
    std::vector<loader::level::WaterVertex> water_vertices;
    std::uint16_t base = 0;
    std::map<std::uint32_t, std::vector<mesh::level::WaterLink>> water_links;
    std::array<PartCopy, 4> parts;  // colours and uvs
    std::array<float, 2> atlas_size{1, 1};
};

// Builds the three from a level and its mesh; the copies are taken from the mesh's parts.
TextureAnims texture_anims(const mesh::level::LevelMesh& mesh);
VertexAnims vertex_anims(const loader::level::Level& level, const mesh::level::LevelMesh& mesh);
WaterAnims water_anims(const loader::level::Level& level, const mesh::level::LevelMesh& mesh);

// One fixed step each; the changed flags of the copies say what to upload.
void step(TextureAnims& anims, std::uint32_t tick);
void step(VertexAnims& anims, std::uint32_t tick);
void step(WaterAnims& anims, std::uint32_t tick);

}  // namespace render::animation
