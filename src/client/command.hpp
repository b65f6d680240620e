#pragma once
// The messages of parsed console commands. Readers see every message written since their last run.
#include <cstdint>
#include <optional>
#include <variant>

namespace client::command {

// "/version"
struct Version {};

// The viewer command: switch between race and viewer mode.
struct Viewer {};

// The level command: `slot` 0 hidden, 1 cull, 2 colors, 3 crate fix-up set to `value`; 255 only
// reports the four.
struct Level {
    std::uint8_t slot = 255;
    std::uint8_t value = 0;
};

// The crate-bias command: set the crates' depth bias, or report it without a value.
struct CrateBias {
    std::optional<float> value;
};

using Action = std::variant<Version, Viewer, Level, CrateBias>;

}  // namespace client::command
