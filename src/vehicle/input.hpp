#pragma once
// A kart's input for one frame, made from its pad, and the process-wide kart-collision switch.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vehicle {

struct Driver;

// Pad buttons the vehicle code reads.
inline constexpr std::uint32_t BUTTON_GAS = 0x10;
inline constexpr std::uint32_t BUTTON_BRAKE = 0x20;
inline constexpr std::uint32_t BUTTON_ITEM = 0x40;
inline constexpr std::uint32_t BUTTON_HOP = 0x400;
inline constexpr std::uint32_t BUTTON_HOP2 = 0x800;
inline constexpr std::uint8_t ANALOG_CENTRE = 128;

struct KartInput {
    std::uint32_t held = 0;
    std::uint32_t pressed = 0;           // held now and not in the previous frame
    std::array<std::uint8_t, 3> analog{ANALOG_CENTRE, ANALOG_CENTRE, ANALOG_CENTRE};  // steer, brake, throttle

    static constexpr KartInput neutral() { return {}; }
    bool operator==(const KartInput&) const = default;
};

// The input of a kart from its pad word (buttons in bits 0-31, analog bytes in bits 32-55) and the
// buttons it held in the previous frame, which are updated. A finished kart gets the neutral input
// and forgets its previous buttons.
KartInput kart_input(const Driver& driver, std::uint64_t pad, std::uint32_t& prev_buttons);

// Whether karts collide with each other: on unless ZKR_KART_COLLISIONS is exactly "0". The
// environment is read once per process, on first use.
bool kart_collisions();
// The rule applied to the variable's value (absent when unset or unreadable).
bool kart_collisions_from(std::optional<std::string_view> value);

}  // namespace vehicle
