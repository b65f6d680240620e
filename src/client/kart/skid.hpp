#pragma once
// Skid marks: the race keeps the edges of each kart's tyre tracks over its last eight steps in a
// ring; every frame two meshes per kart (marks that darken the ground, marks that brighten it) are
// rebuilt from that ring, fading with age and with the camera's distance.
#include <array>
#include <cstdint>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "engine/app/app.hpp"
#include "vehicle/driver.hpp"

namespace client::skid {

// The kind an entity draws: 0 dark (subtracted), 1 bright (added).
struct Marks {
    std::uint8_t kind = 0;
};

inline constexpr std::size_t MARK_QUADS = 32;
inline constexpr std::size_t MAX_RECORDS = 28;  // seven steps of four marks

struct MarkRecord {
    std::uint8_t k = 0;
    vehicle::MarkEdge older{};
    vehicle::MarkEdge newer{};
    std::uint8_t age = 0;
    std::uint8_t flag = 0;
};

struct MarkList {
    bool shown = false;
    std::uint8_t detail = 0;
    std::array<MarkRecord, MAX_RECORDS> records{};
    std::size_t count = 0;
};

// The detail (0-127) of marks at `depth` level units in front of the camera.
std::uint8_t mark_detail(std::int32_t depth);

// The kart's marks as seen from camera position `camera` (level units) looking along -`forward`.
MarkList mark_list(const vehicle::Driver& driver, glm::vec3 camera, glm::vec3 forward);

struct MarkMesh {
    std::array<glm::vec3, MARK_QUADS * 4> positions{};
    std::array<glm::vec4, MARK_QUADS * 4> colors{};
};

// The quads of kind `kind` (scene units); `fraction` is how far the display is into the next step,
// by which the newest quads slide back towards the previous edge.
void build_marks(const MarkList& list, std::uint8_t kind, float fraction, MarkMesh& out);

// System: rewrites every kart's mark meshes.
void update_marks(engine::World& world, engine::Ctx& ctx);

}  // namespace client::skid
