#pragma once
// Game geometry as GPU-ready vertex data. The console chooses one of four blendings per texel
// (its semi-transparency bit) and per polygon (its texture page's mode); the renderer can only
// blend per draw, so every game mesh is split into four parts, one per blend mode, that all
// sample one atlas.
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace render::mesh {

using Vec2 = std::array<float, 2>;
using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;

// One blend-mode part of a game mesh. Part n of a mesh is drawn with blend mode n & 3:
// 0 alpha mask (cut-off 0.5), 1 alpha blend, 2 additive, 3 subtractive.
struct MeshPart {
    std::vector<Vec3> positions;  // scene units (level units x 0.01)
    std::vector<Vec4> colors;     // linear RGBA, alpha 1
    std::vector<Vec2> uvs;        // atlas coordinates, normalised by the atlas size
    std::vector<std::uint32_t> indices;

    bool empty() const { return indices.empty(); }

    // Blends two frames of a model split by blend mode: a = b + (a - b) * t over the common
    // length of each pair of lists; a's entries beyond it stay as they are.
    static void lerp(std::array<std::vector<Vec3>, 4>& a, const std::array<std::vector<Vec3>, 4>& b, float t);
};

using Parts = std::array<MeshPart, 4>;

// Where a face goes and how its atlas page is filled: `part` the blend mode, `fill` an
// atlas::Fill, `alpha` the alpha given to semi-transparent texels by fill 2.
struct BlendEntry {
    std::uint8_t part = 0, fill = 0, alpha = 0;
    bool operator==(const BlendEntry&) const = default;
};

// The entries of a textured face by the semi-transparency mode of its texture page word (bits
// 5-6). Opaque texels always land in part 0; the semi-transparent ones in the part that blends
// as the console would. Mode 3 (a quarter of the texel added) has no fitting blend and is drawn
// opaque.
std::span<const BlendEntry> blend_entries(std::uint16_t tpage);
// The single entry of an untextured face.
inline constexpr BlendEntry UNTEXTURED_ENTRY{0, 0, 0};

// (byte x scale)^2.2 for every byte, for the two scales the builders use: textured faces show
// vertex colours doubled (the console's texture modulation), untextured ones as they are.
struct ColorTable {
    std::array<float, 256> textured, plain;
};
const ColorTable& color_table();
inline constexpr float TEXTURED_SCALE = 2.0f / 255.0f;
inline constexpr float PLAIN_SCALE = 1.0f / 255.0f;
inline float linear_channel(std::uint8_t c, float scale) { return std::pow(static_cast<float>(c) * scale, 2.2f); }

// Turns every triangle so that its normal points away from the centre of the parts' bounding
// box. Triangles that name vertices beyond their part are left alone.
void orient_faces_outward(std::span<MeshPart> parts);

// The indices of `quads` quads of four vertices each: 4n, 4n + 2, 4n + 1 and 4n + 1, 4n + 2, 4n + 3.
std::vector<std::uint32_t> quad_indices(std::uint32_t quads);

}  // namespace render::mesh
