// The race first: the network headers bring the terminal macros, which clash with its names.
#include "client/drive/tick.hpp"
#include "client/lobby/hud.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "client/common/font.hpp"
#include "client/common/toast.hpp"
#include "client/data/racer_names.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/node.hpp"
#include "vehicle/driver.hpp"

namespace client::lobby {

namespace {

// The row spans the full width and centres its child, so the text sits in the middle without being
// measured.
engine::ui::Node centred_row(float top_percent) {
    engine::ui::Node n;
    n.position_type = engine::ui::PositionType::Absolute;
    n.top = engine::ui::percent(top_percent);
    n.width = engine::ui::percent(100.0f);
    n.justify_content = engine::ui::JustifyContent::Center;
    return n;
}

// Slots count the r.characters entries first, n of them, and the retail bots after. With n = 8,
// brain_bots = 2 and three retail characters, slots 0 to 5 are players, 6 and 7 are bots, 8 to 10
// are retail bots, and slot 11 gives nothing.
std::optional<RacerEntry> entry_of(const LobbyRace& r, std::size_t s) {
    const std::size_t n = r.characters.size();
    const auto name_at = [&](std::size_t i) { return i < r.names.size() ? r.names[i] : std::string{}; };
    if (s < n) {
        // With the bot count capped at n, the test holds for the last brain_bots slots: for n = 8
        // and 2 bots, 5 + 2 stays below 8 and 6 + 2 reaches it. The slots before them need a peer,
        // or they have no racer.
        if (s + std::min<std::size_t>(r.brain_bots, n) >= n) return RacerEntry{name_at(s), RacerKey::bot(r.characters[s])};
        if (s < r.peers.size()) return RacerEntry{name_at(s), RacerKey::player(r.peers[s])};
        return std::nullopt;
    }
    const std::size_t k = s - n;
    if (k >= r.retail.characters.size()) return std::nullopt;
    const std::uint8_t c = r.retail.characters[k];
    return RacerEntry{fmt::format("{} (bot)", c < RACER_NAMES.size() ? std::string(RACER_NAMES[c]) : std::string("?")),
                      RacerKey::bot(c)};
}

}  // namespace

namespace hud {

bool banner_shown(const Lobby& l, float seconds) {
    if (!l.net || !l.guest || l.race) return false;
    std::uint32_t whole = 0;
    // Converting a float outside the range of uint32_t is undefined, so large values stop at the
    // maximum, which is odd and hides the banner. Negative values and NaN fail both tests and
    // leave 0, which shows it.
    if (seconds >= 4294967295.0f) whole = std::numeric_limits<std::uint32_t>::max();
    else if (seconds > 0.0f) whole = static_cast<std::uint32_t>(seconds);
    // One second on, one second off: 2.7 gives 2 and shows, 3.1 gives 3 and hides.
    return whole % 2 == 0;
}

void spawn_waiting_hud(engine::Ctx& ctx) {
    auto& cmd = ctx.commands();
    // The row starts hidden, and show_waiting switches only this marked parent; the text child
    // follows by inheriting its visibility.
    const engine::Entity e = cmd.spawn(WaitingHud{}, centred_row(20.0f), engine::Visibility::Hidden);
    cmd.spawn(engine::ChildOf{e}, engine::ui::Node{},
              font::ZkrText{WAITING_TEXT, std::pair{1.0f, 1.5f}, {255, 200, 48}, {224, 48, 16}, 1, 0});
}

void show_waiting(engine::Ctx& ctx) {
    const auto* clock = ctx.try_res<engine::RealTime>();
    // Real time keeps the blink steady while pace_clock alters the speed of the game clock.
    // Without the clock the time is 0, an even second, so a waiting guest sees the banner without
    // blinking.
    const float now = clock ? engine::seconds_f32(clock->elapsed) : 0.0f;
    const bool shown = banner_shown(ctx.res<Lobby>(), now);
    for (auto [vis] : ctx.query<engine::Mut<engine::Visibility>, engine::With<WaitingHud>>())
        vis.write() = shown ? engine::Visibility::Inherited : engine::Visibility::Hidden;
}

}  // namespace hud

namespace placing {

namespace {

constexpr float PLACING_TOP = 30.0f;  // percent of the window's height
constexpr float PLACING_SCALE_Y = 4.5f;
constexpr float PLACING_HEIGHT = static_cast<float>(render::font::SMALL_LINE_HEIGHT) * PLACING_SCALE_Y;
constexpr float PLACING_GAP = 8.0f;

}  // namespace

std::string placing_text(std::int16_t place) {
    // Places count from 0, so place 10 becomes 11 and reads "11th", while place 20 becomes 21 and
    // reads "21st".
    const auto n = static_cast<std::uint16_t>(place < 0 ? 1 : place + 1);
    const char* suffix = "th";
    if (n % 100 < 11 || n % 100 > 13) {
        if (n % 10 == 1) suffix = "st";
        else if (n % 10 == 2) suffix = "nd";
        else if (n % 10 == 3) suffix = "rd";
    }
    return fmt::format("You came in {}{}", n, suffix);
}

void show_placing(engine::Ctx& ctx) {
    const Lobby& l = ctx.res<Lobby>();
    const auto* session = ctx.try_res<drive::RaceSession>();
    std::optional<std::string> text;
    // If one of these conditions fails, the text stays empty, which removes the node below and
    // gives the toasts their column back. That is also how the placing goes away once the race
    // record is dropped.
    if (l.race && l.race->running && !l.race->fresh && !l.race->watching() && session && session->rollback) {
        const auto& race = session->rollback->race();
        const auto local = session->rollback->local_slot();
        if (local && *local < race.karts.size()) {
            const auto& d = race.karts[*local].driver;
            if ((d.actions_flag_set & vehicle::ACTION_FINISHED) != 0) text = placing_text(d.driver_rank);
        }
    }
    // The toasts announce every finish while the placing stands: their column starts below it.
    if (auto* clear = ctx.try_res_mut<toast::Clear>()) {
        // The pair is the top in percent and the height with its gap, built from the same
        // constants as the row spawned below, so the toasts keep clear of it when those change.
        const toast::Clear wanted{text ? std::optional{std::pair{PLACING_TOP, PLACING_HEIGHT + PLACING_GAP}} : std::nullopt};
        if (*clear != wanted) *clear = wanted;
    }
    auto& cmd = ctx.commands();
    std::vector<engine::Entity> nodes;
    for (auto [e] : ctx.query<engine::Entity, engine::With<Placing>>()) nodes.push_back(e);
    if (!text) {
        for (const auto e : nodes) cmd.despawn_with_descendants(e);
        return;
    }
    if (!nodes.empty()) {
        // An equal text is left alone, so the font layout is not redone every frame.
        for (auto [shown, parent] : ctx.query<engine::Mut<font::ZkrText>, const engine::ChildOf>()) {
            // The query visits each ZkrText that has a parent, the waiting banner's included, so
            // texts whose parent is not a placing node are skipped.
            if (std::find(nodes.begin(), nodes.end(), parent.parent) == nodes.end()) continue;
            if (shown.read().text != *text) shown.write().text = *text;
        }
        return;
    }
    const engine::Entity e = cmd.spawn(Placing{}, centred_row(PLACING_TOP), engine::ui::GlobalZIndex{1});
    cmd.spawn(engine::ChildOf{e}, engine::ui::Node{}, font::ZkrText{*text, std::pair{3.0f, PLACING_SCALE_Y}, {255, 230, 51}, {176, 158, 35}, 1, 0});
}

}  // namespace placing

std::vector<RacerEntry> roster_names(const LobbyRace& r, std::size_t first, std::size_t end) {
    std::vector<RacerEntry> out;
    for (std::size_t s = first; s < end; ++s)
        if (auto e = entry_of(r, s)) out.push_back(std::move(*e));
    return out;
}

// The output keeps the order of the given slots; follow_race passes them sorted by place, so its
// result is in place order.
std::vector<RacerEntry> roster_names(const LobbyRace& r, const std::vector<std::size_t>& slots) {
    std::vector<RacerEntry> out;
    for (const std::size_t s : slots)
        if (auto e = entry_of(r, s)) out.push_back(std::move(*e));
    return out;
}

}  // namespace client::lobby
