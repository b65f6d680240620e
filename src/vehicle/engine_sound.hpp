#pragma once
// How a kart's engine is heard: one sound parameter word per frame (bit 0 reverb, byte 1 volume,
// byte 2 pitch step with 128 unchanged, byte 3 pan with 128 the centre). Presentation only: none
// of this is part of the race record, but it is integer arithmetic like the rest of the kart.
#include <cstdint>

#include "vehicle/driver.hpp"

namespace vehicle {

// The rev state of one kart's engine.
struct EngineRev {
    std::uint16_t burst = 0;  // jumps up when the engine's target moves fast, then decays
    std::int16_t follow = 0;  // the smoothed engine target
    std::int16_t boost = 0;   // added to the pitch of the player's own kart
    bool operator==(const EngineRev&) const = default;
};

// What one opponent engine voice sent last: volume and pan change by at most 10 a frame, and the
// change of distance shifts the pitch.
struct EngineVoiceSlot {
    std::int32_t volume = 0;
    std::int32_t pan = 0;
    std::int32_t distance = 0;
    bool operator==(const EngineVoiceSlot&) const = default;
};

// The word of the kart the player drives.
std::uint32_t engine_pitch(EngineRev& rev, const Driver& d);
// The word of another kart `distance` level units from the listener, heard toward `target_pan`
// (0 to 256, 128 the centre).
std::uint32_t engine_voice(EngineRev& rev, const Driver& d, std::int32_t distance, std::int32_t target_pan,
                           EngineVoiceSlot& slot, std::uint8_t reverb);

}  // namespace vehicle
