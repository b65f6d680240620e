/*
 * Carries a race from its setup through a five-second countdown to the network commands that
 * prepare or restart it. Starting fixes the bots, stores the setup in l.pending and fills
 * l.countdown; repeated steps then count down by the game clock. At zero a start sends the pending
 * setup, while a restart sends the choice of the race in l.race. Both offer a custom track's file
 * before the choice that names it. A guest, or a lobby without a network, has its countdown
 * cancelled.
 */
#include "client/lobby/countdown.hpp"

#include <algorithm>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "net/realm.hpp"
#include "util/log.hpp"

namespace client::lobby {

std::uint32_t countdown_text(Lobby& l, RaceSetup setup, float now) {
    // An empty roster counts as one player. With 3 players 5 places are left, so 7 wanted bots
    // become 5.
    const std::int64_t room = 8 - std::max<std::int64_t>(static_cast<std::int64_t>(l.roster.size()), 1);
    const std::size_t slots = room < 0 ? 0 : std::min<std::size_t>(l.bots.count, static_cast<std::size_t>(room));
    std::vector<std::uint8_t> characters;
    // Takes the lowest racers nobody in the roster has: with 0 and 2 taken, 3 slots get 1, 3 and
    // 4.
    for (std::uint8_t c = 0; c < 16 && characters.size() < slots; ++c)
        if (std::none_of(l.roster.begin(), l.roster.end(), [&](const RosterEntry& e) { return e.character == c; }))
            characters.push_back(c);
    setup.retail.difficulty = l.bots.level;
    setup.retail.cup = setup.cup;
    setup.retail.characters.clear();
    if (l.bots.retail)
        setup.retail.characters = std::move(characters);
    else
        setup.brain_characters = std::move(characters);
    // Laps and track are read before the setup is moved away.
    const std::uint8_t laps = setup.laps;
    const std::uint32_t track = setup.index < setup.tracks.size() ? setup.tracks[setup.index] : 0;
    l.pending = std::move(setup);
    l.notice(fmt::format("{} {}", "Race starts in", 5));
    l.countdown = Countdown{Countdown::Start, laps, track, 0, 5, now};
    return 5;
}

void share_track(const Lobby& l, std::uint32_t track, const maps::TrackCatalogue& catalogue) {
    // Custom ids have the top bit set, so they are negative when read as signed; other tracks need
    // no sharing.
    if (!l.net || static_cast<std::int32_t>(track) >= 0) return;
    const auto file = catalogue.custom_file(static_cast<maps::TrackId>(track));
    if (!file) return;
    std::ifstream in(file->first, std::ios::binary);
    if (!in) return;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that failed midway is not sent in part.
    if (in.bad()) return;
    l.net->send({net::NetCommand::ShareTrack{track, file->second, std::move(bytes)}});
}

void send_race_setup(const Lobby& l, std::uint32_t track, std::uint8_t laps, const maps::TrackCatalogue& catalogue) {
    if (!l.net) return;
    share_track(l, track, catalogue);
    l.net->send({net::NetCommand::SetRaceList{l.pending ? l.pending->brain_characters : std::vector<std::uint8_t>{}}});
    net::RaceChoice choice;
    if (l.pending) choice.retail_bots = {l.pending->retail.characters, l.pending->retail.difficulty, l.pending->retail.cup};
    choice.map_hash = catalogue.map_hash(static_cast<maps::TrackId>(track)).value_or(0);
    choice.track = track;
    choice.laps = laps;
    l.net->send({net::NetCommand::SetTrack{choice}});
    if (l.public_name)
        l.net->send({net::NetCommand::SetListing{
            net::wire::RosterListing{net::realm::realm_id(), *l.public_name, maps::track_name(static_cast<maps::TrackId>(track), catalogue)}}});
}

void send_start_race(const Lobby& l, std::uint32_t track, std::uint64_t map_hash, std::uint8_t laps,
                     const maps::TrackCatalogue& catalogue) {
    if (!l.net) return;
    share_track(l, track, catalogue);
    net::RaceChoice choice;
    // The bots come from the race itself, not from l.pending.
    if (l.race) choice.retail_bots = {l.race->retail.characters, l.race->retail.difficulty, l.race->retail.cup};
    choice.map_hash = map_hash;
    choice.track = track;
    choice.laps = laps;
    l.net->send({net::NetCommand::StartRace{choice}});
}

void step_countdown(Lobby& l, float now, const maps::TrackCatalogue& catalogue) {
    if (l.guest || !l.net) {
        l.countdown.phase = Countdown::None;
        return;
    }
    Countdown c = l.countdown;
    // Off unless a path below puts it back, so a finished countdown cannot fire twice.
    l.countdown.phase = Countdown::None;
    if (c.phase == Countdown::None) return;
    if (now - c.started < 1.0f) {
        l.countdown = c;
        return;
    }
    c.seconds = c.seconds == 0 ? 0 : c.seconds - 1;
    // Moved by one second, not to now, so delays do not add up: started at 10.0 and stepped at
    // 11.3, the next is due at 12.0.
    c.started += 1.0f;
    if (c.seconds == 0) {
        if (c.phase == Countdown::Restart)
            send_start_race(l, c.track, c.map_hash, c.laps, catalogue);
        else
            send_race_setup(l, c.track, c.laps, catalogue);
        return;
    }
    if (c.seconds < 6) l.notice(fmt::format("{}...", c.seconds));
    l.countdown = c;
}

}  // namespace client::lobby
