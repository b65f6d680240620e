#pragma once
// A rain cloud brought by a weapon hit.
#include <cstdint>

#include "vehicle/driver.hpp"

namespace vehicle {

inline constexpr std::int16_t CLOUD_TIME_MS = 7680;

// A weapon hit that brings a rain cloud. A kart without one gets a new cloud over its pose
// position; a kart that has one gets its time anew and a random effect of 0-3 from `rng`, the
// race's generator (stepped only then).
void add_cloud(Driver& driver, std::uint32_t frame, std::uint32_t& rng);

// The kart's cloud, when it has one, leaves it: it joins the fading clouds with its age reset.
void end_cloud(Driver& driver);

// One step of the race's generator; returns the new value.
std::uint32_t race_rng_step(std::uint32_t& rng);

}  // namespace vehicle
