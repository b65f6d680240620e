#pragma once
// The messages of parsed console commands. Readers see every message written since their last run.
#include <variant>

namespace client::command {

// "/version"
struct Version {};

using Action = std::variant<Version>;

}  // namespace client::command
