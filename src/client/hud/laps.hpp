#pragma once
// The race time (total and one row per lap) at the top left and the lap counter at the top right,
// shown during a lobby race for the viewed racer.
#include <cstddef>
#include <cstdint>

#include "engine/engine.hpp"
#include "engine/ui/node.hpp"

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

// Where lap row `lap` (0-based) stands in `LapRows`: the first three one under the other, the
// rest in a second column beside them.
inline constexpr float ROW_PITCH = 27.0f;      // a small-font line of 2 x 3 and the rows' gap
inline constexpr float SECOND_COLUMN = 216.0f;  // from the rows' left: past a label and a time
engine::ui::Node row_node(std::size_t lap);

void update_laps(engine::Ctx& ctx);

class LapsPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::laps
