#pragma once
// What the brain bots' set-up of a race tells the drive tick.
#include <optional>
#include <string>

namespace client::drive {

// The name of the brain that drives the bots and, when the brain asked for (BRAIN_POLICY, "/bots
// policy") could not be read and the built-in one drives in its place, what to tell the player.
struct BrainsSetUp {
    std::string name;
    std::optional<std::string> unreadable;
};

}  // namespace client::drive
