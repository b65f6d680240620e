/*
 * Takes a batch of network events and turns it into changes to the Lobby and an Outcome holding
 * toasts, log lines, chat lines and clipboard text. handle_events first lets publish send the
 * host's changed settings, then drains the network queue into apply_events. That function makes
 * two passes: the first visits the events in arrival order and mostly just notes in a Batch what
 * they decided, the second applies the Batch in numbered steps. The order of the steps is part of
 * the behaviour, because later steps read what earlier ones stored, such as the roster before chat
 * names and the new race before its pads. A track error or a lobby failure resets the Lobby, and
 * the Outcome still carries the message.
 */
#include "client/lobby/events.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/data/racer_names.hpp"
#include "map/map.hpp"
#include "net/names.hpp"
#include "net/realm.hpp"

namespace client::lobby {
namespace {

using net::NetEvent;

// Applies the sRGB transfer curve to each channel: a straight line near black and a power curve
// above. A linear 0.4 becomes about 0.665, while 0 and 1 stay put. Negative input takes the
// straight line, so pow is not given a negative base.
toast::Rgb from_linear(float r, float g, float b) {
    const auto c = [](float v) {
        return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    };
    return {c(r), c(g), c(b)};
}

constexpr toast::Rgb NOTICE_YELLOW{1.0f, 0.9f, 0.2f};

std::string short_key(const net::PeerId& p) { return net::ShortKey::of(p).text(); }

// Does nothing for a lobby without a public name or without a network thread, so callers need not
// check either first.
void push_listing(const Lobby& l) {
    if (l.public_name && l.net) l.net->set_listing(net::wire::RosterListing{net::realm::realm_id(), *l.public_name, ""});
}

// What a batch decided, applied once every event has been seen.
struct Batch {
    // A later roster in the batch replaces an earlier one, so somebody who joins and leaves
    // between two of them is never announced.
    std::optional<NetEvent::Roster> roster;
    std::optional<NetEvent::BecameHost> became_host;
    // Two layers with different meanings: an empty outer optional means no listing result came, an
    // empty inner one means the listing worked, and an inner string is the problem.
    std::optional<std::optional<std::string>> listing;
    std::optional<std::string> failed;
    // The last race started in the batch; a stop that comes after it empties this again.
    std::optional<LobbyRace> race;
    // The track id and map hash to ask the host for.
    std::optional<std::pair<std::uint32_t, std::uint64_t>> track_request;
    // Holds the `seconds` value of the standings' next race, not a track id.
    std::optional<std::uint32_t> next_track;
    std::vector<std::string> left;
    std::vector<NetEvent::PeerSeen> seen;
    std::vector<NetEvent::Pads> pads;
    std::vector<NetEvent::Lag> lag;
    std::vector<NetEvent::Hash> hashes;
    std::vector<NetEvent::RelayedPads> relayed;
    std::vector<std::uint8_t> departed;
    std::vector<NetEvent::Chat> chat;
    std::optional<std::uint32_t> track_received;
    std::optional<std::string> track_error;
    bool became_guest = false;
    bool regroup = false;
    // Set once step 8 has stored the race, so step 10 works out its names even when no roster came
    // in the batch.
    bool race_committed = false;
    bool go = false;
    // Stays set when a new race follows the stop in the same batch. Step 7 clears the old race
    // before step 8 stores the new one, so the new one survives.
    bool stopped = false;
};

// Each slot's first differing hash is recorded once; every record not yet reported is reported,
// the drive tick's included. A leaver's hashes of ticks after it left are of a race of its own
// (it may not know yet that it was removed) and are dropped.
void compare_hashes(LobbyRace& r, const std::vector<NetEvent::Hash>& hashes, Outcome& out) {
    for (const auto& h : hashes) {
        // Our own slot has nothing to be compared with, and a slot past the end would index
        // outside their_hashes.
        if (h.player == r.hash_slot || h.player >= r.their_hashes.size()) continue;
        const auto slot = static_cast<std::uint32_t>(h.player);
        if (!r.races_at(slot, h.tick)) continue;
        // Stored before ours is looked up, so a hash for a tick we have no hash of yet is kept
        // rather than lost.
        r.their_hashes[slot].insert(h.tick, h.hash);
        r.their_hashes[slot].trim();
        const auto ours = r.our_hashes.get(h.tick);
        if (!ours || *ours == h.hash || r.has_report(slot)) continue;
        r.mismatches.push_back({Mismatch::Kind::HashesDiffer, *ours, h.hash, slot, h.tick, false});
    }
    // This pass also picks up records added elsewhere, so it has work to do even when no hashes
    // came. The `reported` flag keeps a record from being shown again on the next call.
    for (auto& m : r.mismatches) {
        if (m.reported) continue;
        m.reported = true;
        const std::string name = m.slot < r.names.size() ? r.names[m.slot] : "?";
        const std::string detail = m.kind == Mismatch::Kind::HashesDiffer
                                       ? fmt::format("ours {:016x}, theirs {:016x}", m.ours, m.theirs)
                                       : std::string("(a pad is missing, not a hash)");
        out.lines.push_back({ReportLine::Level::Error,
                             fmt::format("DESYNC: the sim of player {} ({}) differs from ours at tick {}: {}. We are player {} of "
                                         "{}; track {:#x}, map hash {:#018x}; characters {}; players {}",
                                         m.slot, name, m.tick, detail, r.own_slot, r.characters.size(), r.track, r.map_hash,
                                         r.characters, r.keys)});
        out.toasts.push_back({fmt::format("Out of sync with player {} (tick {})", m.slot, m.tick), 8000, {1.0f, 0.3f, 0.3f}});
    }
}

const toast::Rgb JOIN_GREEN{0.4f, 1.0f, 0.4f};
const toast::Rgb LEFT_ORANGE{1.0f, 0.6f, 0.3f};

// An index outside the name table gives "?" instead of reading past its end.
std::string racer_name(std::uint8_t character) {
    return character < RACER_NAMES.size() ? std::string(RACER_NAMES[character]) : std::string("?");
}

// Compares the new roster with the stored one to announce joins, changes and departures, then
// replaces the stored one. The comparison needs the old l.roster intact, so the replacement comes
// last.
void apply_roster(Lobby& l, const NetEvent::Roster& r, Outcome& out) {
    l.lobby_bots = unpack_bots(r.bot_settings);
    l.lobby_cup = r.lobby_flag != 0;
    // Players and watchers are named in one list, players first, so watcher i is found at
    // players.size() + i: with three players, the first watcher's name is names[3].
    std::vector<net::names::Player> everyone;
    for (const auto& p : r.players) everyone.push_back({net::ShortKey::of(p.id), p.nickname});
    for (const auto& w : r.watchers) everyone.push_back({net::ShortKey::of(w.id), w.nickname});
    const std::vector<std::string> names = net::names::display_names(everyone);
    l.watchers.clear();
    for (std::size_t i = 0; i < r.watchers.size(); ++i)
        l.watchers.emplace_back(names[r.players.size() + i], short_key(r.watchers[i].id));
    std::vector<RosterEntry> fresh;
    for (std::size_t i = 0; i < r.players.size(); ++i) {
        const auto& p = r.players[i];
        // When own_slot is empty, no entry is marked as this player.
        fresh.push_back({short_key(p.id), names[i], p.nickname, p.id, r.own_slot && *r.own_slot == i, p.character});
    }
    // Names are added or overwritten here but not removed, so name_racers can still name a racer
    // who is no longer in the roster.
    for (const auto& p : r.players) l.known_names[p.id] = p.nickname;
    for (const auto& w : r.watchers) l.known_names[w.id] = w.nickname;
    // A guest's first roster is stored without toasts; otherwise everyone already in the lobby
    // would be announced as having just joined. A host compares from the start, against an empty
    // roster.
    if (l.has_roster || !l.guest) {
        for (const auto& e : fresh) {
            const RosterEntry* old = nullptr;
            if (const auto it = std::find_if(l.roster.begin(), l.roster.end(), [&](const RosterEntry& o) { return o.key == e.key; });
                it != l.roster.end())
                old = &*it;
            // A player back from before the change of host is compared with how it was then.
            std::optional<RosterEntry> back;
            if (!old && l.regroup) {
                auto& away = l.regroup->away;
                if (const auto it = std::find_if(away.begin(), away.end(), [&](const RosterEntry& o) { return o.key == e.key; });
                    it != away.end()) {
                    // Moved out before the erase, since erasing would leave `old` pointing at a
                    // removed element.
                    back = std::move(*it);
                    away.erase(it);
                    old = &*back;
                }
            }
            const std::string shown = e.you ? std::string("you") : e.name;
            // At most one toast per player: if both character and nickname changed, the character
            // is what gets announced. A player found unchanged, including one back after a change
            // of host, gets none.
            if (old && old->character != e.character)
                out.toasts.push_back({fmt::format("{} is now {}", shown, racer_name(e.character)), 3000, JOIN_GREEN});
            else if (old && !e.you && old->nickname != e.nickname)
                out.toasts.push_back({fmt::format("{} is now called {}", old->name, e.name), 3000, JOIN_GREEN});
            else if (!old && !e.you)
                out.toasts.push_back({fmt::format("{} joined as {}", e.name, racer_name(e.character)), 3000, JOIN_GREEN});
        }
        // This player is never told that it left: a host that took over lists a guest only once its
        // Hello is in, so the guest's first roster from it can lack the guest itself.
        for (const auto& o : l.roster) {
            if (o.you || std::any_of(fresh.begin(), fresh.end(), [&](const RosterEntry& e) { return e.key == o.key; })) continue;
            // While a regroup is on, a missing player is held instead of announced. If A, B and
            // you were listed and the new host's roster has just you, A and B go to `away`; a
            // later roster with B takes B out, and A waits for end_regroup.
            if (l.regroup) l.regroup->away.push_back(o);
            else out.toasts.push_back({fmt::format("{} left", o.name), 3000, LEFT_ORANGE});
        }
        // With nobody left to wait for, the wait ends before its deadline, and later departures
        // are announced at once again.
        if (l.regroup && l.regroup->away.empty()) l.regroup.reset();
    }
    l.roster = std::move(fresh);
    l.has_roster = true;
}

// The wait after a change of host is over: whoever is not back has left.
void end_regroup(Lobby& l, std::chrono::nanoseconds now, Outcome& out) {
    // Runs after apply_roster in the same batch, so a player whose return arrives together with
    // the deadline is not reported as gone.
    if (!l.regroup || now < l.regroup->until) return;
    for (const auto& o : l.regroup->away) out.toasts.push_back({fmt::format("{} left", o.name), 3000, LEFT_ORANGE});
    l.regroup.reset();
}

// The display names of the race's slots, from the nicknames the rosters announced.
void name_racers(Lobby& l) {
    // The race must be set; the caller checks this.
    LobbyRace& r = *l.race;
    const std::size_t n = r.characters.size();
    // The brain bots fill the last slots: with 8 characters and 3 brain bots, slots 0 to 4 are
    // people and 5 to 7 are bots. The min keeps the unsigned subtraction from wrapping.
    const std::size_t humans = n - std::min<std::size_t>(r.brain_bots, n);
    const auto bot = [&](std::size_t slot) { return slot >= humans && slot < n; };
    std::vector<net::names::Player> players;
    for (std::size_t i = 0; i < r.peers.size(); ++i) {
        if (bot(i)) continue;
        // A peer that no roster has named yet is passed on with an empty nickname. The names are
        // worked out again with the next roster, which may supply it.
        const auto known = l.known_names.find(r.peers[i]);
        players.push_back({net::ShortKey::of(r.peers[i]), known != l.known_names.end() ? known->second : std::string{}});
    }
    const std::vector<std::string> shown = net::names::display_names(players);
    // `shown` has no entries for bots, so it needs an index of its own that advances just for
    // human slots.
    std::size_t next = 0;
    r.names.clear();
    for (std::size_t i = 0; i < r.peers.size(); ++i) {
        if (bot(i))
            r.names.push_back(fmt::format("{} (bot)", racer_name(r.characters[i])));
        else
            r.names.push_back(next < shown.size() ? shown[next++] : std::string{});
    }
}

// Looks for the sender among the players, then the watchers, and falls back to the short key as
// the label. Just players get a racer's colour and a speaker; the rest are grey.
console::Log chat_line(const Lobby& l, const NetEvent::Chat& c) {
    const std::string key = short_key(c.sender);
    const auto entry = std::find_if(l.roster.begin(), l.roster.end(), [&](const RosterEntry& e) { return e.key == key; });
    if (entry != l.roster.end()) {
        // Clamped to the 16 colours of chat_color, so the speaker number and the colour agree.
        const std::uint8_t racer = std::min<std::uint8_t>(entry->character, 15);
        console::Log line = console::Log::labelled(c.text, entry->name, chat_color(racer));
        line.speaker = racer;
        return line;
    }
    std::string label = key;
    for (const auto& [name, k] : l.watchers)
        if (k == key) {
            label = name;
            break;
        }
    return console::Log::labelled(c.text, std::move(label), console::Color::srgb(0.6f, 0.6f, 0.6f));
}

}  // namespace

console::Color chat_color(std::uint8_t character) {
    static constexpr float COLORS[16][3] = {
        {1.0f, 0.6f, 0.2f},   {0.95f, 0.9f, 0.35f}, {0.85f, 0.55f, 0.3f}, {1.0f, 0.5f, 0.75f},
        {0.6f, 0.75f, 0.9f},  {0.95f, 0.35f, 0.3f}, {0.75f, 0.95f, 1.0f}, {0.3f, 0.85f, 0.8f},
        {0.7f, 0.7f, 0.85f},  {0.9f, 0.8f, 0.5f},   {0.55f, 0.95f, 0.45f}, {0.5f, 0.75f, 0.35f},
        {0.4f, 0.45f, 1.0f},  {0.75f, 0.55f, 1.0f}, {0.8f, 0.45f, 0.2f},  {0.4f, 1.0f, 0.6f},
    };
    // Values of 16 and above share the last colour instead of reading past the table.
    const auto& c = COLORS[std::min<std::uint8_t>(character, 15)];
    return console::Color::srgb(c[0], c[1], c[2]);
}

// Checks a track sent by the host and adds it to the catalogue, returning its id. The id and hash
// are computed from the decoded map and compared with what the event claims. Any failure comes
// back as text, which apply_events turns into an error that ends the lobby.
util::Result<std::uint32_t> receive_track(const NetEvent::Track& t, const EventEnv& env) {
    // Tested before decoding, so no work is spent on an oversized file.
    if (t.bytes.size() > MAX_TRACK_BYTES)
        return util::fail("the file is {} bytes, more than the {} a track may have", t.bytes.size(), MAX_TRACK_BYTES);
    auto decoded = map::read(util::Bytes(t.bytes.data(), t.bytes.size()));
    if (!decoded) return util::fail("{}", decoded.error());
    if (decoded->name.starts_with("__builtin__")) return util::fail("a custom track cannot be named for one of the game's tracks");
    const auto hash = map::hash(*decoded);
    if (!hash) return util::fail("{}", hash.error());
    const std::uint32_t id = static_cast<std::uint32_t>(map::custom_track_id(*hash));
    // The id is derived from the hash, and both must match the event; otherwise the track would be
    // filed under an id that does not belong to its contents.
    if (id != t.track || *hash != t.map_hash)
        return util::fail("the track sent is {:#x} / {:#x}, not the {:#x} / {:#x} asked for", id, *hash, t.track, t.map_hash);
    if (!env.catalogue) return util::fail("no track catalogue");
    // The same track already here (a second request, a cache that kept it) is as good as received.
    // The look-up, the write and the append hold the catalogue's lock together, so a track added
    // meanwhile by another thread cannot be listed twice.
    const std::string name = decoded->name;
    // The name was copied beforehand because the decoded map is moved into the catalogue's entry
    // here, while the callback still needs it. The callback saves the bytes as they were received,
    // not a new encoding of the map.
    auto added = env.catalogue->append_received(
        std::make_shared<const map::Map>(std::move(*decoded)), *hash, id, [&]() -> util::Result<std::filesystem::path> {
            if (!env.save_map) return util::fail("no folder for custom tracks");
            return env.save_map(name, id, t.bytes);
        });
    if (!added) return util::fail("{}", added.error());
    return id;
}

// Gives 3 seconds for the first line of text and 1.5 more for each further one, not counting blank
// lines. "a\n\nb\nc" has three lines with text and gets 6000 ms; an empty string gets 3000.
std::uint32_t notice_duration(std::string_view text) {
    std::uint32_t lines = 0;
    std::size_t start = 0;
    // The `<=` allows a last pass at the very end of the text, where the line is empty and not
    // counted. After it, start is past the end and the loop stops.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start) ++lines;
        start = end + 1;
    }
    return 3000 + 1500 * (lines > 1 ? lines - 1 : 0);
}

// The places are numbered by the order in which the results arrive; nothing is sorted here.
std::string standings_text(const net::wire::CupStandings& s) {
    std::vector<std::string> results;
    for (std::size_t i = 0; i < s.results.size(); ++i)
        results.push_back(fmt::format("{}. {} +{}", i + 1, s.results[i].name,
                                      static_cast<std::int32_t>(s.results[i].points)));
    std::vector<std::string> table;
    for (const auto& row : s.totals) table.push_back(fmt::format("{}: {}", row.name, static_cast<std::int32_t>(row.points)));
    // `race` counts from zero, so the first of four races reads "race 1 of 4".
    std::string text = fmt::format("{}: race {} of {}\n\n{}", s.cup, unsigned{s.race} + 1, unsigned{s.races},
                                   fmt::join(results, "\n"));
    // No next race means the cup is over, which turns the table into the final standings.
    if (!s.next)
        text += fmt::format("\n\nFinal standings\n{}", fmt::join(table, "\n"));
    else
        text += fmt::format("\n\nStandings\n{}\n\nNext: {} in {} seconds", fmt::join(table, "\n"), s.next->track, 10);
    return text;
}

// Builds a fresh record with the per-slot lists sized to the number of characters, so code
// indexing by slot can test against their sizes. Nothing is taken over from an earlier race.
LobbyRace race_from(const NetEvent::RaceStart& e) {
    LobbyRace r;
    const std::size_t n = e.characters.size();
    r.characters = e.characters;
    r.peers = e.members;
    for (const auto& p : e.members) r.keys.push_back(short_key(p));
    // The short keys stand in until name_racers replaces them with display names.
    r.names = r.keys;
    r.retail = RetailBots{e.retail_bots.characters, e.retail_bots.difficulty, e.retail_bots.cup};
    // Characters and retail bots together may not exceed eight: with 6 characters, 2 places are
    // free, so a list of 4 retail bots is cut to its first 2.
    const std::size_t free = n >= 8 ? 0 : 8 - n;
    if (r.retail.characters.size() > free) r.retail.characters.resize(free);
    r.their_hashes.resize(n);
    // Clamped rather than cast, because a value above 32 bits could otherwise wrap round to a
    // valid slot.
    r.own_slot = static_cast<std::uint32_t>(std::min<std::uint64_t>(e.player, UINT32_MAX));
    r.hash_slot = r.own_slot;
    r.lag.assign(n, 0.0f);
    r.gone.assign(n, false);
    r.finished.assign(n, false);
    r.departed.assign(n, false);
    // NO_FRAME marks a slot that has not left.
    r.left_at.assign(n, race::rollback::NO_FRAME);
    r.brain_bots = static_cast<std::uint32_t>(std::min<std::uint64_t>(e.brain_bots, n));
    r.map_hash = e.map_hash;
    // An own slot outside the race, with no kart to follow, starts by viewing slot 0.
    r.view_slot = r.own_slot < n ? r.own_slot : 0;
    r.track = e.track;
    r.laps = e.laps;
    return r;
}

namespace {

// 0 s and 35,000,000 ns give 35.
float millis(const net::Span& s) {
    return (static_cast<float>(s.secs) + static_cast<float>(s.nanos) / 1e9f) * 1000.0f;
}

}  // namespace

// Writes one main line per peer, describing its selected path, followed by an indented line for
// each path not selected.
std::vector<std::string> net_report(const NetEvent::NetInfo& info, const std::vector<std::string>& extra_relays) {
    std::vector<std::string> lines;
    if (!extra_relays.empty()) {
        lines.emplace_back("Extra relays:");
        for (const auto& r : extra_relays) lines.push_back(fmt::format("  {}", r));
    }
    if (info.peers.empty()) lines.emplace_back("No peers connected");
    for (const auto& peer : info.peers) {
        // Without a selected path the line says "no path" and leaves out the path time; the ping
        // is reported separately.
        const auto main = std::find_if(peer.paths.begin(), peer.paths.end(), [](const auto& p) { return p.selected; });
        std::string kind = "no path";
        std::string path;
        if (main != peer.paths.end()) {
            kind = main->relay ? "relay" : "direct";
            path = fmt::format(", path {:.0f} ms", millis(main->rtt));
        }
        const std::string ping = peer.ping ? fmt::format("ping {:.0f} ms", millis(*peer.ping)) : "no ping yet";
        // Guards against dividing by zero before anything has been sent. 3 lost of 200 sent shows
        // as 1.5%.
        const double share = peer.sent == 0 ? 0.0 : 100.0 * static_cast<double>(peer.lost) / static_cast<double>(peer.sent);
        lines.push_back(fmt::format("{}: {}{}, {}, lost {}/{} ({:.1f}%)", short_key(peer.id), kind, path, ping, peer.lost,
                                    peer.sent, share));
        for (const auto& p : peer.paths)
            if (!p.selected)
                lines.push_back(fmt::format("  also {} {} ({:.0f} ms)", p.relay ? "relay" : "direct", p.address, millis(p.rtt)));
    }
    return lines;
}

// Keeps both the latest round trip and a smoothed one per peer, under the same short key that step
// 4 of apply_events uses to remove them.
void peer_seen(Lobby& l, const NetEvent::PeerSeen& e) {
    using std::chrono::duration;
    using std::chrono::nanoseconds;
    const std::string key = short_key(e.peer);
    const nanoseconds sample = std::chrono::seconds(e.round_trip.secs) + nanoseconds(e.round_trip.nanos);
    // The first sample becomes the smoothed value as it is, so the average does not have to climb
    // from zero.
    auto [it, fresh] = l.ping_smoothed.try_emplace(key, sample);
    if (!fresh) {
        const auto part = [](nanoseconds d, float f) {
            return std::chrono::duration_cast<nanoseconds>(duration<double>(duration<double>(d).count() * static_cast<double>(f)));
        };
        // Six tenths of the old value and four tenths of the new: 100 ms followed by a 50 ms
        // sample gives 80 ms.
        it->second = part(it->second, 0.6f) + part(sample, 0.4f);
    }
    // A missing entry means no known path; otherwise true stands for a relay and false for a
    // direct one.
    if (e.path == net::PathKind::None)
        l.route.erase(key);
    else
        l.route[key] = e.path == net::PathKind::Relay;
    l.ping_last[key] = sample;
}

// Sends just what differs from what was last sent, so calling it again without a change costs no
// traffic. Guests send nothing from here.
void publish(Lobby& l) {
    if (l.guest || !l.net) return;
    const std::uint8_t flag = l.pending && l.pending->cup ? 1 : 0;
    if (flag != l.cup_flag_sent) {
        l.net->set_lobby_flag(flag);
        l.cup_flag_sent = flag;
    }
    // bots_sent is emptied when this player becomes host, and an empty value differs from any
    // settings, so a new host sends its bots at the next call.
    if (l.bots_sent != l.bots) {
        l.net->send({net::NetCommand::SetBots{pack(l.bots)}});
        l.bots_sent = l.bots;
    }
}

// The events are taken by value so that their texts and pad lists can be moved into the batch
// instead of copied.
Outcome apply_events(Lobby& l, std::vector<NetEvent> events, const EventEnv& env) {
    Outcome out;
    Batch b;
    const auto debug = [&](std::string t) { out.lines.push_back({ReportLine::Level::Debug, std::move(t)}); };
    const auto warn = [&](std::string t) { out.lines.push_back({ReportLine::Level::Warn, std::move(t)}); };
    // While this loop runs, l.guest, l.roster and l.race still hold their values from before the
    // batch, so tests on them do not see what earlier events in it decided.
    for (NetEvent& ev : events) {
        std::visit(
            [&]<class E>(E& e) {
                if constexpr (std::is_same_v<E, NetEvent::Address>) {
                    out.clipboard.push_back(fmt::format("/lobby join {}", e.addr.text()));
                    push_listing(l);
                    out.toasts.push_back({"Lobby created!\nJoin command copied to clipboard", 3000, from_linear(0.4f, 1.0f, 0.4f)});
                } else if constexpr (std::is_same_v<E, NetEvent::Joined>) {
                    debug(fmt::format("{} joined", short_key(e.peer)));
                } else if constexpr (std::is_same_v<E, NetEvent::Roster>) {
                    b.roster = std::move(e);
                } else if constexpr (std::is_same_v<E, NetEvent::JoinedLobby>) {
                    debug(fmt::format("joined the lobby of {}", short_key(e.host)));
                    // A player who was not a guest has lost the host role to another, while one
                    // who already was a guest and has a roster is moving to a new host. Without a
                    // roster it is a plain first join, with nobody to wait for.
                    if (!l.guest) b.became_guest = true;
                    else if (l.has_roster) b.regroup = true;  // a guest that lost its host, at the next one
                } else if constexpr (std::is_same_v<E, NetEvent::BecameHost>) {
                    b.became_host = std::move(e);
                } else if constexpr (std::is_same_v<E, NetEvent::Left>) {
                    debug(fmt::format("{} left{}", short_key(e.peer),
                                      l.race ? " (their kart idles for the rest of the race)" : ""));
                    b.left.push_back(short_key(e.peer));
                } else if constexpr (std::is_same_v<E, NetEvent::RaceStart>) {
                    debug(fmt::format("race started: you are player {} of {} ({} brain bots), characters {}, "
                                      "retail bots {{characters: {}, difficulty: {}, cup: {}}}, track {:#x}",
                                      e.player, e.characters.size(), e.brain_bots, e.characters,
                                      e.retail_bots.characters, e.retail_bots.difficulty, e.retail_bots.cup, e.track));
                    // The hash is checked along with the id, so a map that differs from the host's
                    // counts as not held. A track already asked for is not requested again while
                    // track_requested still names it.
                    const bool have = env.has_map && env.has_map(e.track, e.map_hash);
                    if (!have && l.track_requested != e.track) b.track_request = std::pair{e.track, e.map_hash};
                    // Pads, hashes and lag gathered so far came before this start and belong to
                    // the previous race; those that follow are kept for the new one.
                    b.pads.clear();
                    b.hashes.clear();
                    b.lag.clear();
                    b.race = race_from(e);
                } else if constexpr (std::is_same_v<E, NetEvent::Track>) {
                    // The track is decoded, saved and added to the catalogue right here; just the
                    // result waits for step 9.
                    if (auto id = receive_track(e, env)) {
                        debug(fmt::format("received track {:#x} ({} bytes)", *id, e.bytes.size()));
                        b.track_received = *id;
                    } else {
                        b.track_error = fmt::format("Could not use the track sent: {}", id.error());
                    }
                } else if constexpr (std::is_same_v<E, NetEvent::NoTrack>) {
                    const std::string name = env.catalogue ? maps::track_name(e.track, *env.catalogue) : fmt::format("{:#x}", e.track);
                    // The id's top bit chooses the message: 0x80000001 reads as negative and is
                    // reported as a track the host cannot send, while other ids are reported as
                    // differing game data.
                    b.track_error = static_cast<std::int32_t>(e.track) < 0
                                        ? fmt::format("The host cannot send the track {}", name)
                                        : fmt::format("Your {} is not the host's: another disc or version", name);
                } else if constexpr (std::is_same_v<E, NetEvent::Chat>) {
                    b.chat.push_back(std::move(e));
                } else if constexpr (std::is_same_v<E, NetEvent::Go>) {
                    b.go = true;
                } else if constexpr (std::is_same_v<E, NetEvent::Pads>) {
                    b.pads.push_back(std::move(e));
                } else if constexpr (std::is_same_v<E, NetEvent::Lag>) {
                    b.lag.push_back(e);
                } else if constexpr (std::is_same_v<E, NetEvent::Notice>) {
                    out.toasts.push_back({e.text, notice_duration(e.text), NOTICE_YELLOW});
                } else if constexpr (std::is_same_v<E, NetEvent::Standings>) {
                    std::string text = standings_text(e.standings);
                    const std::uint32_t ms = notice_duration(text);
                    out.toasts.push_back({std::move(text), ms, NOTICE_YELLOW});
                    if (e.standings.next) b.next_track = e.standings.next->seconds;
                } else if constexpr (std::is_same_v<E, NetEvent::Hash>) {
                    b.hashes.push_back(e);
                } else if constexpr (std::is_same_v<E, NetEvent::HashDropped>) {
                    warn(fmt::format("dropped the hash of tick {} from {}: it is of race {}, ours is {}; in the roster: {}, linked: {}",
                                     e.tick, short_key(e.sender), e.race, e.our_race, e.in_roster, e.linked));
                } else if constexpr (std::is_same_v<E, NetEvent::RaceStopped>) {
                    // Drops a race started earlier in this batch; a start that comes later sets it
                    // again.
                    b.race.reset();
                    b.stopped = true;
                } else if constexpr (std::is_same_v<E, NetEvent::SlotLeft>) {
                    b.departed.push_back(e.slot);
                } else if constexpr (std::is_same_v<E, NetEvent::RelayedPads>) {
                    b.relayed.push_back(std::move(e));
                } else if constexpr (std::is_same_v<E, NetEvent::PeerSeen>) {
                    b.seen.push_back(std::move(e));
                } else if constexpr (std::is_same_v<E, NetEvent::NetInfo>) {
                    for (auto& line : net_report(e, env.extra_relays))
                        out.lines.push_back({ReportLine::Level::Console, std::move(line)});
                } else if constexpr (std::is_same_v<E, NetEvent::Listing>) {
                    // Even an empty problem fills the outer optional, which is how step 5 learns
                    // that the listing succeeded.
                    b.listing = std::move(e.problem);
                } else if constexpr (std::is_same_v<E, NetEvent::Failed>) {
                    warn(fmt::format("lobby failed: {}", e.text));
                    b.failed = std::move(e.text);
                }
            },
            ev.v);
    }

    // 1. Became a guest (the host role moved away). The players stay, held as away until the new
    // host lists them: they are on their way to it as this player is.
    if (b.became_guest) {
        // The public name, the pending setup and the countdown belong to the host role, so they
        // are dropped along with it.
        l.guest = true;
        l.public_name.reset();
        l.pending.reset();
        l.countdown.phase = Countdown::None;
        if (l.has_roster) b.regroup = true;
    }
    // 2. Became host.
    if (b.became_host) {
        // Coming after step 1, this wins when one batch holds both changes, and the player ends up
        // as host.
        if (l.has_roster) b.regroup = true;
        l.guest = false;
        l.bots_sent.reset();
        l.public_name = b.became_host->listing ? std::optional{b.became_host->listing->name} : std::nullopt;
        out.clipboard.push_back(fmt::format("/lobby join {}", b.became_host->addr.text()));
        // Must follow the assignment of public_name, which it reads.
        push_listing(l);
        out.toasts.push_back({"You are now the host!\nJoin command copied to clipboard", 4000, from_linear(0.4f, 1.0f, 0.4f)});
    }
    // 3. Peer samples, in arrival order.
    for (const auto& seen : b.seen) peer_seen(l, seen);
    // 4. Players who left.
    for (const auto& key : b.left) {
        // Samples were applied in step 3, so one from a peer that left in the same batch is
        // removed again here.
        l.ping_last.erase(key);
        l.ping_smoothed.erase(key);
        l.route.erase(key);
    }
    // 5. Listing result: only the latest.
    if (b.listing) {
        if (!*b.listing) {
            out.toasts.push_back({fmt::format("Lobby \"{}\" listed in the realm", l.public_name.value_or("")), 2500,
                                  from_linear(1.0f, 1.0f, 1.0f)});
        } else {
            warn(fmt::format("could not list the lobby in the realm: {}", **b.listing));
            out.toasts.push_back({fmt::format("Could not list the lobby: {}", **b.listing), 4000, {1.0f, 0.4f, 0.4f}});
        }
    }
    // 6. The next cup race.
    if (b.next_track) l.next_track = b.next_track;
    // 7. Race stopped.
    if (b.stopped) {
        // Also discards a next race set just above in step 6, so a stop overrides standings from
        // the same batch.
        l.next_track.reset();
        l.race.reset();
        l.to_load.reset();
        if (l.net) l.net->end_race();
        out.toasts.push_back({"Race stopped", 3000, NOTICE_YELLOW});
    }
    // 8. A new race record.
    if (b.race) {
        l.race = std::move(b.race);
        l.to_load = l.race->track;
        b.race_committed = true;
    }
    // 9. Tracks: the request, what arrived, and an error that ends this lobby.
    if (b.track_request) {
        // Remembering the id keeps a repeated start of the same race from asking again; the
        // arrival of that track clears it below.
        if (l.net) l.net->send({net::NetCommand::RequestTrack{b.track_request->first, b.track_request->second}});
        l.track_requested = b.track_request->first;
        out.toasts.push_back({"Asking the host for the track...", 3000, from_linear(1.0f, 1.0f, 1.0f)});
    }
    if (b.track_received) {
        if (l.track_requested == b.track_received) l.track_requested.reset();
        const std::string name =
            env.catalogue ? maps::track_name(*b.track_received, *env.catalogue) : fmt::format("{:#x}", *b.track_received);
        out.toasts.push_back({fmt::format("Got the track {}", name), 2500, from_linear(0.4f, 1.0f, 0.4f)});
    }
    if (b.track_error) {
        warn(*b.track_error);
        out.toasts.push_back({*b.track_error, 6000, {1.0f, 0.3f, 0.3f}});
        // The return is needed because the remaining steps would otherwise fill the lobby that was
        // just reset. The toasts and lines gathered so far are still delivered.
        l.reset();
        return out;
    }
    // 10. Roster, the race's names, chat. Around a change of host, the players of the last roster
    // are held as away until they are back or the wait is over.
    if (b.regroup && !l.roster.empty()) {
        // A regroup already under way keeps its `away` list and just gets a later deadline.
        if (!l.regroup) l.regroup.emplace();
        l.regroup->until = env.now + REGROUP_WAIT;  // those still away from a change before wait on
    }
    // The roster goes first because the three steps after it depend on it: ending the wait, naming
    // the racers and labelling the chat. A newcomer's first message in the same batch thus gets
    // its name.
    if (b.roster) apply_roster(l, *b.roster, out);
    end_regroup(l, env.now, out);
    if ((b.roster || b.race_committed) && l.race) name_racers(l);
    for (const auto& c : b.chat) out.chat.push_back(chat_line(l, c));
    // 11. Race entries, only while there is a race.
    if (l.race) {
        LobbyRace& r = *l.race;
        // The race was stored in step 8, so a start and its go may share a batch. It is set before
        // the departures below, which are treated differently once the race is running.
        if (b.go) r.running = true;
        const auto now = env.now;
        for (auto& p : b.pads) {
            // The clamp keeps an oversized slot number from wrapping onto a real slot.
            PadEntry entry{static_cast<std::uint32_t>(std::min<std::uint64_t>(p.slot, UINT32_MAX)), p.tick, std::move(p.pads)};
            // No entry is released before the one queued ahead of it, so without a lag setting the
            // max keeps the queue in time order and the loop below can look at the front alone.
            const auto last = r.delayed.empty() ? std::chrono::nanoseconds{0} : r.delayed.back().first;
            const auto at = env.lag ? env.lag->release_time(now, last) : std::max(now, last);
            r.delayed.emplace_back(at, std::move(entry));
        }
        // With lag switched off the release times are ignored, so entries still held from before
        // are let through at once.
        const bool lagging = env.lag && env.lag->setting;
        while (!r.delayed.empty() && (!lagging || r.delayed.front().first <= now)) {
            PadEntry entry = std::move(r.delayed.front().second);
            r.delayed.pop_front();
            // Pads that arrive after a slot left before the start are discarded here.
            if (entry.slot < r.departed.size() && r.departed[entry.slot]) continue;
            r.pads.push_back(std::move(entry));
        }
        std::vector<std::uint32_t> before_start;
        for (const std::uint8_t slot : b.departed) {
            // During a running race the departure is just noted for later handling, and the pads
            // already received stay in place.
            if (r.running) {
                r.left_slots.push_back(slot);
                continue;
            }
            // The queue was drained just above, so the slot's pads from this batch may be in
            // either list and both are searched.
            std::erase_if(r.pads, [&](const PadEntry& e) { return e.slot == slot; });
            std::erase_if(r.delayed, [&](const auto& e) { return e.second.slot == slot; });
            if (slot < r.departed.size()) r.departed[slot] = true;
            before_start.push_back(slot);
        }
        for (auto& p : b.relayed)
            r.relayed.push_back({static_cast<std::uint32_t>(std::min<std::uint64_t>(p.slot, UINT32_MAX)), p.tick, std::move(p.pads)});
        // Moves a tenth of the way to each sample to smooth out jumps: from 0, two samples of 5
        // give 0.5 and then 0.95.
        for (const auto& sample : b.lag)
            if (sample.slot < r.lag.size()) r.lag[sample.slot] += 0.1f * (sample.value - r.lag[sample.slot]);
        // A race this player is leaving has nothing to compare: a racer removed for its silence
        // hears the others' hashes of the race they went on without it, which differ from its own.
        if (!b.failed) compare_hashes(r, b.hashes, out);
        // Slots that left before the start are passed on with an empty pad list at tick 0; those
        // that left during the race are not sent from here.
        if (l.net)
            for (const std::uint32_t slot : before_start) l.net->relay_pads({}, static_cast<std::uint8_t>(slot), 0);
    }
    // 12. Lobby failure.
    if (b.failed) {
        // Done last so that the other steps work on the lobby as it was. The reason was moved into
        // the batch, so it outlives the reset.
        l.reset();
        out.toasts.push_back({fmt::format("Left the lobby: {}", *b.failed), 5000, {1.0f, 0.3f, 0.3f}});
    }
    return out;
}

Outcome handle_events(Lobby& l, const EventEnv& env) {
    // Sends before reading, so bot settings that a change of host in this batch makes due go out
    // on the next call.
    publish(l);
    if (!l.net) return {};
    return apply_events(l, l.net->take_events(), env);
}

}  // namespace client::lobby
