#pragma once
// The one standard material: unlit, colour = base colour x texture x vertex colour.
#include <cstdint>

#include "engine/assets/assets.hpp"
#include "engine/render/color.hpp"
#include "engine/render/image.hpp"

namespace engine {

enum class BlendMode : std::uint8_t {
    Opaque,    // alpha ignored, writes depth
    Mask,      // fragments with alpha below 0.5 are discarded, the rest drawn opaque
    Blend,     // colour = src x src.a + dst x (1 - src.a)
    Add,       // colour = src x src.a + dst
    Subtract,  // colour = dst - src x src.a (reverse subtract)
};

// Blend, Add and Subtract are drawn after the opaque meshes, back to front, without depth writes.
constexpr bool is_transparent(BlendMode m) {
    return m == BlendMode::Blend || m == BlendMode::Add || m == BlendMode::Subtract;
}

enum class CullMode : std::uint8_t { None, Back, Front };

struct Material {
    LinearRgba base_color = LinearRgba::white();
    Handle<Image> texture;  // empty: white
    BlendMode blend = BlendMode::Opaque;
    // In depth units of the target; positive pulls the surface towards the viewer.
    float depth_bias = 0.0f;
    // Triangles wound counter-clockwise as seen by the camera face it.
    CullMode cull = CullMode::Back;
};

}  // namespace engine
