#pragma once
// The heat shimmer: round lenses (three octagons round a centre) that warp the chase camera's
// picture behind the flame jets' heat particles and the homing weapon. A pass between the camera's
// opaque and transparent meshes, so smoke and sprites go on over the warped picture; what is
// nearer than a lens is not warped by it.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "engine/app/app.hpp"
#include "engine/ecs/system.hpp"
#include "engine/ecs/world.hpp"
#include "engine/render/post.hpp"

namespace client::heat {

inline constexpr std::size_t LENSES = 12;
inline constexpr std::size_t PER_LENS = 26;
inline constexpr std::uint32_t PASS_ID = 0x68656174u;

using Lens = std::array<glm::vec4, PER_LENS>;

// Component of the chase camera; its uniform is 5,008 bytes (std140): count at 0, points from 16.
struct HeatWarp {
    std::uint32_t count = 0;
    std::array<glm::vec4, LENSES * PER_LENS> points{};
};
inline constexpr std::size_t UNIFORM_BYTES = 16 + LENSES * PER_LENS * 16;
static_assert(UNIFORM_BYTES == 5008);

// What a lens is projected with.
struct LensCamera {
    glm::mat4 world_from_view{1.0f};
    glm::mat4 clip_from_view{1.0f};  // the engine's: Vulkan clip space, y down, reverse-Z
    glm::vec3 right{1.0f, 0.0f, 0.0f};
    glm::vec3 up{0.0f, 1.0f, 0.0f};
};

// One lens in texture coordinates of the view: entry 0 its box, 1 the centre (x, y, strength,
// depth), then the three rings of eight points from the outermost. None when a point projects
// behind the camera or to infinity, or the outer ring is half the view wide or more. `radii` in
// world units.
std::optional<Lens> lens_points(const LensCamera& camera, glm::vec3 centre, glm::vec3 depth_point,
                                const std::array<float, 3>& radii, float strength);

// A found lens with its sort key (distance along the view direction).
struct KeyedLens {
    float key = 0.0f;
    Lens lens{};
};
// Farthest first, equal keys in the order found; at most LENSES go into `warp`.
void fill_warp(std::vector<KeyedLens> lenses, HeatWarp& warp);

// Whether the lens is a fan: its outer ring's points go round the centre once, each making a turn
// the same way, and each point of the inner rings lies on the ray from the centre through the
// outer ring's point of its index, no farther out than that point (to within rounding), or both
// inner rings are on the centre; and the strips where rounding puts a point on the wrong side of
// a ray part the two paths by a fraction of a pixel at most, however steep the warp there. A point
// of such a lens is then in the triangles of the sector between the rays round it only, and in no
// two of them but on their edges; the pass uses that.
bool is_fan(const Lens& lens);

std::vector<std::byte> uniform_bytes(const HeatWarp& warp);
// The camera's pass for its lenses: none without lenses.
std::optional<engine::PostPass> warp_pass(const HeatWarp& warp);

// System (post-update, before transform propagation): the chase camera's lenses of this frame.
void place_lenses(engine::World& world);

class HeatPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::heat
