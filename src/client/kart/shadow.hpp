#pragma once
// Kart shadows: a blob on the ground under each kart, turned with the ground's basis.
#include <array>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "engine/app/app.hpp"
#include "vehicle/shadow.hpp"

namespace client::shadow {

// A quad's four texture coordinates, in the order of its vertices.
using UvRect = std::array<glm::vec2, 4>;

// On a kart's shadow entity: rectangle 0 is the rear half of the shadow image, 1 the front half.
struct Shadow {
    std::array<UvRect, 2> rects{};
};

struct ShadowQuads {
    std::array<glm::vec3, 16> positions{};
    std::array<glm::vec2, 16> uvs{};
};

// The kart's shadow at fraction `f` between the last two steps' records (scene units); the
// smoothing offsets move it sideways only, it always lies on the ground. `prev` is used only when
// visible, so a shadow that reappears is placed without interpolation.
ShadowQuads shadow_quads(const vehicle::GroundShadow& prev, const vehicle::GroundShadow& curr, glm::vec2 prev_offset,
                         glm::vec2 offset, float f, const Shadow& rects);

// System: places and shows every kart shadow.
void place_shadows(engine::World& world, engine::Ctx& ctx);

}  // namespace client::shadow
