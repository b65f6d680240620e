#pragma once
// The screen flash when the local racer is hit by a flash or its shield pops in an attack: full
// white at once, fading by 136 each race frame (31 steps to nothing).
#include <cstdint>
#include <optional>

#include "client/common/flash.hpp"
#include "engine/ecs/system.hpp"
#include "race/race.hpp"

namespace client::drive {

inline constexpr std::uint16_t FLASH_FULL = 4095;
inline constexpr std::int32_t FLASH_FADE = 136;

// One race frame's fade: the current intensity becomes the previous, and falls by FLASH_FADE.
void fade_flash(flash::Flash& flash);

// One fixed step: `race_frame` is the race's frame counter (none without a race session),
// `last_seen` the counter of the previous step. Only a step in which the race moved on changes
// the flash; a counter that went back (a new race) clears it first.
void flash_step(flash::Flash& flash, std::optional<std::uint32_t>& last_seen, std::optional<std::uint32_t> race_frame,
                bool flashed);

// Whether the kart in `slot` is flashed in the race's last frame; a slot outside the race panics.
bool flashed(const race::Race& race, std::size_t slot);

// The engine system (FixedUpdate, right after the drive tick).
void step_flash(engine::Ctx& ctx);

}  // namespace client::drive
