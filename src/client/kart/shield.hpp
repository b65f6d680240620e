#pragma once
// The shield around a kart: four part models (always, blue, not blue, the turning highlight)
// placed at the kart, turned to the viewer, sized and faded by the race's shield record.
#include <cstdint>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "engine/app/app.hpp"
#include "vehicle/driver.hpp"

namespace client::shield {

struct ShieldPart {
    std::uint16_t applied_alpha = 0;
    std::uint8_t part = 0;  // 0 always, 1 blue, 2 not blue, 3 highlight
};

bool part_shown(std::uint8_t part, const vehicle::Shield& s);
glm::vec3 part_scale(std::uint8_t part, const vehicle::Shield& s);
// The highlight's turn about the vertical.
glm::quat highlight_rotation(std::int16_t rot_y);
// sqrt of the remaining strength, 0 to 1.
float fade(std::uint16_t alpha_scale);

void update_shields(engine::World& world, engine::Ctx& ctx);

}  // namespace client::shield
