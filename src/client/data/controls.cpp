/*
 * Gives each control its settings name and default keys, and decides which keys may be bound. Name
 * lookup runs through is_bindable(), which in turn relies on key_label(), so the two key tables in
 * the header govern every answer.
 */
#include "client/data/controls.hpp"

#include <algorithm>

namespace client::config {

namespace {
// Indexed by the value of Control, so both orders must match: AimUp is 7 and finds "aim-up".
constexpr std::array<std::string_view, CONTROL_COUNT> CONTROL_NAMES = {
    "gas",        "brake",          "left",      "right",          "hop",        "hop2",       "item", "aim-up",
    "speedometer", "next-level",    "previous-level", "next-racer", "previous-racer", "mute-music", "mute-sound",
};
}  // namespace

std::string_view control_name(Control control) { return CONTROL_NAMES[static_cast<std::size_t>(control)]; }

Controls default_controls() {
    using K = engine::KeyCode;
    // Every list starts empty, so a control without a line below would have no default key.
    Controls c;
    c[Control::Gas] = {K::ArrowUp};
    c[Control::Brake] = {K::ArrowDown};
    c[Control::Left] = {K::ArrowLeft};
    c[Control::Right] = {K::ArrowRight};
    c[Control::Hop] = {K::Space, K::ShiftLeft, K::ShiftRight};
    c[Control::Hop2] = {K::KeyQ};
    c[Control::Item] = {K::KeyD};
    c[Control::AimUp] = {K::KeyE};
    c[Control::Speedometer] = {K::KeyH};
    c[Control::NextLevel] = {K::BracketRight, K::PageUp};
    c[Control::PreviousLevel] = {K::BracketLeft, K::PageDown};
    c[Control::NextRacer] = {K::Period};
    c[Control::PreviousRacer] = {K::Comma};
    c[Control::MuteMusic] = {K::KeyM};
    c[Control::MuteSound] = {K::KeyS};
    return c;
}

std::optional<std::string_view> key_label(engine::KeyCode key) {
    auto row = std::ranges::find(BINDABLE_KEYS, key, &BindableKey::key);
    if (row == BINDABLE_KEYS.end()) return std::nullopt;
    return row->label;
}

bool is_bindable(engine::KeyCode key) {
    // Both tests are needed: Escape has a label but is reserved, so it is refused.
    return key_label(key).has_value() && std::ranges::find(RESERVED_KEYS, key) == RESERVED_KEYS.end();
}

std::optional<engine::KeyCode> bindable_key_named(std::string_view name) {
    auto key = engine::key_code_from_name(name);
    if (!key || !is_bindable(*key)) return std::nullopt;
    return key;
}

}  // namespace client::config
