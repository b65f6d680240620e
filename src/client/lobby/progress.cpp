#include "client/lobby/progress.hpp"

#include <algorithm>

namespace client::lobby::progress {

net::PeerId wire_key(const RacerKey& key) {
    if (const auto* p = std::get_if<net::PeerId>(&key.v)) return *p;
    net::PeerId::Bytes b;
    b.fill(0xB0);
    b[31] = std::get<std::uint8_t>(key.v);
    return net::PeerId::trusted(b);  // raw bytes: never read back as an identity
}

std::optional<Standings> score_race(Lobby& l, std::size_t n, const std::vector<ResultRow>& rows, float now,
                                    const std::function<std::string(std::uint32_t)>& track_name) {
    if (!l.pending) return std::nullopt;
    RaceSetup setup = std::move(*l.pending);
    l.pending.reset();
    if (!setup.cup) return std::nullopt;

    const bool bots = !setup.brain_characters.empty() || !setup.retail.characters.empty();
    constexpr std::int32_t BOT_POINTS[4] = {9, 6, 3, 1};
    const std::size_t scoring = bots ? 4 : std::min<std::size_t>(n, 4);
    const auto points_of = [&](std::size_t p) -> std::int32_t {
        if (p >= scoring) return 0;
        return bots ? BOT_POINTS[p] : static_cast<std::int32_t>(n - 1 - p);
    };

    Standings s;
    s.cup = setup.name.value_or("Cup");
    s.race = static_cast<std::uint8_t>(std::min<std::size_t>(setup.index, 255));
    s.races = static_cast<std::uint8_t>(std::min<std::size_t>(setup.tracks.size(), 255));
    for (std::size_t p = 0; p < rows.size(); ++p) {
        const ResultRow& row = rows[p];
        setup.names[row.key] = row.name;
        const std::int32_t pts = points_of(p);
        auto it = std::find_if(setup.points.begin(), setup.points.end(), [&](const auto& e) { return e.first == row.key; });
        if (it != setup.points.end())
            it->second += pts;
        else
            setup.points.emplace_back(row.key, pts);
        if (p < scoring) s.results.push_back({wire_key(row.key), row.name, static_cast<std::uint32_t>(pts)});
    }
    std::optional<std::uint32_t> next;
    if (setup.index + 1 < setup.tracks.size()) {
        ++setup.index;
        next = setup.tracks[setup.index];
        s.next = net::wire::NextRace{*next, track_name ? track_name(*next) : std::string{}};
    }
    auto table = setup.points;
    std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [key, pts] : table) {
        auto name = setup.names.find(key);
        s.totals.push_back({wire_key(key), name != setup.names.end() ? name->second : std::string{},
                            static_cast<std::uint32_t>(pts)});
    }
    if (l.net) l.net->send({net::NetCommand::Standings{s}});
    if (next) {
        l.countdown = Countdown{Countdown::Start, setup.laps, *next, 0, 10, now};
        l.pending = std::move(setup);
    }
    return s;
}

}  // namespace client::lobby::progress
