#pragma once
// The level's quad blocks as blend-mode mesh parts over one texture atlas, grouped by depth bias,
// plus the side tables that the level animations rewrite vertices through.
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "loader/dram.hpp"
#include "loader/layout.hpp"
#include "loader/level.hpp"
#include "loader/vram.hpp"
#include "render/atlas.hpp"
#include "render/mesh.hpp"

namespace render::mesh::level {

// An animated level texture: its frames' layouts, the record's timing and skip, and per frame
// the four corner UVs (atlas-normalised, corners 0..3 as (u, v) pairs).
struct AnimatedTexture {
    std::vector<loader::texture::TextureLayout> frames;
    std::int16_t timing = 0;
    std::uint8_t skip = 0;
    std::vector<std::array<float, 8>> uv_rects;
};

// A face drawn with an animated texture: its four vertices start at `first_vertex` of
// `parts[part]`; vertex k takes corner uv_corners[k] of the current frame's rect.
struct AnimatedFace {
    std::array<std::uint8_t, 4> uv_corners{};
    std::uint32_t part = 0;
    std::uint32_t first_vertex = 0;
    std::uint32_t texture = 0;
};

// A copy of an animated level vertex: vertex `vertex` of `parts[part]`, its colour made with `scale`.
struct ColorLink {
    std::uint32_t part = 0;
    std::uint32_t vertex = 0;
    float scale = 0;
};

// A copy of a textured water vertex: vertex `vertex` of `water[part]`, the atlas page's offset in texels
// plus the half texel that centres a coordinate.
struct WaterLink {
    std::uint32_t part = 0;
    std::uint32_t vertex = 0;
    float page_x = 0, page_y = 0;
};

struct LevelMesh {
    std::vector<MeshPart> parts;          // four per depth group
    std::vector<std::int32_t> depth_biases;  // the key of each group; group 0 has key 0
    Parts water;
    atlas::AtlasImage atlas;
    std::array<float, 2> atlas_size{};
    std::vector<AnimatedTexture> animated_textures;
    std::vector<AnimatedFace> animated_faces;
    std::map<std::uint32_t, std::vector<ColorLink>> color_links;  // by level vertex index
    std::map<std::uint32_t, std::vector<WaterLink>> water_links;  // by level vertex index
    // Quad blocks skipped for vertex indices beyond the level's vertices (a validated level has none).
    std::uint32_t skipped_blocks = 0;
};

struct LevelMeshOptions {
    std::uint8_t color_set = 0;  // 0 each vertex's first colour, 1 its second
    bool skip_hidden = true;     // drop hidden blocks and faces with a pure red corner
    bool cull = false;           // double-sided blocks emit both windings
    std::uint32_t max_pages = atlas::MAX_PAGES;
};

// Never fails: a texture the data cannot resolve makes its face untextured, face mode 3 drops
// its sub-face, a bad animated texture record leaves its face static. Levels come from peers, so
// what it allocates is bounded by the level's own lists: at most 4 faces x 2 blend entries x 4
// vertices per quad block, one animated texture per (pointer, part) with no more frames than the
// payload holds pointers, and at most `max_pages` atlas pages of 256 KiB; every payload read is
// bounds-checked and blocks naming vertices beyond the level are skipped and counted.
LevelMesh level_mesh(const loader::level::Level& level, const loader::dram::Dram& dram,
                     const loader::vram::Vram& vram, const LevelMeshOptions& options);

// Quad blocks that show a turbo pad: those outside the hidden flag whose box matches a turbo-pad
// collision block's in x and z exactly and in its minimum y within 64 units.
std::vector<std::uint32_t> turbo_pad_blocks(const std::vector<loader::level::QuadBlock>& quads);
// The number of turbo-pad collision blocks (flag 0x40 and a terrain with bits 0-1 set).
std::uint32_t turbo_collision_blocks(const std::vector<loader::level::QuadBlock>& quads);

// Quad block flag bits read here.
inline constexpr std::uint16_t QUAD_TURBO_PAD = 0x40;
inline constexpr std::uint16_t QUAD_HIDDEN = 0x8000;
inline constexpr std::int32_t TURBO_DEPTH_KEY = 4000;

// The face-mode table: for face mode m (0-2) and rotation r (0-7), the sub-face slot of each
// corner, whether the face is mirrored and whether its UV corners are swapped pairwise.
struct FaceMode {
    std::array<std::uint8_t, 4> src;
    bool mirrored;
    bool swap_uv;
};
const FaceMode& face_mode(std::uint32_t m, std::uint32_t r);

}  // namespace render::mesh::level
