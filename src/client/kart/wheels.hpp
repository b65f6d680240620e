#pragma once
// The kart's wheel sprites: each frame every wheel entity takes its quad from its kart's pose and
// the main camera, with a copy under the water line for karts that drive through water.
#include <array>
#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>

#include "engine/app/app.hpp"
#include "engine/ecs/entity.hpp"

namespace client::wheels {

struct Wheels {
    std::vector<std::array<glm::vec2, 4>> frames;  // top left, top right, bottom left, bottom right
    engine::Entity kart;
    std::uint8_t wheel = 0;
    std::int32_t size = 3276;
    bool underwater = false;
};

// System (post-update, before transform propagation).
void update_wheels(engine::World& world, engine::Ctx& ctx);

}  // namespace client::wheels
