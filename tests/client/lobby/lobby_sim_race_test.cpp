// The real race online on the simulated network: a host, two racing guests and a watcher, each a
// whole player's side (the lobby's commands and events, the drive tick with its rollback, the
// brain bots and the autopilot, race progress and the clock's pace) over its own session, with
// seeded loss, delay, reordering and duplication in simulated time. Three laps of the ring with
// brain bots in the five free slots; every confirmed state must be the same on every peer.
// BRUMAK_SIM_SEED=N replays one seed; BRUMAK_SIM_FIRST and BRUMAK_SIM_SEEDS run a shard.
// The race first: the network headers bring the terminal macros, which clash with its names.
#include "client/drive/systems.hpp"
#include "client/drive/tick.hpp"
#include "race/race.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/sinks/ostream_sink.h>

#include "client/learned/stages.hpp"
#include "client/lobby/commands.hpp"
#include "client/lobby/countdown.hpp"
#include "client/lobby/events.hpp"
#include "client/lobby/pace.hpp"
#include "client/lobby/progress.hpp"
#include "net/names.hpp"
#include "net/protocols.hpp"
#include "net/session/run.hpp"
#include "net/thread.hpp"
#include "sim_peers.hpp"
#include "sim_raw.hpp"
#include "support/bot_lanes.hpp"
#include "support/lev_level.hpp"
#include "util/log.hpp"

namespace {

using namespace std::chrono_literals;
namespace c = client::command;
using client::lobby::Lobby;

constexpr std::uint32_t TRACK = 0;
constexpr std::chrono::nanoseconds STEP{33'333'333};
// A frame of the game loop: the network runs for this long between two frames.
constexpr std::chrono::milliseconds FRAME{16};

const loader::level::Level& ring() {
    static const loader::level::Level level =
        support::parse_lev(support::build_lev(support::race_ring_bot_lanes_lev_spec()).bytes);
    return level;
}

// The program's sink, and the tick hashes it sends, as they go.
class Recording final : public client::drive::NetSink {
public:
    Recording(client::drive::NetSink& inner, std::map<std::uint32_t, std::uint64_t>& hashes) : inner_(inner), hashes_(hashes) {}
    void send_pad(race::Pad pad) override { inner_.send_pad(pad); }
    void send_bot_pads(std::vector<race::Pad> pads) override { inner_.send_bot_pads(std::move(pads)); }
    void relay_pads(std::uint32_t slot, std::uint32_t first, std::vector<race::Pad> pads) override {
        inner_.relay_pads(slot, first, std::move(pads));
    }
    void tick_hash(std::uint32_t tick, std::uint64_t hash) override {
        hashes_[tick] = hash;
        inner_.tick_hash(tick, hash);
    }

private:
    client::drive::NetSink& inner_;
    std::map<std::uint32_t, std::uint64_t>& hashes_;
};

// A network session as the network thread runs it after its bind, and how it ended.
struct Session {
    std::shared_ptr<net::Endpoint> endpoint;
    std::optional<util::Result<void>> result;  // the lobby session's own
    bool done = false;                         // the whole run, its close included
};

// One player: what the program keeps for online play, and what the test saw of it.
struct Player {
    std::string name;
    std::uint8_t racer = 0;
    Lobby lobby;
    client::learned::Brains brains;
    client::drive::RaceSession session;
    client::drive::TickState tick;
    client::maps::TrackCatalogue catalogue;  // empty: the ring is no catalogue track
    std::vector<std::shared_ptr<Session>> sessions;  // one a start, the latest last
    std::vector<std::string> clipboard;              // what the program copied
    std::chrono::nanoseconds fixed{0};  // the fixed step's accumulator
    double speed = 1.0;                 // the game clock's relative speed
    std::map<std::uint32_t, std::uint64_t> hashes;     // the tick hashes sent
    std::map<std::uint32_t, std::uint64_t> confirmed;  // the hash of each confirmed state seen
    std::vector<std::string> left;  // slots that left the race, as told
    bool raced = false, closed = false;
    std::uint32_t closed_at = 0;  // the confirmed tick when the race closed
    std::size_t finishers = 0;    // karts that had finished then
    std::uint32_t rollbacks = 0, rollback_ticks = 0;
    std::string fault;
    std::vector<std::string> said;  // what the player was shown: toasts, warnings
};

class Lobbies {
public:
    explicit Lobbies(std::uint64_t seed) : n_(seed, netsim::faults_of_seed(seed)), start_(n_.now()) {}

    netsim::Network& net() { return n_; }
    float now() const { return std::chrono::duration<float>(n_.now() - start_).count(); }

    std::unique_ptr<Player> player(std::string name, std::uint8_t racer) {
        auto p = std::make_unique<Player>();
        p->name = std::move(name);
        p->racer = racer;
        return p;
    }

    // A console command, as the player types it.
    void command(Player& p, c::Action action) {
        client::lobby::commands::Env env;
        env.nickname = p.name;
        env.racer = p.racer;
        env.current_track = TRACK;
        env.now = now();
        env.catalogue = &p.catalogue;
        env.brains = &p.brains;
        // The network thread's start with the bind on the simulated network: the rest of its run
        // is the program's own, on this thread.
        env.start = [this, &p](std::optional<net::PeerAddr> target, bool watching, std::uint8_t character,
                               std::string_view nickname) -> util::Result<net::NetHandle> {
            net::Endpoint::Options o;
            o.alpns = {net::LOBBY_ALPN, net::MESH_ALPN};
            o.packets = n_.port();
            o.lookup = [book = book_](net::PeerId id) -> asio::awaitable<util::Result<asio::ip::udp::endpoint>> {
                const auto it = book->where.find(id);
                if (it == book->where.end()) co_return util::fail("nobody knows {}", id.text());
                co_return it->second;
            };
            auto bound = net::Endpoint::bind(n_.io(), o);
            if (!bound) return util::fail("{}", bound.error());
            auto session = std::make_shared<Session>();
            session->endpoint = *bound;
            book_->where[session->endpoint->id()] = session->endpoint->local();
            p.sessions.push_back(session);
            auto [event_tx, event_rx] = net::make_queue<net::NetEvent>();
            auto [command_tx, command_rx] = net::make_queue<net::NetCommand>();
            auto [stop_tx, stop_rx] = net::make_stop();
            net::StartParams params;
            params.role.target = std::move(target);
            params.watching = params.role.host() ? false : watching;
            params.character = character;
            params.nickname = net::names::clean_nickname(nickname);
            params.commands = std::move(command_rx);
            params.events = std::move(event_tx);
            params.stop = std::move(stop_rx);
            std::weak_ptr<Session> weak = session;
            params.options.session = [weak](net::session::SessionArgs a) -> asio::awaitable<util::Result<void>> {
                auto r = co_await net::session::run(std::move(a));
                if (auto s = weak.lock()) s->result = r;
                co_return r;
            };
            asio::co_spawn(n_.io(), net::run_session(session->endpoint, std::move(params)), [weak](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
                if (auto s = weak.lock()) s->done = true;
            });
            return net::NetHandle(std::move(stop_tx), std::move(command_tx), std::move(event_rx), std::thread{});
        };
        client::lobby::Outcome out;
        client::lobby::commands::run_action(p.lobby, action, env, out);
        note(p, out);
    }

    void note(Player& p, const client::lobby::Outcome& out) const {
        for (const auto& t : out.toasts) p.said.push_back(fmt::format("{:.1f} s: {}", now(), t.text));
        for (const auto& l : out.lines)
            if (l.level != client::lobby::ReportLine::Level::Debug) p.said.push_back(fmt::format("{:.1f} s: {}", now(), l.text));
        p.clipboard.insert(p.clipboard.end(), out.clipboard.begin(), out.clipboard.end());
    }

    // One frame of the game for every player, after FRAME of the network: the fixed steps the
    // clock has room for, then the lobby's systems in the order the lobby plugin chains them.
    void frame(const std::vector<Player*>& players) {
        n_.run_for(FRAME);
        for (Player* p : players) {
            p->fixed += std::chrono::duration_cast<std::chrono::nanoseconds>(FRAME * p->speed);
            while (p->fixed >= STEP) {
                p->fixed -= STEP;
                tick(*p);
            }
            Lobby& l = p->lobby;
            client::lobby::step_countdown(l, now(), p->catalogue);
            client::lobby::EventEnv env;
            env.has_map = [](std::uint32_t, std::uint64_t) { return true; };
            env.now = n_.now() - start_;
            env.catalogue = &p->catalogue;
            const client::lobby::Outcome out = client::lobby::handle_events(l, env);
            note(*p, out);
            for (const auto& line : out.lines)
                if (line.level == client::lobby::ReportLine::Level::Error && p->fault.empty()) p->fault = p->name + ": " + line.text;
            // The racers' bodies come from the disc in the program; here the race's own set-ups serve.
            if (l.race && !l.race->loaded && TRACK == l.race->track) {
                l.race->loaded = true;
                if (l.net) l.net->loaded();
            }
            if (l.race && l.race->running) p->raced = true;
            if (l.race && p->session.rollback) {
                p->rollbacks = l.race->rollbacks;
                p->rollback_ticks = l.race->rollback_ticks;
                for (const auto& m : l.race->mismatches)
                    if (p->fault.empty())
                        p->fault = fmt::format("{} found {} with slot {} at tick {}", p->name,
                                               m.kind == client::lobby::Mismatch::Kind::HashesDiffer ? "other hashes" : "a pad missing",
                                               m.slot, m.tick);
                const auto& rb = *p->session.rollback;
                const std::uint32_t confirmed = rb.confirmed_frame();
                (void)client::lobby::progress::track(l, rb.race(), confirmed, now(), {});
                if (p->raced && !l.race && !p->closed) {
                    p->closed = true;
                    p->closed_at = confirmed;
                    p->finishers = rb.race().records.finish_frames.size();
                }
            }
            const client::lobby::Pace pace = client::lobby::pace(l, std::nullopt);
            p->speed = static_cast<double>(pace.speed);
        }
    }

private:
    // The drive tick as the drive plugin runs it, with the brain stages the learned plugin adds.
    void tick(Player& p) {
        Lobby& l = p.lobby;
        client::drive::TickWorld w{p.session, ring()};
        w.level_track = TRACK;
        w.lobby_race = l.race ? &*l.race : nullptr;
        std::optional<client::drive::HandleSink> sink;
        std::optional<Recording> recording;
        if (l.net) w.net = &recording.emplace(sink.emplace(*l.net), p.hashes);
        w.hooks.brains_setup = [&](const race::Race& r, std::span<const std::uint32_t> slots) {
            return client::learned::setup_stage(p.brains, ring(), TRACK, r, slots);
        };
        w.hooks.bot_stage = [&](const client::drive::RaceRollback& rb, std::uint32_t) {
            return client::learned::bot_stage(p.brains, ring(), TRACK, rb);
        };
        std::vector<client::toast::Toast> toasts;
        w.toasts = &toasts;
        client::drive::run_tick(p.tick, w);
        for (const auto& t : toasts)
            if (t.text.ends_with("left the race")) p.left.push_back(t.text);
        // The state at the rollback's base frame is final: every pad before it is known.
        if (w.lobby_race && p.session.rollback && w.lobby_race->running && !p.confirmed.contains(p.session.rollback->base_frame())) {
            const auto& rb = *p.session.rollback;
            p.confirmed.emplace(rb.base_frame(), race::state_hash(rb.snapshots().empty() ? rb.race() : rb.snapshots().front()));
        }
    }

    netsim::Network n_;
    netsim::Clock::time_point start_;
    std::shared_ptr<net_test::session::Book> book_ = std::make_shared<net_test::session::Book>();
};

// Log lines of any logger that hold one of the markers, while it lives.
class Marked {
public:
    explicit Marked(std::vector<std::string> markers) : markers_(std::move(markers)) {
        util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)}, [](std::string_view) { return spdlog::level::info; });
    }
    ~Marked() {
        util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)}, [](std::string_view) { return spdlog::level::info; });
    }
    Marked(const Marked&) = delete;
    Marked& operator=(const Marked&) = delete;
    std::string take() {
        std::istringstream in(lines_.str());
        lines_.str({});
        for (std::string line; std::getline(in, line);)
            for (const auto& m : markers_)
                if (line.find(m) != std::string::npos) return line;
        return {};
    }

private:
    std::vector<std::string> markers_;
    std::ostringstream lines_;
};

struct Outcome {
    std::string fault;
    std::uint64_t trace = 0;
    std::map<std::uint32_t, std::uint64_t> hashes;  // the host's
    std::uint32_t ticks = 0;                        // the host's confirmed tick at the end
    std::size_t finishers = 0;                      // the host's finished karts then
    std::uint32_t rollbacks = 0, rollback_ticks = 0;  // over the three racers
    std::size_t compared = 0;                       // confirmed states compared
    std::chrono::milliseconds stall{0};             // the longest a racer's game stood still in the race
    std::size_t deaf_joins = 0;                     // of the deaf dialer, when there is one
};

// With `deaf`, a member whose endpoint grants the host no stream joins the host once the race runs
// and dials again at every close.
Outcome online_race(std::uint64_t seed, bool deaf = false) {
    Lobbies s(seed);
    auto host = s.player("Host", 0);
    auto a = s.player("A", 1);
    auto b = s.player("B", 2);
    auto w = s.player("Watcher", 0);
    const std::vector<Player*> all{host.get(), a.get(), b.get(), w.get()};
    const auto frames_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
        for (auto end = s.net().now() + limit; s.net().now() < end;) {
            if (done()) return true;
            s.frame(all);
        }
        return done();
    };

    s.command(*host, c::CreateLobby{});
    s.command(*host, c::Bots{7, c::BOTS_MEDIUM, c::BotKind::Brain});
    for (Player* p : {host.get(), a.get(), b.get()}) s.command(*p, c::Autopilot{c::SWITCH_ON});
    const auto joined = [](const Player& p) { return p.lobby.net && p.lobby.has_roster; };
    if (!frames_until([&] { return joined(*host) && !host->clipboard.empty(); }, 30s)) return {"the host has no lobby"};
    // The guests type the join command the host's program copied.
    const std::string typed = host->clipboard.back();
    const auto at = net::PeerAddr::parse(std::string_view(typed).substr(typed.find(' ', typed.find(' ') + 1) + 1));
    if (!at) return {"the host copied no address: " + typed};
    // A join whose handshake found no answer in its limit (a bad link) fails and is tried again, as a player would.
    for (Player* p : {a.get(), b.get(), w.get()}) {
        for (int attempt = 0; attempt < 3 && !joined(*p); ++attempt) {
            s.command(*p, p == w.get() ? c::Action{c::WatchLobby{*at}} : c::Action{c::JoinLobby{*at}});
            if (!frames_until([&] { return !p->lobby.net || joined(*p); }, 60s))
                return {fmt::format("{}'s join neither went through nor failed in 60 s: {}", p->name, fmt::join(p->said, "; "))};
        }
        if (!joined(*p)) return {fmt::format("{} could not join: {}", p->name, fmt::join(p->said, "; "))};
    }
    if (!frames_until([&] { return host->lobby.roster.size() == 3 && host->lobby.watchers.size() == 1; }, 30s))
        return {"the host's roster never listed everybody"};
    s.command(*host, c::StartRace{});
    std::optional<net_test::sim::Attacker> dialer;
    if (deaf) {
        dialer.emplace();
        dialer->raw = net_test::sim::raw_endpoint(s.net(), "Deaf", 0);
    }
    // How long each racer's game has stood still, from its race's first frame to its close.
    std::map<const Player*, std::pair<std::uint32_t, netsim::Clock::time_point>> moved;
    std::chrono::nanoseconds stall{0};

    Marked gaps({"missing from", "lost pads of"});
    const bool ended = frames_until([&] {
        if (dialer && host->raced) {
            // Once the race runs: a member that said Hello before its start would be one of its racers.
            if (!dialer->raw->lobby && !dialer->dial) net_test::sim::dial_attacker(s.net(), *dialer, host->sessions.back()->endpoint);
            net_test::sim::step_attacker(s.net(), *dialer, host->sessions.back()->endpoint);
        }
        for (Player* p : {host.get(), a.get(), b.get()}) {
            if (!p->raced || p->closed || !p->session.rollback) continue;
            const std::uint32_t frame = p->session.rollback->frame();
            const auto [it, fresh] = moved.try_emplace(p, frame, s.net().now());
            if (fresh || it->second.first != frame) it->second = {frame, s.net().now()};
            else stall = std::max(stall, std::chrono::nanoseconds(s.net().now() - it->second.second));
        }
        bool closed = true;
        for (Player* p : all) {
            if (!p->fault.empty() || !p->lobby.net) return true;
            closed = closed && p->closed;
        }
        return closed;
    }, 600s);
    Outcome out;
    out.stall = std::chrono::duration_cast<std::chrono::milliseconds>(stall);
    if (dialer) out.deaf_joins = dialer->joins;
    for (Player* p : all) {
        if (!p->fault.empty()) return {p->fault};
        if (!p->lobby.net) return {p->name + " lost its lobby"};
    }
    if (!ended) {
        std::string who;
        for (Player* p : all)
            if (!p->closed)
                who += fmt::format(" {} (race {}, frame {}, confirmed {})", p->name, p->raced ? "running" : "never ran",
                                   p->session.rollback ? p->session.rollback->frame() : 0,
                                   p->session.rollback ? p->session.rollback->confirmed_frame() : 0);
        return {"the race never ended for" + who};
    }
    if (const std::string gap = gaps.take(); !gap.empty()) return {"an honest sender left a gap: " + gap};
    for (Player* p : all)
        if (!p->left.empty()) return {fmt::format("{} saw a racer leave: {}", p->name, p->left.front())};

    // Every hash sent and every confirmed state, tick by tick, against the first peer that had it.
    for (const auto member : {&Player::hashes, &Player::confirmed}) {
        std::map<std::uint32_t, std::pair<std::uint64_t, const Player*>> first;
        for (const Player* p : all) {
            for (const auto& [tick, hash] : p->*member) {
                const auto [it, fresh] = first.try_emplace(tick, hash, p);
                if (!fresh && it->second.first != hash)
                    return {fmt::format("{} and {} differ at tick {}{}", it->second.second->name, p->name, tick,
                                        member == &Player::hashes ? " (tick hashes)" : "")};
                out.compared += fresh ? 0 : 1;
            }
        }
    }
    // A hash every 30 ticks to the end of the race, on every peer.
    for (const Player* p : all)
        if (p->hashes.size() < p->closed_at / race::rollback::ONLINE_HASH_INTERVAL)
            return {fmt::format("{} sent {} hashes in {} ticks", p->name, p->hashes.size(), p->closed_at)};

    for (Player* p : all) s.command(*p, c::CloseLobby{});
    const bool stopped = frames_until([&] {
        return std::all_of(all.begin(), all.end(), [](const Player* p) { return p->sessions.back()->done; });
    }, 60s);
    if (!stopped) return {"a session did not end on its close"};
    for (const Player* p : all) {
        const auto& r = p->sessions.back()->result;
        if (!r || !*r) return {p->name + "'s session ended with: " + (r ? r->error() : std::string("no result"))};
    }
    if (dialer && dialer->raw->lobby) dialer->raw->lobby->close(0, "bye");
    out.trace = s.net().trace();
    out.hashes = host->hashes;
    out.ticks = host->closed_at;
    out.finishers = host->finishers;
    for (const Player* p : {host.get(), a.get(), b.get()}) {
        out.rollbacks += p->rollbacks;
        out.rollback_ticks += p->rollback_ticks;
    }
    return out;
}

// A sample here (a quiet link; seed 66, whose heavy loss fails a guest's first join, which the
// player tries again; seed 141, where the host's Go reached the watcher before the race start it
// belongs to, which nobody waits for a watcher's load to send); the soak runs two hundred seeds in
// shards (BRUMAK_SIM_FIRST, BRUMAK_SIM_SEEDS).
TEST(SimOnlineRace, FourPeersRaceThreeLapsAndAgreeOnEveryConfirmedState) {
    for (const std::uint64_t seed : net_test::sim::seeds(1, {66, 141})) {
        SCOPED_TRACE(netsim::seed_note(seed));
        const Outcome o = online_race(seed);
        EXPECT_EQ(o.fault, "");
        if (!o.fault.empty()) {
            std::fprintf(stderr, "failed: %s\n", netsim::seed_note(seed).c_str());
            continue;
        }
        std::fprintf(stderr, "seed %llu: %u ticks, %zu of 8 karts finished, %zu states compared, %u rollbacks (%u ticks), longest stand-still %lld ms\n",
                     static_cast<unsigned long long>(seed), o.ticks, o.finishers, o.compared, o.rollbacks, o.rollback_ticks,
                     static_cast<long long>(o.stall.count()));
    }
}

// A deaf dialer at the host all race long, joining again at every close: the host closes it as too
// slow each time, and no racer's game stands still for it.
TEST(SimOnlineRace, ADeafDialerAtEveryCloseHoldsUpNoRacer) {
    const Outcome o = online_race(1, true);
    ASSERT_EQ(o.fault, "");
    EXPECT_LE(o.stall.count(), 500) << "a racer's game stood still for " << o.stall.count() << " ms";
    EXPECT_GE(o.deaf_joins, 2u) << "the deaf dialer was never closed and back";
    std::fprintf(stderr, "the deaf dialer joined %zu times; the longest stand-still %lld ms\n", o.deaf_joins,
                 static_cast<long long>(o.stall.count()));
}

// A lobby of three changes host: the host quits and A, first in line, takes over, or the host
// promotes A and stays as her guest. B, and the host that stays, dial A, whose first rosters come
// before she has their Hellos. Nobody is shown leaving and joining again: only a host that quit
// is told as gone, once the wait for those on their way is over.
std::string lobby_changes_host(std::uint64_t seed, bool promote) {
    Lobbies s(seed);
    auto host = s.player("Host", 0);
    auto a = s.player("A", 1);
    auto b = s.player("B", 2);
    const std::vector<Player*> all{host.get(), a.get(), b.get()};
    const auto frames_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
        for (auto end = s.net().now() + limit; s.net().now() < end;) {
            if (done()) return true;
            s.frame(all);
        }
        return done();
    };
    const auto joined = [](const Player& p) { return p.lobby.net && p.lobby.has_roster; };
    s.command(*host, c::CreateLobby{});
    if (!frames_until([&] { return joined(*host) && !host->clipboard.empty(); }, 30s)) return "the host has no lobby";
    const std::string typed = host->clipboard.back();
    const auto at = net::PeerAddr::parse(std::string_view(typed).substr(typed.find(' ', typed.find(' ') + 1) + 1));
    if (!at) return "the host copied no address: " + typed;
    for (Player* p : {a.get(), b.get()}) {
        for (int attempt = 0; attempt < 3 && !joined(*p); ++attempt) {
            s.command(*p, c::JoinLobby{*at});
            if (!frames_until([&] { return !p->lobby.net || joined(*p); }, 60s)) return p->name + "'s join neither went through nor failed";
        }
        if (!frames_until([&] { return p->lobby.roster.size() == 1 + static_cast<std::size_t>(p == b.get() ? 2 : 1); }, 30s))
            return p->name + " was not listed: " + fmt::format("{}", fmt::join(p->said, "; "));
    }
    if (!frames_until([&] { return host->lobby.roster.size() == 3 && a->lobby.roster.size() == 3; }, 30s)) return "not everyone is listed";
    for (Player* p : all) p->said.clear();
    if (promote) s.command(*host, c::Promote{"A"});
    else s.command(*host, c::CloseLobby{});
    const std::vector<Player*> stay = promote ? all : std::vector<Player*>{a.get(), b.get()};
    const auto regrouped = [&] {
        if (!a->lobby.host()) return false;
        for (Player* p : stay)
            if (p->lobby.roster.size() != stay.size() || p->lobby.regroup) return false;
        return true;
    };
    if (!frames_until(regrouped, 60s)) {
        std::string d;
        for (Player* p : stay) d += fmt::format(" | {}: {} listed: {}", p->name, p->lobby.roster.size(), fmt::join(p->said, "; "));
        return "the lobby did not regroup around A" + d;
    }
    frames_until([] { return false; }, client::lobby::REGROUP_WAIT + 2s);
    for (Player* p : stay) {
        bool told_gone = false;
        for (const std::string& t : p->said) {
            const bool left = t.ends_with(" left"), gone = t.ends_with(": Host left");
            told_gone |= gone;
            if ((left && (promote || !gone)) || t.find(" joined as ") != std::string::npos)
                return fmt::format("{} was told: {} (all it was told: {})", p->name, t, fmt::join(p->said, "; "));
        }
        if (!promote && !told_gone) return p->name + " was never told that the host left: " + fmt::format("{}", fmt::join(p->said, "; "));
    }
    for (Player* p : stay) s.command(*p, c::CloseLobby{});
    frames_until([&] { return std::all_of(stay.begin(), stay.end(), [](const Player* p) { return p->sessions.back()->done; }); }, 60s);
    return "";
}

TEST(SimOnlineLobby, AtAChangeOfHostNobodyIsShownLeavingAndJoiningAgain) {
    for (const std::uint64_t seed : net_test::sim::seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(lobby_changes_host(seed, false), "") << "the host quit";
        EXPECT_EQ(lobby_changes_host(seed, true), "") << "the host promoted A";
    }
}

// The whole run, brains and network, replays exactly from its seed.
TEST(SimOnlineRace, TheSameSeedRacesTheSameRace) {
    const std::uint64_t seed = 3;
    const Outcome first = online_race(seed);
    ASSERT_EQ(first.fault, "");
    const Outcome again = online_race(seed);
    ASSERT_EQ(again.fault, "");
    EXPECT_EQ(again.trace, first.trace) << "the same seed ran differently";
    EXPECT_EQ(again.hashes, first.hashes);
    EXPECT_FALSE(first.hashes.empty());
}

}  // namespace
