#pragma once
// Name tags over the other racers' karts during a lobby race, shrinking with distance, and the
// label that names the watched racer while this player only watches.
#include <array>
#include <cstdint>

#include "engine/engine.hpp"

namespace client::names {

struct OverheadName {
    std::uint64_t slot = 0;
};
struct NameText {};
struct NameOutline {
    std::array<float, 2> offset{};
};
struct WatchingLabel {};

inline constexpr std::array<std::array<float, 2>, 8> OUTLINE_DIRECTIONS = {{
    {1, 0}, {-1, 0}, {0, 1}, {0, -1}, {0.70710677f, 0.70710677f}, {0.70710677f, -0.70710677f},
    {-0.70710677f, 0.70710677f}, {-0.70710677f, -0.70710677f},
}};

void show_names(engine::Ctx& ctx);

// The tags in post-update while a race is driven: after transform propagation, so that they read
// the karts where this frame draws them, and before the text and the layout take in what they set.
class NamesPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::names
