#pragma once
// The toast at each half-lap mark of an online race: the local player's race time when nobody
// passed the mark earlier, else how far behind the quickest racer there the player is.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/common/toast.hpp"
#include "engine/ecs/system.hpp"

namespace client::drive {

// "m:ss.hh" of a race time that counts 1000 units a second; negative times show as 0:00.00.
std::string race_time_text(std::int32_t t);

// The toast for the local player's newest mark, if a mark was passed since the last call.
// `announced` counts the marks already toasted and returns to 0 outside a lobby race (and before
// the drive has built a new one), so each race starts from its first mark; marks recorded together
// give one toast, for the newest.
std::optional<toast::Toast> split_toast(std::uint64_t& announced, const std::vector<std::vector<std::int32_t>>& split_times,
                                        std::uint64_t slot, bool lobby_race);

// The engine system (once a frame).
void split_toasts(engine::Ctx& ctx);

}  // namespace client::drive
