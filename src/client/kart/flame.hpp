#pragma once
// The exhaust flames of a boosting kart: every flame frame model spawned twice (one per pipe) as
// hidden children of the kart; each frame shows the one per pipe the turbo names, at its pipe,
// sized and faded by the turbo.
#include <cstdint>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "engine/app/app.hpp"

namespace client::flame {

struct Flame {
    std::uint64_t model = 0;
    std::uint64_t pipe = 0;  // 0 right, 1 left
};

// The frame model a pipe shows for the turbo's animation index.
std::int16_t pipe_frame(std::int16_t fire_anim_index, std::uint64_t pipe);
// The pipe's offset in level units for the kart's instance scale.
glm::ivec3 pipe_offset(std::uint64_t pipe, std::int16_t sx, std::int16_t sy, std::int16_t sz);
// 0.5 to 1.0 by the turbo's flame size.
float flame_size(std::int16_t fire_size);
// The base colour of a fade value (4096 gone); alpha stays 1 on alpha-mask materials.
glm::vec4 fade_colour(float w, bool alpha_mask);

void update_flames(engine::World& world, engine::Ctx& ctx);

}  // namespace client::flame
