/*
 * Turns newly recorded split times into at most one toast a call. split_toasts fetches the race,
 * the lobby and the local slot; split_toast compares the newest time with the others at the same
 * index and words the result. The count of announced marks is kept between calls, which stops a
 * mark from showing every frame.
 */
#include "client/drive/split_toasts.hpp"

#include <algorithm>
#include <cstdint>

#include "client/drive/tick.hpp"
#include "client/common/lobby.hpp"
#include "fmt/format.h"
#include "util/panic.hpp"

namespace client::drive {

namespace {

constexpr toast::Rgb AHEAD{0.4f, 1.0f, 0.4f};
constexpr toast::Rgb BEHIND{1.0f, 0.3f, 0.3f};

}  // namespace

std::string race_time_text(std::int32_t t) {
    const std::int32_t v = std::max(t, 0);
    // Hundredths are cut, not rounded: 83456 gives 1:23.45.
    return fmt::format("{}:{:02}.{:02}", v / 60000, (v / 1000) % 60, (v % 1000) / 10);
}

std::optional<toast::Toast> split_toast(std::uint64_t& announced, const std::vector<std::vector<std::int32_t>>& split_times,
                                        std::uint64_t slot, bool lobby_race) {
    util::check(slot < split_times.size(), "the local slot has a list of split times");
    const std::vector<std::int32_t>& mine = split_times[slot];
    const std::uint64_t n = mine.size();
    if (!lobby_race || n == 0) {
        announced = 0;
        return std::nullopt;
    }
    // A list that got shorter leaves the count alone, so its marks are not toasted again as it
    // refills.
    if (n <= announced) return std::nullopt;
    announced = n;
    const std::size_t i = n - 1;
    std::int32_t best = mine[i];
    for (const auto& list : split_times) {
        // Racers yet to reach this mark have shorter lists and are skipped.
        if (list.size() > i && list[i] < best) best = list[i];
    }
    toast::Toast t;
    t.duration_ms = 3000;
    t.size = 28.0f;
    if (mine[i] == best) {
        t.text = race_time_text(mine[i]);
        t.color = AHEAD;
    } else {
        // Subtracted in 64 bits and capped, so the cast back cannot overflow; 31250 against 30000
        // shows +0:01.25.
        const std::int64_t behind = std::min<std::int64_t>(std::int64_t{mine[i]} - best, INT32_MAX);
        t.text = fmt::format("+{}", race_time_text(static_cast<std::int32_t>(behind)));
        t.color = BEHIND;
    }
    return t;
}

void split_toasts(engine::Ctx& ctx) {
    std::uint64_t& announced = ctx.local<std::uint64_t>();
    const auto* session = ctx.try_res<RaceSession>();
    if (!session || !session->rollback) return;
    const RaceRollback& rb = *session->rollback;
    // A lobby race counts from the moment the drive builds it: until then the session still holds
    // the race before it, whose marks are not this race's (its last would show again at the start).
    const auto* lobby = ctx.try_res<lobby::Lobby>();
    const bool lobby_race = lobby::in_race(lobby) && !lobby->race->fresh;
    const std::optional<std::uint32_t> slot = rb.local_slot();
    // Someone who only watches has no local slot.
    if (!slot) {
        announced = 0;
        return;
    }
    if (auto t = split_toast(announced, rb.race().records.split_times, *slot, lobby_race)) ctx.write(std::move(*t));
}

}  // namespace client::drive
