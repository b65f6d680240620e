#include "client/lobby/events.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "net/realm.hpp"

namespace client::lobby {
namespace {

using net::NetEvent;

toast::Rgb from_linear(float r, float g, float b) {
    const auto c = [](float v) {
        return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    };
    return {c(r), c(g), c(b)};
}

constexpr toast::Rgb NOTICE_YELLOW{1.0f, 0.9f, 0.2f};

std::string short_key(const net::PeerId& p) { return net::ShortKey::of(p).text(); }

void push_listing(const Lobby& l) {
    if (l.public_name && l.net) l.net->set_listing(net::wire::RosterListing{net::realm::realm_id(), *l.public_name, ""});
}

// What a batch decided, applied once every event has been seen.
struct Batch {
    std::optional<NetEvent::Roster> roster;
    std::optional<NetEvent::BecameHost> became_host;
    std::optional<std::optional<std::string>> listing;
    std::optional<std::string> failed;
    std::optional<LobbyRace> race;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> track_request;
    std::optional<std::uint32_t> next_track;
    std::vector<std::string> left;
    std::vector<NetEvent::PeerSeen> seen;
    std::vector<NetEvent::Pads> pads;
    std::vector<NetEvent::Lag> lag;
    std::vector<NetEvent::Hash> hashes;
    std::vector<NetEvent::RelayedPads> relayed;
    std::vector<std::uint8_t> departed;
    bool became_guest = false;
    bool go = false;
    bool stopped = false;
};

// Each slot's first differing hash is recorded once; every record not yet reported is reported,
// the drive tick's included.
void compare_hashes(LobbyRace& r, const std::vector<NetEvent::Hash>& hashes, Outcome& out) {
    for (const auto& h : hashes) {
        if (h.player == r.hash_slot || h.player >= r.their_hashes.size()) continue;
        const auto slot = static_cast<std::uint32_t>(h.player);
        r.their_hashes[slot].insert(h.tick, h.hash);
        r.their_hashes[slot].trim();
        const auto ours = r.our_hashes.get(h.tick);
        if (!ours || *ours == h.hash || r.has_report(slot)) continue;
        r.mismatches.push_back({Mismatch::Kind::HashesDiffer, *ours, h.hash, slot, h.tick, false});
    }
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

}  // namespace

std::uint32_t notice_duration(std::string_view text) {
    std::uint32_t lines = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start) ++lines;
        start = end + 1;
    }
    return 3000 + 1500 * (lines > 1 ? lines - 1 : 0);
}

std::string standings_text(const net::wire::CupStandings& s) {
    std::vector<std::string> results;
    for (std::size_t i = 0; i < s.results.size(); ++i)
        results.push_back(fmt::format("{}. {} +{}", i + 1, s.results[i].name,
                                      static_cast<std::int32_t>(s.results[i].points)));
    std::vector<std::string> table;
    for (const auto& row : s.totals) table.push_back(fmt::format("{}: {}", row.name, static_cast<std::int32_t>(row.points)));
    std::string text = fmt::format("{}: race {} of {}\n\n{}", s.cup, unsigned{s.race} + 1, unsigned{s.races},
                                   fmt::join(results, "\n"));
    if (!s.next)
        text += fmt::format("\n\nFinal standings\n{}", fmt::join(table, "\n"));
    else
        text += fmt::format("\n\nStandings\n{}\n\nNext: {} in {} seconds", fmt::join(table, "\n"), s.next->track, 10);
    return text;
}

LobbyRace race_from(const NetEvent::RaceStart& e) {
    LobbyRace r;
    const std::size_t n = e.characters.size();
    r.characters = e.characters;
    r.peers = e.members;
    for (const auto& p : e.members) r.keys.push_back(short_key(p));
    r.names = r.keys;
    r.retail = RetailBots{e.retail_bots.characters, e.retail_bots.difficulty, e.retail_bots.cup};
    const std::size_t free = n >= 8 ? 0 : 8 - n;
    if (r.retail.characters.size() > free) r.retail.characters.resize(free);
    r.their_hashes.resize(n);
    r.own_slot = static_cast<std::uint32_t>(std::min<std::uint64_t>(e.player, UINT32_MAX));
    r.hash_slot = r.own_slot;
    r.lag.assign(n, 0.0f);
    r.gone.assign(n, false);
    r.finished.assign(n, false);
    r.departed.assign(n, false);
    r.brain_bots = static_cast<std::uint32_t>(std::min<std::uint64_t>(e.brain_bots, n));
    r.map_hash = e.map_hash;
    r.view_slot = r.own_slot < n ? r.own_slot : 0;
    r.track = e.track;
    r.laps = e.laps;
    return r;
}

namespace {

float millis(const net::Span& s) {
    return (static_cast<float>(s.secs) + static_cast<float>(s.nanos) / 1e9f) * 1000.0f;
}

}  // namespace

std::vector<std::string> net_report(const NetEvent::NetInfo& info, const std::vector<std::string>& extra_relays) {
    std::vector<std::string> lines;
    if (!extra_relays.empty()) {
        lines.emplace_back("Extra relays:");
        for (const auto& r : extra_relays) lines.push_back(fmt::format("  {}", r));
    }
    if (info.peers.empty()) lines.emplace_back("No peers connected");
    for (const auto& peer : info.peers) {
        const auto main = std::find_if(peer.paths.begin(), peer.paths.end(), [](const auto& p) { return p.selected; });
        std::string kind = "no path";
        std::string path;
        if (main != peer.paths.end()) {
            kind = main->relay ? "relay" : "direct";
            path = fmt::format(", path {:.0f} ms", millis(main->rtt));
        }
        const std::string ping = peer.ping ? fmt::format("ping {:.0f} ms", millis(*peer.ping)) : "no ping yet";
        const double share = peer.sent == 0 ? 0.0 : 100.0 * static_cast<double>(peer.lost) / static_cast<double>(peer.sent);
        lines.push_back(fmt::format("{}: {}{}, {}, lost {}/{} ({:.1f}%)", short_key(peer.id), kind, path, ping, peer.lost,
                                    peer.sent, share));
        for (const auto& p : peer.paths)
            if (!p.selected)
                lines.push_back(fmt::format("  also {} {} ({:.0f} ms)", p.relay ? "relay" : "direct", p.address, millis(p.rtt)));
    }
    return lines;
}

void peer_seen(Lobby& l, const NetEvent::PeerSeen& e) {
    using std::chrono::duration;
    using std::chrono::nanoseconds;
    const std::string key = short_key(e.peer);
    const nanoseconds sample = std::chrono::seconds(e.round_trip.secs) + nanoseconds(e.round_trip.nanos);
    auto [it, fresh] = l.ping_smoothed.try_emplace(key, sample);
    if (!fresh) {
        const auto part = [](nanoseconds d, float f) {
            return std::chrono::duration_cast<nanoseconds>(duration<double>(duration<double>(d).count() * static_cast<double>(f)));
        };
        it->second = part(it->second, 0.6f) + part(sample, 0.4f);
    }
    if (e.path == net::PathKind::None)
        l.route.erase(key);
    else
        l.route[key] = e.path == net::PathKind::Relay;
    l.ping_last[key] = sample;
}

void publish(Lobby& l) {
    if (l.guest || !l.net) return;
    const std::uint8_t flag = l.pending && l.pending->cup ? 1 : 0;
    if (flag != l.cup_flag_sent) {
        l.net->set_lobby_flag(flag);
        l.cup_flag_sent = flag;
    }
    if (l.bots_sent != l.bots) {
        l.net->send({net::NetCommand::SetBots{pack(l.bots)}});
        l.bots_sent = l.bots;
    }
}

Outcome apply_events(Lobby& l, std::vector<NetEvent> events, const EventEnv& env) {
    Outcome out;
    Batch b;
    const auto debug = [&](std::string t) { out.lines.push_back({ReportLine::Level::Debug, std::move(t)}); };
    const auto warn = [&](std::string t) { out.lines.push_back({ReportLine::Level::Warn, std::move(t)}); };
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
                    if (!l.guest) b.became_guest = true;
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
                    const bool have = env.has_map && env.has_map(e.track, e.map_hash);
                    if (!have && l.track_requested != e.track) b.track_request = std::pair{e.track, e.map_hash};
                    b.pads.clear();
                    b.hashes.clear();
                    b.lag.clear();
                    b.race = race_from(e);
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
                    b.listing = std::move(e.problem);
                } else if constexpr (std::is_same_v<E, NetEvent::Failed>) {
                    warn(fmt::format("lobby failed: {}", e.text));
                    b.failed = std::move(e.text);
                }
            },
            ev.v);
    }

    // 1. Became a guest (the host role moved away).
    if (b.became_guest) {
        l.guest = true;
        l.public_name.reset();
        l.pending.reset();
        l.countdown.phase = Countdown::None;
        l.roster.clear();
        l.has_roster = false;
    }
    // 2. Became host.
    if (b.became_host) {
        l.guest = false;
        l.bots_sent.reset();
        l.public_name = b.became_host->listing ? std::optional{b.became_host->listing->name} : std::nullopt;
        out.clipboard.push_back(fmt::format("/lobby join {}", b.became_host->addr.text()));
        push_listing(l);
        out.toasts.push_back({"You are now the host!\nJoin command copied to clipboard", 4000, from_linear(0.4f, 1.0f, 0.4f)});
    }
    // 3. Peer samples, in arrival order.
    for (const auto& seen : b.seen) peer_seen(l, seen);
    // 4. Players who left.
    for (const auto& key : b.left) {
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
        l.next_track.reset();
        l.race.reset();
        if (l.net) l.net->end_race();
        out.toasts.push_back({"Race stopped", 3000, NOTICE_YELLOW});
    }
    // 8. A new race record.
    if (b.race) l.race = std::move(b.race);
    // 10. Roster: the latest one.
    if (b.roster) {
        l.has_roster = true;
        l.lobby_bots = unpack_bots(b.roster->bot_settings);
        l.lobby_cup = b.roster->lobby_flag != 0;
    }
    // 11. Race entries, only while there is a race.
    if (l.race) {
        if (b.go) l.race->running = true;
        compare_hashes(*l.race, b.hashes, out);
    }
    // 12. Lobby failure.
    if (b.failed) {
        l.reset();
        out.toasts.push_back({fmt::format("Left the lobby: {}", *b.failed), 5000, {1.0f, 0.3f, 0.3f}});
    }
    return out;
}

Outcome handle_events(Lobby& l, const EventEnv& env) {
    publish(l);
    if (!l.net) return {};
    return apply_events(l, l.net->take_events(), env);
}

}  // namespace client::lobby
