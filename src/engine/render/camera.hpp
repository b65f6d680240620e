#pragma once
// Cameras, render layers and projections. A camera draws the meshes that share one of its layers
// into its target, after every camera of a lower order. Depth is reverse-Z: 1 at the near plane,
// 0 at infinity (perspective) or at the far plane (orthographic).
#include <cstdint>
#include <optional>
#include <variant>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "engine/assets/assets.hpp"
#include "engine/render/color.hpp"
#include "engine/render/image.hpp"

namespace engine {

// A 64-bit set of render layers; a mesh without the component is on layer 0.
struct RenderLayers {
    std::uint64_t mask = 1;

    static constexpr RenderLayers layer(unsigned n) { return {std::uint64_t{1} << (n & 63)}; }
    constexpr bool intersects(RenderLayers o) const { return (mask & o.mask) != 0; }
    friend bool operator==(const RenderLayers&, const RenderLayers&) = default;
};

struct WindowTarget {
    friend bool operator==(const WindowTarget&, const WindowTarget&) = default;
};
struct ImageTarget {
    Handle<Image> image;
    friend bool operator==(const ImageTarget&, const ImageTarget&) = default;
};
using RenderTarget = std::variant<WindowTarget, ImageTarget>;

// Vertical field of view in radians. Without `far` the far plane is at infinity; with it,
// geometry beyond it is clipped (depth 0 there).
struct Perspective {
    float fov_y = 0.785398f;
    float near = 0.1f;
    std::optional<float> far;
};

// One world unit per logical pixel of the target times `scale`, centred on the camera.
struct Orthographic {
    float scale = 1.0f;
    float near = -1000.0f;
    float far = 1000.0f;
};

using Projection = std::variant<Perspective, Orthographic>;

// What a camera does with its target before drawing.
struct ClearColorConfig {
    enum class Kind : std::uint8_t { Default, Custom, None } kind = Kind::Default;
    LinearRgba color = LinearRgba::black();

    static ClearColorConfig custom(LinearRgba c) { return {Kind::Custom, c}; }
    static ClearColorConfig load() { return {Kind::None, {}}; }
};

// The colour that cameras with the default clear use.
struct ClearColor {
    LinearRgba color = LinearRgba::black();
};

struct Camera {
    std::int32_t order = 0;
    RenderTarget target = WindowTarget{};
    ClearColorConfig clear;
    Projection projection = Perspective{};
    // 1 or 4; any other request is served by a count the device supports.
    std::uint32_t msaa = 1;
    bool active = true;
};

// The camera that draws the user interface.
struct DefaultUiCamera {};

// Size in physical pixels and logical pixels per physical one.
struct TargetInfo {
    glm::uvec2 size{1, 1};
    float scale_factor = 1.0f;
};

// clip_from_view for a target; Vulkan clip space (y down, depth 0..1) with reverse-Z.
glm::mat4 clip_from_view(const Projection& projection, TargetInfo target);

// Where a world point shows in a camera's target, in logical pixels from its top-left corner;
// none for a point behind the camera, nearer than its near plane or beyond its far plane.
// `world_from_view` is the camera's global transform.
std::optional<glm::vec2> world_to_viewport(const Projection& projection, TargetInfo target,
                                           const glm::mat4& world_from_view, glm::vec3 point);

struct Ray {
    glm::vec3 origin{0.0f};
    glm::vec3 direction{0.0f, 0.0f, -1.0f};  // unit length
};

// The world ray through a position of the target (logical pixels from its top-left corner),
// starting on the near plane; none when the camera's matrices cannot be inverted.
std::optional<Ray> viewport_to_world(const Projection& projection, TargetInfo target, const glm::mat4& world_from_view,
                                     glm::vec2 position);

}  // namespace engine
