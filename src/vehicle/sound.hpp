#pragma once
// The kart's sound command queue: 20-byte commands, kind in byte 0, that the vehicle code appends
// during a frame and that presentation and sound play after it. Kinds 0, 3, 4 and 6 drive the
// pad feedback and the camera rather than the mixer.
#include <array>
#include <cstdint>
#include <vector>

namespace vehicle {

struct SoundCommand {
    std::array<std::uint8_t, 20> bytes{};

    std::uint8_t kind() const { return bytes[0]; }
    std::int32_t i32_at(std::size_t offset) const;
    bool operator==(const SoundCommand&) const = default;

    // kind 0: the kart's engine/turn code (25 or 41; 31 or 47 on a wall slam).
    static SoundCommand turn_code(std::uint8_t driver_id, std::uint8_t code);
    // kind 1: a one-shot sound of the kart, with the reverb bit.
    static SoundCommand one_shot(std::uint8_t sound, std::uint8_t reverb);
    // kind 2: a voice line said by the racer in slot `speaker`.
    static SoundCommand voice(std::uint8_t line, std::uint8_t speaker);
    // kind 3: a feedback pulse (4 or 8).
    static SoundCommand feedback_pulse(std::uint8_t driver_id, std::uint16_t value);
    // kind 4: the two feedback motor values.
    static SoundCommand feedback_motors(std::uint8_t driver_id, std::uint8_t a, std::uint8_t b);
    // kind 5: a scrape or bump at a volume (0-255), with the reverb bit.
    static SoundCommand scrape(std::uint8_t volume, std::uint8_t reverb);
    // kind 6: a boost started.
    static SoundCommand boost_started(std::uint8_t driver_id);
    // kind 7: the strength (0-2048) of a boost that starts.
    static SoundCommand boost_strength(std::int32_t strength);
    // kind 8: a sound at a position (level units).
    static SoundCommand positioned(std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t sound);
    // kind 9: a sound heard everywhere.
    static SoundCommand global(std::uint8_t sound);
    // kind 10: a held (looping) sound on one of the kart's channels.
    static SoundCommand held(std::uint8_t channel, std::uint8_t volume, std::uint8_t pitch, std::uint8_t pan,
                             bool given, std::uint8_t sound, std::uint8_t reverb);
};

// Held-sound channels of kind 10.
inline constexpr std::uint8_t HELD_SKID = 0;
inline constexpr std::uint8_t HELD_TERRAIN = 1;
inline constexpr std::uint8_t HELD_SCRAPE = 2;
inline constexpr std::uint8_t HELD_BOOST = 3;

using SoundQueue = std::vector<SoundCommand>;

// The pad jolt of a crash, a hit or a shot: kind 3 (8), then kind 4 (0x08, 0x7F).
void queue_jolt(SoundQueue& sounds, std::uint8_t driver_id);

// The reverb bit the commands carry: whether the kart is over an echoing quad block.
std::uint8_t reverb_bit(std::uint32_t actions_flag_set);

}  // namespace vehicle
