#pragma once
// The race made audible: after each stepped frame, under the sound engine's lock, the music
// director, the three engine voices, the karts' sound commands with volume by distance and pan by
// direction, held sounds, level loops, objects in flight and voice lines.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "howl/engine.hpp"
#include "vehicle/engine_sound.hpp"

namespace client::sound {

// Resource: what the race sounds keep from one stepped frame to the next. The maps are ordered so
// that stopping what disappeared always happens in the same order.
struct Kept {
    std::vector<vehicle::EngineRev> engines;
    std::vector<std::array<howl::HeldSlot, 2>> held;  // command slots 0 and 3 of each kart
    std::vector<std::uint16_t> boost_wait;
    std::vector<std::uint32_t> crate_breaks;
    std::vector<std::uint8_t> fruit_taken;
    std::array<howl::HeldSlot, 4> own_held{};
    std::optional<std::array<std::uint16_t, 3>> engine_set;
    std::map<std::uint64_t, howl::HeldSlot> loops;
    std::map<std::uint32_t, howl::HeldSlot> flyers;
    std::array<vehicle::EngineVoiceSlot, 2> voices{};
    std::uint32_t last_frame = 0;
    bool roulette = false;
};

}  // namespace client::sound
