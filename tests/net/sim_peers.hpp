#pragma once
// Whole lobby sessions on the simulated network: the peers of session_peers.hpp, each endpoint on
// an in-memory port, driven from the test's own thread by moving simulated time.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "netsim.hpp"
#include "session_peers.hpp"

namespace net_test::sim {

using namespace net_test::session;

// What a simulated run came to, and the trace of the network it ran on.
struct Outcome {
    std::string fault;  // empty: all went well
    std::uint64_t trace = 0;
};

// Simulated time is free: the limits stay the shipped ones, so loss never shortens a wait.
inline std::shared_ptr<Peer> start_on(netsim::Network& n, const std::shared_ptr<Book>& book, std::string name,
                                      std::optional<net::PeerId> join = std::nullopt, bool watching = false,
                                      net::Timing timing = net::Timing{}) {
    return start(n.io(), book, std::move(name), join, watching, net::SIM_VERSION, timing,
                 [&](net::Endpoint::Options& o, net::session::SessionArgs&) {
                     o.packets = n.port();
                     o.count_lost = false;
                 });
}

// The seeds a test runs: BRUMAK_SIM_SEED replays one; BRUMAK_SIM_SEEDS sets how many, from
// BRUMAK_SIM_FIRST (1 when unset), so that a batch splits into shards. Without either, the first
// `fallback` seeds and the `regressions` (seeds that once failed).
inline std::vector<std::uint64_t> seeds(std::uint64_t fallback, std::initializer_list<std::uint64_t> regressions = {}) {
    if (const char* one = std::getenv("BRUMAK_SIM_SEED")) return {std::strtoull(one, nullptr, 10)};
    std::uint64_t n = fallback, first = 1;
    const char* many = std::getenv("BRUMAK_SIM_SEEDS");
    if (many) n = std::strtoull(many, nullptr, 10);
    if (const char* from = std::getenv("BRUMAK_SIM_FIRST")) first = std::strtoull(from, nullptr, 10);
    std::vector<std::uint64_t> out;
    for (std::uint64_t s = first; s < first + n; ++s) out.push_back(s);
    if (!many) out.insert(out.end(), regressions);
    return out;
}

// How a peer ended, for a failure's message.
inline std::string ended_text(const Peer& p) {
    if (!p.ended()) return "still running";
    return p.result->value() ? "ended well" : "ended: " + p.result->value().error();
}

inline void gather(Peer& p) {
    while (auto e = p.events.try_take()) p.seen.push_back(std::move(*e));
}

// A guest joining `host` as a player would: a join whose handshake found no answer in its limit
// (a bad link) is tried again, up to three times.
inline std::shared_ptr<Peer> join(netsim::Network& n, const std::shared_ptr<Book>& book, const std::string& name, const net::PeerId& host,
                                  bool watching = false) {
    std::shared_ptr<Peer> p;
    for (int attempt = 0; attempt < 3; ++attempt) {
        p = start_on(n, book, name, host, watching);
        n.run_until([&] {
            gather(*p);
            return p->ended() || std::any_of(p->seen.begin(), p->seen.end(), [](const NetEvent& e) {
                return std::holds_alternative<NetEvent::JoinedLobby>(e.v);
            });
        }, 30'000ms);
        if (!p->ended()) break;
    }
    return p;
}

// The first event of kind T taken so far, out of the peer's queue.
template <class T>
std::optional<T> take(Peer& p) {
    gather(p);
    for (auto it = p.seen.begin(); it != p.seen.end(); ++it) {
        if (auto* v = std::get_if<T>(&it->v)) {
            T out = std::move(*v);
            p.seen.erase(it);
            return out;
        }
    }
    return std::nullopt;
}

template <class T>
std::optional<T> wait_for(netsim::Network& n, Peer& p, std::chrono::milliseconds limit = 30'000ms) {
    std::optional<T> got;
    n.run_until([&] { return (got = take<T>(p)).has_value(); }, limit);
    return got;
}

// `host` starts a race on the usual track and every one of `peers` (the host among them) takes its
// start, reports loaded and has the Go; what failed, or empty.
inline std::string begin_race(netsim::Network& n, Peer& host, const std::vector<std::shared_ptr<Peer>>& peers) {
    host.send(NetCommand::SetTrack{choice()});
    for (auto& p : peers) {
        if (!wait_for<NetEvent::RaceStart>(n, *p)) return p->name + " had no race start";
        p->send(NetCommand::Loaded{});
    }
    for (auto& p : peers)
        if (!wait_for<NetEvent::Go>(n, *p, 60'000ms)) return p->name + " had no go";
    return "";
}

// A roster that lists `players` and `watchers`.
inline bool roster_of(netsim::Network& n, Peer& p, std::size_t players, std::size_t watchers = 0,
                      std::chrono::milliseconds limit = 30'000ms) {
    return n.run_until([&] {
        while (auto r = take<NetEvent::Roster>(p))
            if (r->players.size() == players && r->watchers.size() == watchers) return true;
        return false;
    }, limit);
}

// A host with its address and guests `names` joined one after another, each listed before the
// next joins; `fault` says what stopped them (empty: everyone is there).
struct Lobby {
    std::shared_ptr<Peer> host;
    std::vector<std::shared_ptr<Peer>> guests;
    std::string fault;
};

inline Lobby lobby_of(netsim::Network& n, const std::shared_ptr<Book>& book, std::initializer_list<const char*> names) {
    Lobby l;
    l.host = start_on(n, book, "Host");
    if (!wait_for<NetEvent::Address>(n, *l.host)) {
        l.fault = "the host has no address";
        return l;
    }
    for (const char* name : names) {
        l.guests.push_back(join(n, book, name, l.host->id()));
        if (!roster_of(n, *l.guests.back(), l.guests.size() + 1)) {
            l.fault = std::string(name) + " was not listed: " + ended_text(*l.guests.back());
            return l;
        }
    }
    return l;
}

// Pads and state hashes of a race as the game makes them: racer i sends pad (i << 32 | tick) and
// hash (tick * 31 + i) every 30 ticks; every peer must deliver each pad once and in order.
struct RaceTraffic {
    std::vector<std::shared_ptr<Peer>> peers;
    std::vector<std::optional<std::uint64_t>> slot;  // each peer's racer slot; none for a watcher
    std::vector<std::map<std::uint64_t, std::vector<net::Pad>>> got;
    std::vector<std::size_t> hashes;  // hashes each peer took
    std::vector<bool> gone;            // peers taken out of the race (their pads stop)
    std::vector<bool> frozen;          // peers whose game stands still while the others wait for it
    std::vector<std::uint64_t> others;  // slots of racers driven outside `peers`, whose pads every peer waits for too
    std::vector<std::uint32_t> played;  // the next tick each peer's game plays
    // Of the last play: the most steps in a row each racer's game stood still before it played its
    // last tick, and the steps it took to play them all (its frames kept: ticks over steps).
    std::vector<std::uint32_t> worst_stall, steps;
    std::string fault;
    std::function<void(std::size_t, const NetEvent::Hash&)> on_hash;  // sees each hash a peer takes

    RaceTraffic(std::vector<std::shared_ptr<Peer>> p, std::vector<std::optional<std::uint64_t>> s)
        : peers(std::move(p)), slot(std::move(s)), got(peers.size()), hashes(peers.size()), gone(peers.size()), frozen(peers.size()),
          played(peers.size()) {}

    bool is_racer(std::uint64_t s) const {
        return std::find(slot.begin(), slot.end(), std::optional(s)) != slot.end() || std::find(others.begin(), others.end(), s) != others.end();
    }
    static std::uint64_t hash_of(std::uint64_t slot, std::uint32_t tick) { return std::uint64_t{tick} * 31 + slot; }

    void drain() {
        for (std::size_t i = 0; i < peers.size(); ++i) {
            Peer& p = *peers[i];
            gather(p);
            for (auto it = p.seen.begin(); it != p.seen.end();) {
                if (auto* pads = std::get_if<NetEvent::Pads>(&it->v)) {
                    auto& run = got[i][pads->slot];
                    if (pads->tick != run.size() && fault.empty())
                        fault = fmt::format("{} took pads of slot {} for tick {} after {}", p.name, pads->slot, pads->tick, run.size());
                    for (std::size_t k = 0; k < pads->pads.size(); ++k) {
                        const net::Pad want = net::Pad{pads->slot} << 32 | (run.size());
                        if (pads->pads[k] != want && is_racer(pads->slot) && fault.empty())
                            fault = fmt::format("{} took a wrong pad of slot {} at tick {}: {:#x} in a run from tick {}", p.name, pads->slot, run.size(), pads->pads[k], pads->tick);
                        run.push_back(pads->pads[k]);
                    }
                    it = p.seen.erase(it);
                } else if (auto* h = std::get_if<NetEvent::Hash>(&it->v)) {
                    if (h->hash != hash_of(h->player, h->tick) && fault.empty())
                        fault = fmt::format("{} took hash {} of player {} at tick {}", p.name, h->hash, h->player, h->tick);
                    ++hashes[i];
                    if (on_hash) on_hash(i, *h);
                    it = p.seen.erase(it);
                } else if (std::holds_alternative<NetEvent::Lag>(it->v) || std::holds_alternative<NetEvent::PeerSeen>(it->v)) {
                    it = p.seen.erase(it);  // one a datagram: kept, they would make every later look slower
                } else {
                    ++it;
                }
            }
        }
    }

    // How many pads of each other racer still in the race peer i holds, at the least.
    std::size_t fewest(std::size_t i) const {
        std::size_t low = SIZE_MAX;
        for (std::size_t k = 0; k < peers.size(); ++k) {
            if (k == i || !slot[k] || gone[k]) continue;
            const auto it = got[i].find(*slot[k]);
            low = std::min(low, it == got[i].end() ? std::size_t{0} : it->second.size());
        }
        for (const std::uint64_t s : others) {
            const auto it = got[i].find(s);
            low = std::min(low, it == got[i].end() ? std::size_t{0} : it->second.size());
        }
        return low;
    }

    // Every racer's pads for ticks from..from+ticks-1 and a hash every 30 ticks, as its game makes
    // them: one step every 33 ms of simulated time, each racer playing its next tick only while it
    // is at most 60 ticks ahead of the fewest pads it holds of another (its prediction window), so
    // a racer that hears nobody stalls alone and the others run on until they wait for its pads.
    // `each` runs before every step. False when no racer has moved for 20 s.
    bool play(netsim::Network& n, std::uint32_t from, std::uint32_t ticks, const std::function<void(std::uint32_t)>& each = {}) {
        std::vector<std::uint32_t>& next = played;
        std::fill(next.begin(), next.end(), from);
        worst_stall.assign(peers.size(), 0);
        steps.assign(peers.size(), 0);
        std::vector<std::uint32_t> still(peers.size());
        auto moved = n.now();
        const std::uint32_t end = from + ticks;
        for (std::uint32_t step = from;; ++step) {
            if (each) each(step);
            bool all_done = true;
            for (std::size_t i = 0; i < peers.size(); ++i) {
                if (!slot[i] || gone[i] || next[i] >= end) continue;
                all_done = false;
                if (frozen[i]) continue;
                ++steps[i];
                const std::size_t have = fewest(i);
                if (have != SIZE_MAX && have + 60 < next[i]) {
                    worst_stall[i] = std::max(worst_stall[i], ++still[i]);
                    continue;
                }
                still[i] = 0;
                const std::uint32_t t = next[i]++;
                peers[i]->send(NetCommand::Pad{net::Pad{*slot[i]} << 32 | t});
                if (t % 30 == 0) peers[i]->send(NetCommand::TickHash{t, hash_of(*slot[i], t)});
                moved = n.now();
            }
            if (all_done) return true;
            n.run_for(33ms);
            drain();
            if (!fault.empty()) return false;
            if (n.now() - moved > 20s) {
                fault = fmt::format("pads stopped coming at step {}", step);
                return false;
            }
        }
    }

    // Whether every peer still in the race has every pad of every racer still in it up to `ticks`.
    bool complete(std::uint32_t ticks) const {
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (gone[i]) continue;
            for (std::size_t k = 0; k < peers.size(); ++k) {
                if (k == i || !slot[k] || gone[k]) continue;
                const auto it = got[i].find(*slot[k]);
                if (it == got[i].end() || it->second.size() < ticks) return false;
            }
            for (const std::uint64_t s : others) {
                const auto it = got[i].find(s);
                if (it == got[i].end() || it->second.size() < ticks) return false;
            }
        }
        return true;
    }

    // Plays `ticks` from tick 0 and waits until every pad came: what went wrong, or nothing when
    // each peer took every pad and `hashes_each` hashes.
    std::string whole(netsim::Network& n, std::uint32_t ticks, std::size_t hashes_each) {
        if (!play(n, 0, ticks)) return fault;
        if (!n.run_until([&] { drain(); return complete(ticks); }, std::chrono::milliseconds{30'000})) return "not every pad came";
        if (!fault.empty()) return fault;
        for (std::size_t i = 0; i < peers.size(); ++i)
            if (hashes[i] != hashes_each) return fmt::format("{} took {} hashes", peers[i]->name, hashes[i]);
        return "";
    }
};

// Stops every peer and runs until each has ended; whether all ended well.
inline bool stop_all(netsim::Network& n, const std::vector<std::shared_ptr<Peer>>& peers, std::string* why = nullptr) {
    for (auto& p : peers) p->stop.reset();
    const bool ended = n.run_until([&] {
        return std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p->ended(); });
    }, 60'000ms);
    if (!ended) {
        if (why) *why = "a peer did not end on its stop";
        return false;
    }
    for (auto& p : peers) {
        if (!p->result->value()) {
            if (why) *why = p->name + " ended with: " + p->result->value().error();
            return false;
        }
    }
    return true;
}

}  // namespace net_test::sim
