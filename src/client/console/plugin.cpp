/*
 * Feeds the console's log and moves its view. Lines come from a locked queue and from `Log`
 * messages, are stamped with the real-time clock and stored in the `Console` resource, which the
 * scrolling then reads and changes. The Update systems run as one chain, so clearing comes before
 * intake and fading and drawing work on that frame's lines.
 */
#include "client/console/plugin.hpp"

#include <cmath>
#include <limits>

#include "client/common/command.hpp"
#include "client/console/command/line.hpp"
#include "client/common/console.hpp"
#include "client/console/window.hpp"
#include "engine/input/messages.hpp"
#include "engine/time/time.hpp"
#include "engine/ui/layout.hpp"

namespace client::console {

float now_secs(const engine::Ctx& ctx) {
    const auto* time = ctx.try_res<engine::RealTime>();
    return time ? engine::seconds_f32(time->elapsed) : 0.0f;
}

void clear_log(engine::Ctx& ctx) {
    bool asked = false;
    for (const command::Action& action : ctx.read<command::Action>()) {
        if (std::holds_alternative<command::Clear>(action)) asked = true;
    }
    // Several clears in one frame empty the log once, and without one the console is not opened
    // for writing.
    if (asked) clear(ctx.res_mut<Console>());
}

void collect_log(engine::Ctx& ctx) {
    const float now = now_secs(ctx);
    std::vector<Log> arrived;
    if (const auto* channel = ctx.try_res<LogChannel>(); channel && channel->queue) {
        // The lock covers only the draining into `arrived`; storing happens after its release, so
        // threads that log do not wait for it.
        const std::lock_guard hold(*channel->lock);
        while (auto line = channel->queue->pop()) arrived.push_back(std::move(*line));
    }
    for (const Log& line : ctx.read<Log>()) arrived.push_back(line);
    if (arrived.empty()) return;
    Console& console = ctx.res_mut<Console>();
    for (Log& line : arrived) store(console, std::move(line), now);
}

void scroll_log(engine::Ctx& ctx) {
    constexpr float PIXELS_PER_LINE = 27.0f;
    const float now = now_secs(ctx);
    const auto* line = ctx.try_res<command::CommandLine>();
    const bool open = line != nullptr && line->open;
    // The fraction of a line left over from earlier wheel events: 40 pixels are 1.48 lines, so the
    // view moves 1 and 0.48 stays for the next event.
    float& remainder = ctx.local<float>();
    for (const auto& wheel : ctx.read<engine::input::MouseWheel>()) {
        // Events are still read while the line is closed, so they do not scroll the view once it
        // opens.
        if (!open) continue;
        remainder += wheel.unit == engine::input::MouseWheel::Unit::Pixels ? wheel.y / PIXELS_PER_LINE : wheel.y;
        const float whole = std::trunc(remainder);
        remainder -= whole;
        // An infinite wheel value leaves NaN here, which would spoil every later sum.
        if (!std::isfinite(remainder)) remainder = 0.0f;
        if (whole == 0.0f || std::isnan(whole)) continue;
        constexpr float lo = static_cast<float>(std::numeric_limits<std::int32_t>::min());
        constexpr float hi = static_cast<float>(std::numeric_limits<std::int32_t>::max());
        // Casting a float outside the integer's range is undefined, so the ends are tested first.
        const std::int64_t steps = whole <= lo ? std::numeric_limits<std::int32_t>::min()
                                   : whole >= hi ? std::numeric_limits<std::int32_t>::max()
                                                 : static_cast<std::int64_t>(whole);
        Console& console = ctx.res_mut<Console>();
        // Capping the offset at half the range keeps the addition below from overflowing.
        const auto offset = static_cast<std::int64_t>(std::min<std::size_t>(console.offset, INT64_MAX / 2));
        const std::int64_t moved = std::max<std::int64_t>(offset + steps, 0);
        console.offset = std::min(static_cast<std::size_t>(moved), console.max_offset());
        console.active_at = now;
    }
}

void ConsolePlugin::build(engine::App& app) {
    app.init_resource<Console>();
    app.add_message<Log>();
    app.add_message<command::Action>();
    app.add_message<engine::input::MouseWheel>();
    app.add_systems(engine::Schedule::Startup, engine::system(spawn_console));
    app.add_systems(engine::Schedule::Update,
                    engine::systems(clear_log, collect_log, scroll_log, fade_lines, show_log).chain());
    app.add_systems(engine::Schedule::PostUpdate, engine::system(show_portraits).before(engine::ui::UiSystems::Prepare));
}

}  // namespace client::console
