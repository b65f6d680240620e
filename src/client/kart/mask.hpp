#pragma once
// The floating masks that accompany a racer: two masks (told apart by `good_guy`), each a head and
// a beam. Every kart carries four hidden mask part entities; each frame the race's mask record
// decides which show, where (with the kart, or fixed in the world) and how faded the beam is.
#include <array>
#include <cstdint>
#include <optional>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "engine/app/app.hpp"
#include "engine/assets/assets.hpp"
#include "engine/render/mesh.hpp"
#include "engine/transform/transform.hpp"
#include "loader/model.hpp"
#include "vehicle/driver.hpp"

namespace client::mask {

struct MaskPlacement {
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 offset{0.0f};
    float scale = 0.0f;
    glm::vec3 pos{0.0f};
    bool world_space = false;
};

struct MaskPart {
    std::array<engine::Handle<engine::Mesh>, 4> parts{};
    std::optional<MaskPlacement> previous;
    std::optional<MaskPlacement> current;
    loader::model::Model model;
    std::uint32_t race_frame = 0;
    std::uint16_t beam_frame = 0;
    std::uint16_t beam_alpha = 0;
    std::uint8_t kind = 0;  // 1 for the good mask
    std::uint8_t part = 0;  // 0 head, 1 beam
};

// One race frame's placement of a mask part (0 head, 1 beam).
MaskPlacement placement(const vehicle::MaskHead& head, const vehicle::MaskShown& shown, std::uint8_t part);

// Where a placement puts the part: fixed in the world, or carried by the kart's pose.
struct WorldPose {
    glm::vec3 translation{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};
WorldPose world_pose(const MaskPlacement& p, const engine::Transform& kart);

// The beam's base colour for a fade value (4096 fully faded); alpha stays 1 on alpha-mask materials.
glm::vec4 beam_colour(std::uint16_t beam_alpha, bool alpha_mask);

// System: shows, places and fades every mask part.
void place_masks(engine::World& world, engine::Ctx& ctx);

}  // namespace client::mask
