#pragma once
// The race made audible: after each stepped frame, under the sound engine's lock, the music
// director, the three engine voices, the karts' sound commands with volume by distance and pan by
// direction, held sounds, level loops, objects in flight and voice lines.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <span>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "howl/engine.hpp"
#include "race/race.hpp"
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

// Where the race is heard from: the camera's eye in world units (a level unit is 0.01) and its
// view rotation (looking down −z with +y up, then rolled).
struct Listener {
    glm::vec3 eye{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// The listener of a camera at `eye` looking at `look`, rolled by `roll` turns.
Listener listener_from(const glm::vec3& eye, const glm::vec3& look, float roll);

// Distance from the listener to level position `s`, in level units (saturating; NaN gives 0).
std::int32_t distance_to(const Listener& l, const std::array<std::int32_t, 3>& s);
// The folded direction of `s`: 0 ahead, positive to the right, a source behind mirrored in front
// (−256 to 256 before clamping).
std::int32_t folded_direction(const Listener& l, const std::array<std::int32_t, 3>& s);
// The pan byte: the folded direction clamped to −128..127, plus 128.
std::uint32_t pan_byte(std::int32_t folded);
// Volume of kart events (none from 2,500 units on) and of far one-shots and loops (none from 9,000).
std::optional<std::uint32_t> kart_volume(std::int32_t d);
std::optional<std::uint32_t> far_volume(std::int32_t d);

// What the stage reads of the drive tick besides the race.
struct RaceSoundInput {
    const race::Race& race;
    std::span<const race::KartFrame> frames;  // the records of the frame just stepped
    std::uint32_t frame = 0;                  // the rollback session's frame
    std::uint32_t local = 0;                  // the kart this machine drives or watches
    bool intro = false;                       // the race opens with its fly-in
    Listener listener;
    // Each kart's shown position in level units; empty: where the race has it.
    std::span<const std::array<std::int32_t, 3>> kart_positions;
    bool global_voices = true;
};

// The stage, on an engine already locked by the caller.
void race_sounds(howl::Engine& e, Kept& kept, const RaceSoundInput& in);
// The stage as the drive tick calls it: under the sound engine lock for its whole run.
void race_sounds(const howl::SharedEngine& engine, Kept& kept, const RaceSoundInput& in);

}  // namespace client::sound
