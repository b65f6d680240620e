#pragma once
// One player's whole input for one simulation frame. Bits 0-31 are buttons, bits 32-55 three
// analog bytes centred on 128, bits 56-63 carry nothing and are cleared in every pad that is stored
// or sent.
#include <cstdint>

namespace race {

using Pad = std::uint64_t;

// No button held, every analog byte centred.
inline constexpr Pad NEUTRAL_PAD = 0x0080808000000000ULL;
// The bits that make up the input: buttons and the three analog bytes.
inline constexpr Pad PAD_INPUT_BITS = 0x00FFFFFFFFFFFFFFULL;

inline constexpr std::uint32_t PAD_AIM_UP = 1u << 0;
inline constexpr std::uint32_t PAD_DOWN = 1u << 1;
inline constexpr std::uint32_t PAD_GAS = 1u << 4;
inline constexpr std::uint32_t PAD_BRAKE = 1u << 5;
inline constexpr std::uint32_t PAD_ITEM = 1u << 6;
inline constexpr std::uint32_t PAD_HOP = 1u << 10;
inline constexpr std::uint32_t PAD_HOP2 = 1u << 11;

constexpr std::uint32_t pad_buttons(Pad p) { return static_cast<std::uint32_t>(p); }

// Builds a pad from buttons and the steering, vertical and third analog bytes.
constexpr Pad make_pad(std::uint32_t buttons, std::uint8_t steer = 128, std::uint8_t vertical = 128,
                       std::uint8_t third = 128) {
    return Pad{buttons} | (Pad{steer} << 32) | (Pad{vertical} << 40) | (Pad{third} << 48);
}

// Equality as the rollback sees it: buttons and analog bytes, never the top byte.
constexpr bool pads_equal(Pad a, Pad b) { return ((a ^ b) & PAD_INPUT_BITS) == 0; }

// A pad that asks for nothing: no button and every analog byte at 128.
constexpr bool is_neutral(Pad p) { return pads_equal(p, NEUTRAL_PAD); }

// A pad as taken back from the wire or a peer's queue: the top byte cleared.
constexpr Pad from_wire(Pad p) { return p & PAD_INPUT_BITS; }

// The camera step of the follow view: +1 when hop was just pressed, -1 when hop2 was, 0 for both
// or neither.
constexpr int camera_step(std::uint32_t previous_buttons, std::uint32_t buttons) {
    const std::uint32_t fresh = buttons & ~previous_buttons;
    int step = 0;
    if (fresh & PAD_HOP) step += 1;
    if (fresh & PAD_HOP2) step -= 1;
    return step;
}

}  // namespace race
