#pragma once
// The race time (total and one row per lap) at the top left and the lap counter at the top right,
// shown during a lobby race for the viewed racer.
#include <cstdint>

#include "engine/engine.hpp"

namespace client::laps {

struct TimeBlock {};
struct LapBlock {};
struct Total {};
struct LapCount {};
struct LapRows {
    std::uint64_t rows = 0;
};
struct RowLabel {
    std::uint64_t lap = 0;
};
struct RowTime {
    std::uint64_t lap = 0;
};

void update_laps(engine::Ctx& ctx);

class LapsPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::laps
