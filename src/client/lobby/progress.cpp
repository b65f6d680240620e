// The race first: the network headers bring the terminal macros, which clash with its names.
#include "race/race.hpp"
#include "client/lobby/progress.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "client/lobby/hud.hpp"
#include "client/data/racer_names.hpp"
#include "vehicle/driver.hpp"
#include "util/log.hpp"

namespace client::lobby::progress {

net::wire::Id wire_key(const RacerKey& key) {
    if (const auto* p = std::get_if<net::PeerId>(&key.v)) return p->bytes();
    net::wire::Id b;
    b.fill(0xB0);
    b[31] = std::get<std::uint8_t>(key.v);
    return b;
}

std::optional<Standings> score_race(Lobby& l, std::size_t n, const std::vector<ResultRow>& rows, float now,
                                    const std::function<std::string(std::uint32_t)>& track_name) {
    if (!l.pending) return std::nullopt;
    // The setup is taken out first, so a single race leaves nothing pending; a cup puts it back at
    // the end only when another track follows.
    RaceSetup setup = std::move(*l.pending);
    l.pending.reset();
    if (!setup.cup) return std::nullopt;

    const bool bots = !setup.brain_characters.empty() || !setup.retail.characters.empty();
    constexpr std::int32_t BOT_POINTS[4] = {9, 6, 3, 1};
    // With bots the first four places score 9, 6, 3 and 1. Without them the score is the number of
    // slots behind: n = 6 gives 5, 4, 3, 2 and then 0, while n = 3 gives 2, 1, 0.
    const std::size_t scoring = bots ? 4 : std::min<std::size_t>(n, 4);
    const auto points_of = [&](std::size_t p) -> std::int32_t {
        if (p >= scoring) return 0;
        return bots ? BOT_POINTS[p] : static_cast<std::int32_t>(n - 1 - p);
    };

    Standings s;
    s.cup = setup.name.value_or("Cup");
    // Read before the index moves on, so this is the zero-based number of the race just scored.
    // Both counts stop at 255 to fit their byte.
    s.race = static_cast<std::uint8_t>(std::min<std::size_t>(setup.index, 255));
    s.races = static_cast<std::uint8_t>(std::min<std::size_t>(setup.tracks.size(), 255));
    for (std::size_t p = 0; p < rows.size(); ++p) {
        const ResultRow& row = rows[p];
        // Names stay in the setup, so a racer missing from a later race still has one in the
        // totals.
        setup.names[row.key] = row.name;
        const std::int32_t pts = points_of(p);
        auto it = std::find_if(setup.points.begin(), setup.points.end(), [&](const auto& e) { return e.first == row.key; });
        if (it != setup.points.end())
            it->second += pts;
        else
            setup.points.emplace_back(row.key, pts);
        // Racers behind the scoring places enter the points table with 0 but get no line in the
        // results.
        if (p < scoring) s.results.push_back({wire_key(row.key), row.name, static_cast<std::uint32_t>(pts)});
    }
    std::optional<std::uint32_t> next;
    // After the last track next stays empty: the standings name no next race, no countdown starts
    // and the setup is not put back.
    if (setup.index + 1 < setup.tracks.size()) {
        ++setup.index;
        next = setup.tracks[setup.index];
        s.next = net::wire::NextRace{*next, track_name ? track_name(*next) : std::string{}};
    }
    // Sorting a copy leaves setup.points in the order racers were first added, and the stable sort
    // keeps equal totals in that order.
    auto table = setup.points;
    std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [key, pts] : table) {
        auto name = setup.names.find(key);
        s.totals.push_back({wire_key(key), name != setup.names.end() ? name->second : std::string{},
                            static_cast<std::uint32_t>(pts)});
    }
    if (l.net) l.net->send({net::NetCommand::Standings{s}});
    if (next) {
        // The countdown begins at now, on the same clock step_countdown is given. The laps must be
        // read before the setup is moved away below.
        l.countdown = Countdown{Countdown::Start, setup.laps, *next, 0, 10, now};
        l.pending = std::move(setup);
    }
    return s;
}

namespace {

std::string bot_name(std::uint8_t character) {
    return fmt::format("{} (bot)", character < RACER_NAMES.size() ? std::string(RACER_NAMES[character]) : std::string("?"));
}

bool finished(const race::KartSim& k) { return (k.driver.actions_flag_set & vehicle::ACTION_FINISHED) != 0; }

}  // namespace

std::string ordinal(std::uint64_t n) {
    const std::uint64_t last = n % 10;
    const std::uint64_t two = n % 100;
    const char* suffix = "th";
    // The last two digits decide first: 112 stays "112th", while 121 becomes "121st".
    if (two < 11 || two > 13) {
        if (last == 1) suffix = "st";
        else if (last == 2) suffix = "nd";
        else if (last == 3) suffix = "rd";
    }
    return fmt::format("{}{}", n, suffix);
}

// Works in two steps: announce the newly confirmed finishers, then test whether the race has
// ended. The returns in the second step leave the result empty but keep the announcements gathered
// in the first.
Progress follow_race(LobbyRace& r, const race::Race& race, std::uint32_t confirmed) {
    Progress out;
    if (!r.running || r.fresh) return out;
    const std::size_t n = r.characters.size();
    const std::size_t humans = n - std::min<std::size_t>(r.brain_bots, n);
    const auto& finish = race.records.finish_frames;
    const auto name_of = [&](std::size_t slot) -> std::string {
        if (slot < n) return slot < r.names.size() ? r.names[slot] : std::string{};
        const std::size_t retail = slot - n;
        if (retail < r.retail.characters.size()) return bot_name(r.retail.characters[retail]);
        return {};
    };
    // A finish at or after the confirmed tick could still change in a rollback, so it waits. The
    // counter moves on before the search, so a place is announced at most once, even if no kart
    // holds it.
    while (r.announced < finish.size() && finish[r.announced] < confirmed) {
        const std::uint32_t k = r.announced++;
        for (std::size_t slot = 0; slot < race.karts.size(); ++slot) {
            const auto& kart = race.karts[slot];
            if (!finished(kart) || kart.driver.driver_rank != static_cast<std::int16_t>(k)) continue;
            const std::string text = fmt::format("{} finished {}", name_of(slot), ordinal(std::uint64_t{k} + 1));
            out.lines.push_back(fmt::format("{} (tick {})", text, finish[k]));
            out.toasts.push_back({text, 4000, {1.0f, 0.9f, 0.2f}, 28.0f});
            break;
        }
    }
    const bool bots = r.brain_bots != 0 || !r.retail.characters.empty();
    const auto place_of = [&](std::size_t slot) -> std::int64_t {
        return slot < race.karts.size() ? race.karts[slot].driver.driver_rank : -1;
    };
    std::uint64_t end = 0;
    // With bots in the race only the humans still present are waited for; the bots need not
    // finish.
    if (bots) {
        std::uint64_t latest = 0;
        for (std::size_t slot = 0; slot < humans; ++slot) {
            if (slot < r.gone.size() && r.gone[slot]) continue;
            const std::int64_t place = place_of(slot);
            // place_of gives -1 for a slot without a kart, and that test comes first, so karts is
            // not indexed past its end.
            if (place < 0 || static_cast<std::uint64_t>(place) >= finish.size() || !finished(race.karts[slot])) return out;
            latest = std::max<std::uint64_t>(latest, finish[static_cast<std::size_t>(place)]);
        }
        // If the last human finished at tick 5000, the race ends once confirmed reaches 5451. With
        // no human present latest stays 0 and the end is 450.
        end = latest + 450;
    } else {
        std::size_t present = 0;
        for (std::size_t slot = 0; slot < n; ++slot)
            if (!(slot < r.gone.size() && r.gone[slot])) ++present;
        // The finish that counts is that of the last racer present, but at most the fourth: 6
        // present wait for index 3, 2 present for index 1.
        const std::size_t p = present == 0 ? 0 : std::min<std::size_t>(present, 4) - 1;
        if (p >= finish.size()) return out;
        end = std::uint64_t{finish[p]} + 450;
    }
    if (end >= confirmed) return out;

    std::vector<std::pair<std::int16_t, std::size_t>> order;
    // With bots, karts still driving are listed at their current rank; without them only finishers
    // are.
    for (std::size_t slot = 0; slot < race.karts.size(); ++slot)
        if (bots || finished(race.karts[slot])) order.emplace_back(race.karts[slot].driver.driver_rank, slot);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::size_t> slots;
    for (const auto& [place, slot] : order) slots.push_back(slot);
    out.result = roster_names(r, slots);
    return out;
}

Progress track(Lobby& l, const race::Race& race, std::uint32_t confirmed, float now,
               const std::function<std::string(std::uint32_t)>& track_name) {
    if (!l.race) return {};
    Progress p = follow_race(*l.race, race, confirmed);
    if (!p.result) return p;
    // The slot count is read first because the reset destroys the record; the result holds entries
    // of its own and survives it.
    const std::size_t n = l.race->slots();
    l.race.reset();
    if (!l.net) return p;
    // Host and guest both report the end, but only the host scores, and its standings are sent
    // after this.
    l.net->end_race();
    if (!l.guest) score_race(l, n, *p.result, now, track_name);
    return p;
}

std::optional<toast::Toast> rollback_toast(RollbacksSeen& seen, const LobbyRace* race, bool on) {
    if (!race) {
        seen = {};
        return std::nullopt;
    }
    // Totals below the last seen ones mean that counting has started again; without this reset the
    // unsigned differences would wrap.
    if (race->rollbacks < seen.rollbacks || race->rollback_ticks < seen.ticks) seen = {};
    const std::uint32_t dr = race->rollbacks - seen.rollbacks;
    const std::uint32_t dt = race->rollback_ticks - seen.ticks;
    // Stored even while toasts are off, so switching them on does not report earlier rollbacks.
    seen = {race->rollbacks, race->rollback_ticks};
    if (dr == 0 || !on) return std::nullopt;
    // Going from 5 rollbacks and 20 ticks to 7 and 26 reads "Rollback: 6 ticks (x2)", in orange
    // because 6 is not below 4.
    std::string text = dr == 1 ? fmt::format("Rollback: {} ticks", dt) : fmt::format("Rollback: {} ticks (x{})", dt, dr);
    const toast::Rgb color = dt < 4 ? toast::Rgb{0.8f, 0.8f, 0.8f} : toast::Rgb{1.0f, 0.6f, 0.3f};
    return toast::Toast{std::move(text), 700, color, 16.0f};
}

}  // namespace client::lobby::progress
