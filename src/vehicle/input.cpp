/*
 * Splits a pad word into a kart's input, with the caller's stored buttons linking one frame to the
 * next, and decides once whether karts collide.
 */
#include "vehicle/input.hpp"

#include <cstdlib>

#include "vehicle/driver.hpp"

namespace vehicle {

KartInput kart_input(const Driver& driver, std::uint64_t pad, std::uint32_t& prev_buttons) {
    if ((driver.actions_flag_set & ACTION_FINISHED) != 0) {
        prev_buttons = 0;
        return KartInput::neutral();
    }
    KartInput in;
    in.held = static_cast<std::uint32_t>(pad);
    // A button counts as pressed only in the frame it goes down: held 0x30 after 0x10 gives 0x20.
    in.pressed = in.held & ~prev_buttons;
    for (std::size_t i = 0; i < 3; ++i) in.analog[i] = static_cast<std::uint8_t>(pad >> (32 + 8 * i));
    prev_buttons = in.held;
    return in;
}

bool kart_collisions_from(std::optional<std::string_view> value) { return !(value && *value == "0"); }

bool kart_collisions() {
    static const bool on = [] {
        const char* v = std::getenv("ZKR_KART_COLLISIONS");
        return kart_collisions_from(v ? std::optional<std::string_view>(v) : std::nullopt);
    }();
    return on;
}

}  // namespace vehicle
