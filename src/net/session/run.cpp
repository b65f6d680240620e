#include "net/session/run.hpp"

#include <algorithm>
#include <deque>
#include <random>
#include <set>

#include <fmt/format.h>
#include <sodium.h>

#include "net/conn.hpp"
#include "net/names.hpp"
#include "net/protocols.hpp"
#include "net/session/lobby.hpp"
#include "net/realm.hpp"
#include "util/log.hpp"

namespace net::session {

using Clock = net::Clock;

MeshLink MeshLink::make(std::shared_ptr<Connection> conn, std::uint32_t race, std::size_t local_bots,
                        std::size_t remote_bots, Clock::time_point now) {
    MeshLink l;
    l.conn = std::move(conn);
    l.race = race;
    l.bots_sent.resize(local_bots);
    l.bots_received.resize(remote_bots);
    l.heard = now;
    return l;
}

std::optional<std::size_t> RaceRecord::slot_of(const PeerId& id) const {
    const auto it = std::find(members.begin(), members.end(), id);
    if (it == members.end()) return std::nullopt;
    return static_cast<std::size_t>(it - members.begin());
}

namespace {

// Bot slot counts of a link: the bots' driver (slot 0) sends them, everybody else receives them.
std::pair<std::size_t, std::size_t> bot_counts(const RaceRecord& race, const PeerId& own, const PeerId& peer) {
    if (race.members.empty()) return {0, 0};
    if (race.members[0] == own) return {race.brain_bots, 0};
    if (race.members[0] == peer) return {0, race.brain_bots};
    return {0, 0};
}

}  // namespace

Admission accept_mesh_link(const RaceRecord& race, std::map<PeerId, MeshLink>& links, std::uint32_t race_id,
                           const PeerId& own, const std::shared_ptr<Connection>& pending, Clock::time_point now) {
    if (pending->alpn() != MESH_ALPN) return Admission::KeepPending;
    const PeerId& peer = pending->remote_id();
    if (!race.slot_of(peer)) return Admission::KeepPending;
    if (links.contains(peer)) return Admission::Done;
    const auto [local, remote] = bot_counts(race, own, peer);
    links.emplace(peer, MeshLink::make(pending, race_id, local, remote, now));
    return Admission::Done;
}

namespace {

using wire::SessionMessage;
using Input = std::pair<PeerId, conn::PeerInput<SessionMessage>>;
using TrackKey = std::pair<std::uint32_t, std::uint64_t>;

constexpr std::size_t MAX_TRACK_ANSWERS = 3;
constexpr std::size_t MAX_HELD = 64;
constexpr auto PAD_TICK = std::chrono::milliseconds(33);
constexpr auto PING_TICK = std::chrono::seconds(2);
constexpr auto LISTING_TICK = std::chrono::seconds(1);

std::string removed_text(std::chrono::seconds silence) {
    return fmt::format("the host removed you: nothing came from you for {} seconds. You can join the lobby again, but not this race",
                       silence.count());
}

std::string too_slow_text(std::chrono::milliseconds deadline) {
    return fmt::format("the host dropped you: this computer took none of its messages for {:g} seconds. You can join the lobby again",
                       static_cast<double>(deadline.count()) / 1000.0);
}

struct HelloState {
    std::uint32_t seq = 0;
    std::uint8_t character = 0;
};

struct RosterEntry {
    std::shared_ptr<Connection> conn;
    std::uint32_t name_seq = 0;
    std::string nickname;
    PeerId id;
    std::optional<HelloState> hello;
    bool watching = false;
    bool unreachable = false;
    Clock::time_point joined{};
    // Hellos and Renames beyond the bucket wait here, the latest of each kind, for the next token.
    NameBucket names{Clock::time_point{}};
    bool name_paid = false;
    std::optional<SessionMessage> deferred_hello, deferred_rename;
};

struct PendingStart {
    RaceChoice race;
};

struct HostState {
    std::vector<RosterEntry> roster;
    std::uint32_t bot_settings = 0;
    std::uint8_t lobby_flag = 0;
    std::set<PeerId> left_players;
    std::vector<std::uint8_t> race_list;
    std::optional<PendingStart> pending_start;
    bool race_running = false;
    std::set<PeerId> loaded_ids;
    std::map<std::uint64_t, SlotRelay> relays;
    std::map<PeerId, ChatBucket> chat_buckets;
    std::set<std::tuple<PeerId, std::uint32_t, std::uint64_t>> track_answers;
    std::optional<wire::RosterListing> listing;
    std::optional<realm::ListingHandle> listing_task;
    std::optional<std::pair<PeerId, Clock::time_point>> pending_handover;
    bool roster_dirty = false;      // sent once at the end of the pass, carrying the latest state
    Clock::time_point race_started;  // the start or restart the race waits on
    std::set<PeerId> waived;         // watchers the start no longer waits for
};

struct RaceStartData {
    std::vector<std::uint8_t> characters;
    std::vector<PeerId> members;
    std::uint64_t player = 0;
    std::uint64_t brain_bots = 0;
};

std::string name_or_key(const std::string& nickname, const PeerId& id) {
    return nickname.empty() ? ShortKey::of(id).text() : nickname;
}

// A sleep that any source can cut short: queue pushes (from this thread or the game's) post a
// cancel of the timer.
struct Wake {
    std::shared_ptr<Timer> timer;
    std::shared_ptr<detail::Waker> waker;
    explicit Wake(const asio::any_io_executor& ex)
        : timer(std::make_shared<Timer>(ex)), waker(std::make_shared<detail::Waker>()) {
        waker->executor = ex;
        waker->timer = timer;
    }
    template <class T>
    void hook(const QueueReceiver<T>& rx) const {
        auto* state = rx.state();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->wake = [w = waker] { w->wake(); };
    }
    template <class T>
    void unhook(const QueueReceiver<T>& rx) const {
        auto* state = rx.state();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->wake = nullptr;
    }
    asio::awaitable<void> sleep_until(Clock::time_point t) const {
        timer->expires_at(t);
        asio::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
};

// One send awaited for at most `limit`; a peer that takes longer is closed as too slow when
// `close_slow`.
asio::awaitable<util::Result<void>> send_within(std::shared_ptr<Connection> c, const SessionMessage& m,
                                                std::chrono::milliseconds limit, bool close_slow,
                                                std::optional<std::chrono::milliseconds> acked = std::nullopt) {
    struct State {
        Timer timer;
        std::optional<util::Result<void>> result;
    };
    const auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<State>(State{Timer(ex), std::nullopt});
    st->timer.expires_after(limit);
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Connection> c, std::vector<std::uint8_t> bytes, std::shared_ptr<State> st,
           std::optional<std::chrono::milliseconds> acked) -> asio::awaitable<void> {
            // Two awaits in one conditional expression are miscompiled by g++ 12.
            if (acked) st->result = co_await c->send_and_wait(std::move(bytes), *acked);
            else st->result = co_await c->send(std::move(bytes));
            st->timer.cancel();
        }(c, wire::encode(m), st, acked),
        asio::detached);
    if (!st->result) {
        asio::error_code ec;
        co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (st->result) co_return std::move(*st->result);
    if (close_slow) c->close(conn::CLOSE_TOO_SLOW, "too slow");
    co_return util::fail("the peer took no message for {} s", limit.count() / 1000);
}

class Session {
public:
    Session(SessionArgs args, asio::any_io_executor ex)
        : a_(std::move(args)), ex_(ex), wake_(ex), timing_(a_.endpoint->options().timing), rng_(randombytes_random()) {
        own_ = a_.endpoint->id();
    }

    asio::awaitable<util::Result<void>> run();

private:
    // ---- plumbing ----
    void emit(NetEvent::Variant v) { a_.events.send(NetEvent{std::move(v)}); }
    bool is_host() const { return host_.has_value(); }
    Clock::time_point now() const { return Clock::now(); }
    void end(util::Result<void> r) {
        if (!end_) end_ = std::move(r);
    }
    bool stop_fired() {
        if (a_.stop.try_take()) return true;
        return a_.stop.closed();
    }
    void spawn_reader(const std::shared_ptr<Connection>& c) {
        conn::spawn_peer<wire::Codec>(c, c->remote_id(), inputs_tx_);
    }
    // A message to a guest: a guest too slow to take it is closed.
    asio::awaitable<util::Result<void>> to_guest(const std::shared_ptr<Connection>& c, const SessionMessage& m) {
        co_return co_await send_within(c, m, timing_.send_deadline, true);
    }
    asio::awaitable<util::Result<void>> to_host(const SessionMessage& m) {
        if (!host_link_) co_return util::fail("no host");
        co_return co_await send_within(host_link_, m, timing_.send_deadline, false);
    }

    // ---- loop ----
    asio::awaitable<bool> branch(int b);
    asio::awaitable<void> end_of_pass();

    // ---- roster ----
    asio::awaitable<void> broadcast_roster();
    using Filter = std::function<bool(const RosterEntry&)>;
    asio::awaitable<void> broadcast(const SessionMessage& m, const Filter* to = nullptr);
    asio::awaitable<void> guest_joined(std::shared_ptr<Connection> c);
    asio::awaitable<void> send_hello_and_flag();
    RosterEntry* entry(const PeerId& id) {
        for (auto& e : host_->roster)
            if (e.id == id) return &e;
        return nullptr;
    }

    // ---- handlers ----
    asio::awaitable<void> on_command(NetCommand c);
    asio::awaitable<void> on_input(Input in);
    asio::awaitable<void> on_message(const PeerId& from, SessionMessage m);
    asio::awaitable<void> on_closed(const PeerId& peer, const conn::Closed& closed);
    bool name_gate(const PeerId& from, SessionMessage& m);
    asio::awaitable<void> host_limits();
    asio::awaitable<void> start_pending_race();
    asio::awaitable<void> racer_left(const PeerId& peer);
    asio::awaitable<void> take_over();
    void dial_host(const PeerId& candidate);
    void refresh_listing();
    void start_listing(const wire::RosterListing& listing, bool claim);
    void make_mesh(const std::vector<std::uint8_t>& flags, bool dial);
    void send_pads(MeshLink& link);
    asio::awaitable<void> pad_tick();
    std::vector<std::shared_ptr<Connection>> peer_connections() const;
    void ping_sweep();
    void lend_for_tracks();
    void on_pads(const PeerId& from, const wire::Pads& p);
    void on_bot_pads(const PeerId& from, const wire::BotPads& p);
    std::uint32_t furthest_played() const;
    void unplaced_run(const PeerId& from, MeshLink& l, const Gap& gap, const std::string& what);

    SessionArgs a_;
    asio::any_io_executor ex_;
    Wake wake_;
    Timing timing_;
    std::mt19937 rng_;
    PeerId own_ = PeerId::trusted({});
    PeerId host_id_ = PeerId::trusted({});
    std::uint32_t join_seq_ = 0;
    std::optional<util::Result<void>> end_;

    QueueSender<Input> inputs_tx_;
    QueueReceiver<Input> inputs_;
    QueueSender<std::shared_ptr<Connection>> mesh_dialed_tx_;
    QueueReceiver<std::shared_ptr<Connection>> mesh_dialed_;
    QueueSender<std::tuple<PeerId, std::uint32_t, std::uint64_t>> track_done_tx_;
    QueueReceiver<std::tuple<PeerId, std::uint32_t, std::uint64_t>> track_done_;
    QueueSender<std::pair<PeerId, std::shared_ptr<Connection>>> dial_results_tx_;
    QueueReceiver<std::pair<PeerId, std::shared_ptr<Connection>>> dial_results_;
    QueueSender<std::shared_ptr<Connection>> accepted_tx_;
    QueueReceiver<std::shared_ptr<Connection>> accepted_;

    std::optional<HostState> host_;
    // guest
    std::shared_ptr<Connection> host_link_;
    std::vector<PeerId> roster_ids_;
    std::map<PeerId, std::string> roster_names_;
    std::optional<wire::RosterListing> roster_listing_;
    std::deque<std::pair<PeerId, SessionMessage>> held_;
    bool handover_seen_ = false;
    bool finding_host_ = false;
    std::optional<PeerId> dialing_;
    std::optional<std::string> lost_host_notice_;  // held while the host whose link broke is dialled again
    std::set<PeerId> unreachable_hosts_;
    std::set<TrackKey> track_requests_;
    // both
    std::map<TrackKey, std::shared_ptr<const std::vector<std::uint8_t>>> track_cache_;
    std::vector<std::shared_ptr<Connection>> pending_conns_;
    std::uint32_t race_id_ = 0;
    std::optional<RaceRecord> race_;
    std::optional<RaceStartData> last_start_;
    std::map<PeerId, MeshLink> links_;
    std::vector<std::uint8_t> mesh_flags_;  // the member flags of the race start, for dialling a lost link again
    std::set<std::uint64_t> stray_conns_;   // mesh connections no link uses any more: their end is no departure
    std::set<PeerId> gone_racers_;
    bool in_race_ = false, loaded_ = false, loaded_reported_ = false, mesh_running_ = false;
    std::uint32_t own_ticks_ = 0;  // this peer's own pads queued in the running race
    std::map<PeerId, Span> peer_stats_;
    Clock::time_point next_pad_, next_ping_, next_listing_;
};

// ---------------------------------------------------------------------------------------------

asio::awaitable<util::Result<void>> Session::run() {
    std::tie(inputs_tx_, inputs_) = make_queue<Input>();
    std::tie(mesh_dialed_tx_, mesh_dialed_) = make_queue<std::shared_ptr<Connection>>();
    std::tie(track_done_tx_, track_done_) = make_queue<std::tuple<PeerId, std::uint32_t, std::uint64_t>>();
    std::tie(dial_results_tx_, dial_results_) = make_queue<std::pair<PeerId, std::shared_ptr<Connection>>>();
    std::tie(accepted_tx_, accepted_) = make_queue<std::shared_ptr<Connection>>();
    wake_.hook(a_.stop);
    wake_.hook(a_.commands);
    wake_.hook(inputs_);
    wake_.hook(mesh_dialed_);
    wake_.hook(track_done_);
    wake_.hook(dial_results_);
    wake_.hook(accepted_);
    struct Unhook {
        Session* s;
        ~Unhook() {
            s->wake_.waker->clear();
            s->wake_.unhook(s->a_.stop);
            s->wake_.unhook(s->a_.commands);
        }
    } unhook{this};

    if (stop_fired()) co_return util::Result<void>{};
    if (a_.role.host()) {
        emit(NetEvent::Address{local_peer_addr(a_.endpoint->addr())});
        host_.emplace();
        host_id_ = own_;
        co_await broadcast_roster();
    } else {
        // The first connection: the stop signal may cut it short.
        struct Dial {
            std::optional<util::Result<std::shared_ptr<Connection>>> result;
        };
        auto d = std::make_shared<Dial>();
        auto waker = wake_.waker;
        asio::co_spawn(
            ex_,
            [](std::shared_ptr<Endpoint> ep, PeerId id, std::shared_ptr<Dial> d, std::shared_ptr<detail::Waker> w) -> asio::awaitable<void> {
                d->result = co_await ep->connect(id, LOBBY_ALPN);
                w->wake();
            }(a_.endpoint, a_.role.target->id, d, waker),
            asio::detached);
        while (!d->result) {
            if (stop_fired()) co_return util::Result<void>{};
            co_await wake_.sleep_until(Clock::time_point::max());
        }
        if (!*d->result) co_return std::unexpected(d->result->error());
        host_link_ = **d->result;
        host_id_ = a_.role.target->id;
        emit(NetEvent::JoinedLobby{host_id_});
        const SessionMessage hello = wire::Hello{a_.character, 0, a_.sim_version, a_.nickname, a_.watching};
        if (auto r = co_await to_host(hello); !r) co_return r;
        const SessionMessage flag = wire::GuestFlag{a_.endpoint->behind_nat()};
        if (auto r = co_await to_host(flag); !r) co_return r;
        join_seq_ = 1;
        spawn_reader(host_link_);
    }

    // Incoming connections arrive on a queue of their own, so that the loop polls them like the rest.
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<Endpoint> ep, QueueSender<std::shared_ptr<Connection>> out) -> asio::awaitable<void> {
            for (;;) {
                auto c = co_await ep->accept();
                const bool last = !c;
                if (!out.send(std::move(c)) || last) co_return;
            }
        }(a_.endpoint, accepted_tx_),
        asio::detached);
    accepted_tx_.reset();

    next_pad_ = next_ping_ = next_listing_ = now();
    constexpr int BRANCHES = 11;
    while (!end_) {
        const std::uint32_t r = static_cast<std::uint32_t>(rng_());
        const int start = static_cast<int>((std::uint64_t{r} * BRANCHES) >> 32);
        bool handled = false;
        for (int k = 0; k < BRANCHES && !handled; ++k) handled = co_await branch((start + k) % BRANCHES);
        if (!handled) {
            Clock::time_point until = std::min(next_pad_, next_ping_);
            if (host_ && host_->listing_task) until = std::min(until, next_listing_);
            if (host_ && host_->pending_handover) until = std::min(until, host_->pending_handover->second);
            co_await wake_.sleep_until(until);
        }
    }
    co_return std::move(*end_);
}

// Polls one source; true when it had something (and it was handled, end-of-pass checks included).
asio::awaitable<bool> Session::branch(int b) {
    switch (b) {
    case 0:
        if (!stop_fired()) co_return false;
        if (host_)
            for (auto& e : host_->roster) e.conn->close(0, "bye");
        if (host_link_) host_link_->close(0, "bye");
        for (auto& [_, l] : links_) l.conn->close(0, "bye");
        end(util::Result<void>{});
        co_return true;
    case 1: {
        auto c = accepted_.try_take();
        if (!c) co_return false;
        if (!*c) {
            end(util::Result<void>{});
            co_return true;
        }
        if ((*c)->alpn() == MESH_ALPN || !host_) {
            spawn_reader(*c);
            pending_conns_.push_back(std::move(*c));
            co_return true;  // kept pending: no end-of-pass checks
        }
        co_await guest_joined(std::move(*c));
        break;
    }
    case 2:
        if (!host_ || !host_->pending_handover || now() < host_->pending_handover->second) co_return false;
        host_->pending_handover.reset();
        emit(NetEvent::Notice{"The player did not accept the promotion: you are still the host"});
        break;
    case 3: {
        auto item = track_done_.try_take();
        if (!item) co_return false;
        if (host_) host_->track_answers.erase(*item);
        break;
    }
    case 4:
        if (!host_ || !host_->listing_task || now() < next_listing_) co_return false;
        next_listing_ = now() + LISTING_TICK;
        refresh_listing();
        break;
    case 5: {
        auto item = dial_results_.try_take();
        if (!item) co_return false;
        if (!dialing_ || item->first != *dialing_) break;
        dialing_.reset();
        // The host whose link broke was gone after all: now the player hears of it.
        std::optional<std::string> lost = std::exchange(lost_host_notice_, std::nullopt);
        if (item->second) {
            host_id_ = item->first;
            host_link_ = item->second;
            spawn_reader(host_link_);
            emit(NetEvent::JoinedLobby{host_id_});
            const SessionMessage hello = wire::Hello{a_.character, join_seq_, a_.sim_version, a_.nickname, a_.watching};
            (void)co_await to_host(hello);
            const SessionMessage flag = wire::GuestFlag{a_.endpoint->behind_nat()};
            (void)co_await to_host(flag);
            ++join_seq_;
        } else {
            if (lost) emit(NetEvent::Notice{std::move(*lost)});
            unreachable_hosts_.insert(item->first);
            finding_host_ = true;
        }
        break;
    }
    case 6: {
        auto c = mesh_dialed_.try_take();
        if (!c) co_return false;
        spawn_reader(*c);
        pending_conns_.push_back(std::move(*c));
        break;
    }
    case 7: {
        auto c = a_.commands.try_take();
        if (!c) co_return false;
        co_await on_command(std::move(*c));
        break;
    }
    case 8: {
        auto in = inputs_.try_take();
        if (!in) co_return false;
        co_await on_input(std::move(*in));
        break;
    }
    case 9:
        if (now() < next_ping_) co_return false;
        next_ping_ = now() + PING_TICK;
        ping_sweep();
        break;
    case 10:
        if (now() < next_pad_) co_return false;
        next_pad_ = now() + PAD_TICK;
        co_await pad_tick();
        break;
    default: co_return false;
    }
    if (!end_) co_await end_of_pass();
    co_return true;
}

// The host dial task: tries the candidate until the dial deadline and reports on dial_results.
void Session::dial_host(const PeerId& candidate) {
    dialing_ = candidate;
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<Endpoint> ep, PeerId id, Timing t, QueueSender<std::pair<PeerId, std::shared_ptr<Connection>>> out) -> asio::awaitable<void> {
            const auto deadline = Clock::now() + t.host_dial;
            std::shared_ptr<Connection> got;
            while (Clock::now() < deadline) {
                auto c = co_await ep->connect(id, LOBBY_ALPN);
                if (c) {
                    got = *c;
                    break;
                }
                Timer pause(ep->io(), t.host_dial_pause);
                asio::error_code ec;
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            out.send({id, std::move(got)});
        }(a_.endpoint, candidate, timing_, dial_results_tx_),
        asio::detached);
}

asio::awaitable<void> Session::end_of_pass() {
    if (host_) {
        co_await host_limits();
        if (end_) co_return;
    }
    // 1. A guest without a host picks the next one.
    if (finding_host_ && !host_) {
        finding_host_ = false;
        const auto it = std::find_if(roster_ids_.begin(), roster_ids_.end(), [&](const PeerId& id) { return !unreachable_hosts_.contains(id); });
        if (it == roster_ids_.end()) {
            end(util::fail("the host closed the lobby"));
            co_return;
        }
        if (*it == own_) {
            co_await take_over();
        } else {
            dial_host(*it);
        }
    }
    if (end_) co_return;
    // 2. Relayed pads of leavers whose reports are all in.
    if (host_ && race_) {
        for (auto it = host_->relays.begin(); it != host_->relays.end();) {
            if (!it->second.waiting.empty() && now() - it->second.opened < RELAY_WAIT) {
                ++it;
                continue;
            }
            const std::uint64_t slot = it->first;
            SlotRelay relay = std::move(it->second);
            it = host_->relays.erase(it);
            wire::PadsFromHost m{wire::SlotPads{race_id_, static_cast<std::uint8_t>(slot), relay.tick, relay.pads}};
            const Filter staying = [&](const RosterEntry& e) { return race_->slot_of(e.id) && !gone_racers_.contains(e.id); };
            co_await broadcast(m, &staying);
            emit(NetEvent::RelayedPads{std::move(relay.pads), slot, relay.tick});
        }
    }
    // 3. A pending start once every guest has said Hello.
    if (host_ && host_->pending_start &&
        std::all_of(host_->roster.begin(), host_->roster.end(), [](const RosterEntry& e) { return e.hello.has_value(); }))
        co_await start_pending_race();
    // 4. Pending mesh connections of race members become links.
    if (race_) {
        std::erase_if(pending_conns_, [&](const std::shared_ptr<Connection>& c) {
            // A member dials again only once its own end of the link is gone: the newer connection
            // (identities grow with every connection made) is the one it uses, and it carries the link
            // on with its pad state. An older one still open is left to end by itself.
            const auto it = links_.find(c->remote_id());
            if (c->alpn() == MESH_ALPN && it != links_.end() && it->second.conn->identity() != c->identity()) {
                if (c->identity() < it->second.conn->identity()) {
                    if (!c->close_info()) stray_conns_.insert(c->identity());
                    return true;
                }
                if (!it->second.conn->close_info()) stray_conns_.insert(it->second.conn->identity());
                it->second.conn = c;
                return true;
            }
            return accept_mesh_link(*race_, links_, race_id_, own_, c, now()) == Admission::Done;
        });
    }
    // 5. Report loaded once every other member is linked or gone.
    if (race_ && loaded_ && !loaded_reported_) {
        const bool ready = std::all_of(race_->members.begin(), race_->members.end(), [&](const PeerId& m) {
            return m == own_ || links_.contains(m) || gone_racers_.contains(m);
        });
        if (ready) {
            loaded_reported_ = true;
            if (host_) {
                host_->loaded_ids.insert(own_);
            } else if (host_link_) {
                const SessionMessage loaded = wire::Loaded{};
                if (auto r = co_await to_host(loaded); !r) {
                    end(r);
                    co_return;
                }
            }
        }
    }
    // 6. Go once every member has loaded or left.
    if (host_ && race_ && !mesh_running_) {
        const bool ready = std::all_of(race_->members.begin(), race_->members.end(), [&](const PeerId& m) {
            return host_->loaded_ids.contains(m) || gone_racers_.contains(m) || host_->waived.contains(m);
        });
        if (ready) {
            mesh_running_ = true;
            for (auto& [_, l] : links_) l.heard = now();
            const SessionMessage go = wire::Go{};
            const Filter staying = [&](const RosterEntry& e) { return !gone_racers_.contains(e.id); };
            co_await broadcast(go, &staying);
            emit(NetEvent::Go{});
        }
    }
}

// The host's bounds on every wait: deferred Hellos and Renames once their bucket has a token, a
// connection that says no Hello, members that hold up the start of a race; then the roster, once a
// pass, carrying the latest state.
asio::awaitable<void> Session::host_limits() {
    HostState& h = *host_;
    const auto t = now();
    std::vector<PeerId> deferred;
    for (const auto& e : h.roster)
        if (e.deferred_hello || e.deferred_rename) deferred.push_back(e.id);
    for (const PeerId& id : deferred) {
        for (int kind = 0; kind < 2; ++kind) {
            RosterEntry* e = entry(id);
            if (!e) break;
            auto& waiting = kind == 0 ? e->deferred_hello : e->deferred_rename;
            if (!waiting || !e->names.take(t)) continue;
            SessionMessage m = std::move(*waiting);
            waiting.reset();
            e->name_paid = true;
            co_await on_message(id, std::move(m));
            if (end_ || !host_) co_return;
        }
    }
    auto log = util::log::get("net::session");
    for (auto it = h.roster.begin(); it != h.roster.end();) {
        if (it->hello || t - it->joined < timing_.hello) {
            ++it;
            continue;
        }
        log.info("{} said no Hello: closed", ShortKey::of(it->id).text());
        it->conn->close(0, "no hello");
        it = h.roster.erase(it);
    }
    // A member not linked to this peer by the mesh limit, or not loaded by the load limit, leaves
    // the race, which goes on without it; a watcher is simply no longer waited for.
    if (race_ && !mesh_running_ && t - h.race_started >= timing_.mesh_wait) {
        const bool load_over = t - h.race_started >= timing_.loaded_wait;
        const std::vector<PeerId> members = race_->members;
        for (std::size_t s = 0; s < members.size(); ++s) {
            const PeerId& m = members[s];
            if (m == own_ || race_->slot_of(m) != s || gone_racers_.contains(m) || h.waived.contains(m) || h.loaded_ids.contains(m)) continue;
            if (links_.contains(m) && !load_over) continue;
            log.info("{} is not {} in time: the race starts without it", ShortKey::of(m).text(), load_over ? "loaded" : "linked");
            if (s >= race_->karts) {
                h.waived.insert(m);
                continue;
            }
            co_await racer_left(m);
            if (end_ || !host_ || !race_) co_return;
            links_.erase(m);
            const SessionMessage stopped = wire::RaceStopped{race_id_};
            if (RosterEntry* e = entry(m)) (void)co_await to_guest(e->conn, stopped);
            if (end_ || !host_ || !race_) co_return;
        }
    }
    if (host_->roster_dirty) co_await broadcast_roster();
}

// ---- roster ---------------------------------------------------------------------------------

asio::awaitable<void> Session::broadcast(const SessionMessage& m, const Filter* to) {
    // The roster may change while a send waits; walk a copy of the connections.
    std::vector<std::shared_ptr<Connection>> conns;
    for (const auto& e : host_->roster)
        if (!to || (*to)(e)) conns.push_back(e.conn);
    for (const auto& c : conns) (void)co_await to_guest(c, m);
}

asio::awaitable<void> Session::broadcast_roster() {
    HostState& h = *host_;
    h.roster_dirty = false;
    wire::Roster m;
    NetEvent::Roster ev;
    m.players.push_back({own_.bytes(), a_.character, a_.nickname});
    ev.players.push_back({a_.nickname, own_, a_.character});
    for (const auto& e : h.roster) {
        if (h.left_players.contains(e.id) || !e.hello) continue;
        if (e.watching) {
            m.watchers.push_back({e.id.bytes(), e.nickname});
            ev.watchers.push_back({e.nickname, e.id, 0});
        } else {
            m.players.push_back({e.id.bytes(), e.hello->character, e.nickname});
            ev.players.push_back({e.nickname, e.id, e.hello->character});
        }
    }
    m.listing = h.listing;
    m.lobby_flag = h.lobby_flag != 0;
    m.bots = static_cast<std::uint16_t>(h.bot_settings & 0xFFFF);
    m.bot_difficulty = static_cast<std::uint8_t>(h.bot_settings >> 16);
    m.bot_brain = (h.bot_settings >> 24) != 0;
    const Filter listed = [&](const RosterEntry& e) { return !h.left_players.contains(e.id); };
    co_await broadcast(m, &listed);
    ev.own_slot = 0;
    ev.bot_settings = h.bot_settings;
    ev.lobby_flag = h.lobby_flag;
    emit(std::move(ev));
}

asio::awaitable<void> Session::guest_joined(std::shared_ptr<Connection> c) {
    HostState& h = *host_;
    const PeerId p = c->remote_id();
    if (RosterEntry* old = entry(p)) old->conn->close(0, "rejoined");
    std::erase_if(h.roster, [&](const RosterEntry& e) { return e.id == p; });
    h.left_players.erase(p);
    emit(NetEvent::Joined{p});
    const SessionMessage busy = wire::Notice{"Race in progress, you will join the next one"};
    if (h.race_running) (void)co_await to_guest(c, busy);
    spawn_reader(c);
    h.roster.push_back(RosterEntry{c, 0, {}, p, std::nullopt, false, false});
    h.roster.back().joined = now();
}

// ---- commands -------------------------------------------------------------------------------

asio::awaitable<void> Session::on_command(NetCommand command) {
    auto& v = command.v;
    if (auto* c = std::get_if<NetCommand::SetTrack>(&v)) {
        if (host_ && !host_->pending_handover) host_->pending_start = PendingStart{c->race};
    } else if (auto* c = std::get_if<NetCommand::StartRace>(&v)) {
        if (host_ && !gone_racers_.empty()) {
            emit(NetEvent::Notice{"A player left the race: start a new one instead of restarting"});
            co_return;
        }
        if (!host_ || !race_ || !last_start_) co_return;
        ++race_id_;
        wire::RetailBots retail = c->race.retail_bots;
        if (last_start_->brain_bots > 0) retail.characters.clear();
        const std::size_t room = GRID > last_start_->characters.size() ? GRID - last_start_->characters.size() : 0;
        if (retail.characters.size() > room) retail.characters.resize(room);
        const SessionMessage restart = wire::RaceRestart{race_id_, c->race.track, c->race.map_hash, c->race.laps, retail};
        co_await broadcast(restart);
        make_mesh({}, false);
        loaded_ = loaded_reported_ = mesh_running_ = false;
        host_->loaded_ids.clear();
        host_->waived.clear();
        host_->race_started = now();
        emit(NetEvent::RaceStart{0, last_start_->characters, last_start_->members, retail, c->race.map_hash, c->race.track,
                                 c->race.laps, last_start_->brain_bots});
    } else if (auto* c = std::get_if<NetCommand::ShareTrack>(&v)) {
        if (c->bytes) track_cache_[{c->track, c->map_hash}] = c->bytes;
    } else if (auto* c = std::get_if<NetCommand::RequestTrack>(&v)) {
        if (!host_link_ || host_) co_return;
        if (!track_requests_.insert({c->track, c->map_hash}).second) co_return;
        lend_for_tracks();
        const SessionMessage request = wire::TrackRequest{c->track, c->map_hash};
        if (auto r = co_await to_host(request); !r) end(r);
    } else if (auto* c = std::get_if<NetCommand::Notice>(&v)) {
        if (!host_) co_return;
        const SessionMessage notice = wire::Notice{c->text};
        co_await broadcast(notice);
        emit(NetEvent::Notice{c->text});
    } else if (auto* c = std::get_if<NetCommand::Standings>(&v)) {
        if (!host_) co_return;
        const SessionMessage standings = wire::Standings{c->standings};
        co_await broadcast(standings);
        emit(NetEvent::Standings{c->standings});
    } else if (auto* c = std::get_if<NetCommand::Say>(&v)) {
        if (c->text.empty()) co_return;
        if (host_) {
            const SessionMessage chat = wire::Chat{own_.bytes(), c->text};
            co_await broadcast(chat);
            emit(NetEvent::Chat{c->text, own_});
        } else if (host_link_) {
            const SessionMessage say = wire::Say{c->text};
            (void)co_await to_host(say);
        }
    } else if (auto* c = std::get_if<NetCommand::SetCharacter>(&v)) {
        if (host_) {
            if (host_->race_running || host_->lobby_flag == 1) co_return;
            a_.character = c->character;
            co_await broadcast_roster();
        } else {
            a_.character = c->character;
            if (!host_link_) co_return;
            const SessionMessage hello = wire::Hello{a_.character, join_seq_, a_.sim_version, a_.nickname, a_.watching};
            if (auto r = co_await to_host(hello); !r) co_return end(r);
            ++join_seq_;
        }
    } else if (auto* c = std::get_if<NetCommand::SetLobbyFlag>(&v)) {
        if (host_ && c->flag != host_->lobby_flag) {
            host_->lobby_flag = c->flag;
            co_await broadcast_roster();
        }
    } else if (auto* c = std::get_if<NetCommand::SetBots>(&v)) {
        if (host_ && c->bot_settings != host_->bot_settings) {
            host_->bot_settings = c->bot_settings;
            co_await broadcast_roster();
        }
    } else if (auto* c = std::get_if<NetCommand::SetWatching>(&v)) {
        if (c->watching == a_.watching || !host_link_ || host_) co_return;
        a_.watching = c->watching;
        const SessionMessage hello = wire::Hello{a_.character, join_seq_, a_.sim_version, a_.nickname, a_.watching};
        if (auto r = co_await to_host(hello); !r) co_return end(r);
        ++join_seq_;
    } else if (auto* c = std::get_if<NetCommand::SetNickname>(&v)) {
        if (c->nickname == a_.nickname) co_return;
        a_.nickname = c->nickname;
        if (host_) {
            co_await broadcast_roster();
        } else if (host_link_) {
            const SessionMessage rename = wire::Rename{join_seq_, a_.nickname};
            if (auto r = co_await to_host(rename); !r) co_return end(r);
            ++join_seq_;
        }
    } else if (std::get_if<NetCommand::EndRace>(&v)) {
        in_race_ = false;
        if (host_) {
            host_->race_running = false;
            if (!host_->left_players.empty()) co_await broadcast_roster();
        }
    } else if (std::get_if<NetCommand::Loaded>(&v)) {
        loaded_ = true;
    } else if (auto* c = std::get_if<NetCommand::RelayPads>(&v)) {
        if (host_) {
            if (auto it = host_->relays.find(c->slot); it != host_->relays.end()) it->second.record(0, c->tick, std::move(c->pads));
        } else if (host_link_) {
            if (c->pads.size() > MAX_UNACKED_PADS) c->pads.erase(c->pads.begin(), c->pads.end() - MAX_UNACKED_PADS);
            const SessionMessage relay = wire::PadsToHost{wire::SlotPads{race_id_, c->slot, c->tick, std::move(c->pads)}};
            if (auto r = co_await to_host(relay); !r) end(r);
        }
    } else if (auto* c = std::get_if<NetCommand::Pad>(&v)) {
        if (!mesh_running_) co_return;
        ++own_ticks_;
        for (auto& [_, l] : links_) {
            l.sent.pads.push_back(c->pad);
            send_pads(l);
        }
    } else if (auto* c = std::get_if<NetCommand::BotPads>(&v)) {
        if (!mesh_running_) co_return;
        for (auto& [_, l] : links_)
            for (std::size_t i = 0; i < std::min(c->pads.size(), l.bots_sent.size()); ++i) l.bots_sent[i].window.pads.push_back(c->pads[i]);
    } else if (auto* c = std::get_if<NetCommand::SetRaceList>(&v)) {
        if (host_) host_->race_list = c->characters;
    } else if (auto* c = std::get_if<NetCommand::TickHash>(&v)) {
        if (!mesh_running_) co_return;
        const wire::TickHash m{race_id_, c->tick, c->hash};
        for (auto& [_, l] : links_) {
            asio::co_spawn(
                ex_,
                [](std::shared_ptr<Connection> conn, SessionMessage m, std::chrono::milliseconds limit) -> asio::awaitable<void> {
                    (void)co_await send_within(conn, m, limit, false);
                }(l.conn, m, timing_.send_deadline),
                asio::detached);
        }
    } else if (std::get_if<NetCommand::NetInfo>(&v)) {
        NetEvent::NetInfo info;
        for (const auto& c : peer_connections()) {
            PeerReport r{c->remote_id(), std::nullopt, {}, 0, 0};
            if (auto it = peer_stats_.find(c->remote_id()); it != peer_stats_.end()) r.ping = it->second;
            const ConnStats s = c->stats();
            r.paths = c->paths();
            r.sent = s.sent;
            r.lost = s.lost;
            info.peers.push_back(std::move(r));
        }
        emit(std::move(info));
    } else if (std::get_if<NetCommand::StopRace>(&v)) {
        const SessionMessage stopped = wire::RaceStopped{race_id_};
        if (host_) co_await broadcast(stopped);
    } else if (auto* c = std::get_if<NetCommand::SetListing>(&v)) {
        if (!host_) co_return;
        host_->listing = c->listing;
        if (c->listing && (!host_->listing_task || host_->listing_task->realm() != c->listing->realm)) {
            start_listing(*c->listing, false);
        }
        refresh_listing();
        co_await broadcast_roster();
    } else if (auto* c = std::get_if<NetCommand::Promote>(&v)) {
        if (!host_) co_return;
        PromoteState ps{own_, host_->pending_handover.has_value() || host_->race_running || host_->pending_start.has_value() ||
                                  !host_->track_answers.empty(),
                        {}, host_->left_players};
        for (const auto& e : host_->roster) ps.roster.push_back({e.id, e.hello.has_value(), e.watching, e.unreachable});
        if (auto refusal = check_promote(ps, c->peer)) {
            emit(NetEvent::Notice{*refusal});
            co_return;
        }
        RosterEntry* target = entry(c->peer);
        const SessionMessage hand_over = wire::HandOver{c->peer.bytes()};
        if (auto r = co_await to_guest(target->conn, hand_over); !r) {
            emit(NetEvent::Notice{"The player could not be reached"});
            co_return;
        }
        host_->pending_handover = {c->peer, now() + timing_.promote_wait};
    }
}

// ---- inputs ---------------------------------------------------------------------------------

asio::awaitable<void> Session::on_input(Input in) {
    auto& [peer, input] = in;
    if (auto* closed = std::get_if<conn::Closed>(&input.v)) {
        co_await on_closed(peer, *closed);
    } else if (auto* rt = std::get_if<conn::RoundTrip>(&input.v)) {
        peer_stats_[peer] = rt->round_trip;
        emit(NetEvent::PeerSeen{rt->round_trip, peer, rt->path});
    } else if (auto* m = std::get_if<SessionMessage>(&input.v)) {
        co_await on_message(peer, std::move(*m));
    }
}

asio::awaitable<void> Session::on_closed(const PeerId& p, const conn::Closed& closed) {
    // A mesh connection that no link uses (any more, or yet) ends as nobody's departure.
    if (stray_conns_.erase(closed.connection)) co_return;
    const auto pending = std::find_if(pending_conns_.begin(), pending_conns_.end(),
                                      [&](const auto& c) { return c->identity() == closed.connection; });
    if (pending != pending_conns_.end() && (*pending)->alpn() == MESH_ALPN) {
        pending_conns_.erase(pending);
        co_return;
    }
    const auto link = links_.find(p);
    const bool own_link = link != links_.end() && link->second.conn->identity() == closed.connection;
    // A link's connection that breaks in a race (rather than being closed by the member) is dialled
    // again by the side that dials it, and the new connection carries the link on with its pad
    // state. The member has not left: its lobby connection tells that, and the host's silence limit
    // ends a link that stays broken. Taken as a departure, such a break left the race without Go, or
    // its racers without each other's pads.
    const auto link_end = own_link ? link->second.conn->close_info() : std::nullopt;
    const bool broke = own_link && !(link_end && link_end->application && link_end->by_peer);
    if (broke && race_ && in_race_ && !gone_racers_.contains(p)) {
        util::log::get("net::session").info("the mesh link to {} broke: linking again", ShortKey::of(p).text());
        const PeerId lost = p;
        conn::spawn_mesh_link(a_.endpoint, race_->members, mesh_flags_, [&](const PeerId& m) { return m != lost; }, mesh_dialed_tx_);
        co_return;
    }
    bool other = false;
    if (host_)
        for (const auto& e : host_->roster)
            if (e.id == p && e.conn->identity() != closed.connection) other = true;
    if (!other) {
        emit(NetEvent::Left{p});
        peer_stats_.erase(p);
    }
    const bool host_link_closed = !host_ && host_link_ && p == host_id_ && host_link_->identity() == closed.connection;
    // Links and pending connections on that connection go, and so does the link behind a lobby connection.
    bool lobby_conn = host_link_closed;
    if (host_)
        for (const auto& e : host_->roster)
            if (e.id == p && e.conn->identity() == closed.connection) lobby_conn = true;
    if (auto it = links_.find(p); it != links_.end() && (lobby_conn || it->second.conn->identity() == closed.connection)) links_.erase(it);
    std::erase_if(pending_conns_, [&](const auto& c) { return c->identity() == closed.connection; });

    if (host_link_closed) {
        const auto info = host_link_->close_info();
        const bool host_closed = info && info->application && info->by_peer;
        if (host_closed) util::log::get("net::session").info("the host closed the link: code {}, \"{}\"", info->code, info->reason);
        else util::log::get("net::session").info("the link to the host broke: {}", info ? info->reason : std::string("no reason"));
        if (closed.removed) {
            end(util::fail_text(removed_text(timing_.silence)));
            co_return;
        }
        if (host_closed && info->code == conn::CLOSE_TOO_SLOW) {
            end(util::fail_text(too_slow_text(timing_.send_deadline)));
            co_return;
        }
        if (host_closed && info->code == conn::CLOSE_TURNED_AWAY) {
            end(util::fail("the host turned you away: {}", clean_host_text(info->reason, false)));
            co_return;
        }
        // Only a close by the host itself tells that it is gone. A link that timed out or broke says
        // nothing of the host, which may still run the lobby: it is dialled again before anyone else
        // is tried, or two hosts would split the lobby. A hand-over already names the next host.
        const bool redial = !host_closed && !handover_seen_;
        std::optional<std::string> notice;
        if (in_race_) {
            in_race_ = mesh_running_ = false;
            gone_racers_.clear();
            emit(NetEvent::RaceStopped{});
            emit(NetEvent::Notice{"The host left the race"});
        } else if (!handover_seen_) {
            notice = "The host left the lobby";
        } else if (!roster_ids_.empty() && roster_ids_.front() != own_) {
            const PeerId& f = roster_ids_.front();
            const auto n = roster_names_.find(f);
            notice = fmt::format("{} is now the lobby host", name_or_key(n == roster_names_.end() ? "" : n->second, f));
        }
        host_link_.reset();
        track_requests_.clear();
        if (redial) {
            lost_host_notice_ = std::move(notice);
            dial_host(p);
            co_return;
        }
        if (notice) emit(NetEvent::Notice{std::move(*notice)});
        // A host that handed the lobby over stays in it as a guest of the next host, so it remains a
        // candidate: should that one go before its own roster reached this peer, the old host is who
        // the others (and it itself) fall back on, and skipping it would split the lobby in two.
        const bool handed_over = handover_seen_ && host_closed && !roster_ids_.empty() && roster_ids_.front() != p;
        if (!handed_over) unreachable_hosts_.insert(p);
        finding_host_ = true;
        co_return;
    }
    if (!host_) co_return;
    HostState& h = *host_;
    if (h.pending_handover && h.pending_handover->first == p) {
        h.pending_handover.reset();
        emit(NetEvent::Notice{"The player left: you are still the host"});
    }
    if (h.race_running && race_ && race_->slot_of(p)) {
        if (!other) h.left_players.insert(p);
        co_await racer_left(p);
        co_return;
    }
    if (!other) {
        const std::size_t before = h.roster.size();
        std::erase_if(h.roster, [&](const RosterEntry& e) { return e.id == p; });
        if (h.roster.size() < before) co_await broadcast_roster();
    }
}

asio::awaitable<void> Session::racer_left(const PeerId& p) {
    HostState& h = *host_;
    const std::size_t slot = *race_->slot_of(p);
    if (!gone_racers_.insert(p).second) co_return;
    for (auto& [_, r] : h.relays) r.waiting.erase(slot);
    SlotRelay relay;
    relay.waiting = unlinked_slots(race_->members, race_->karts, race_->brain_bots, slot, gone_racers_);
    relay.opened = now();
    h.relays[slot] = std::move(relay);
    const SessionMessage left = wire::SlotLeft{race_id_, static_cast<std::uint8_t>(slot)};
    const Filter staying = [&](const RosterEntry& e) { return race_->slot_of(e.id) && !gone_racers_.contains(e.id); };
    co_await broadcast(left, &staying);
    emit(NetEvent::SlotLeft{static_cast<std::uint8_t>(slot)});
}

// A guest's Hello or Rename passes when its bucket has a token; otherwise it waits in place of any
// older one of its kind (streams arrive in any order: the stamp tells), so that a flood costs one
// message and the latest state still lands.
bool Session::name_gate(const PeerId& from, SessionMessage& m) {
    RosterEntry* e = entry(from);
    if (!e) return true;  // dropped by the handler
    if (std::exchange(e->name_paid, false) || e->names.take(now())) return true;
    const auto seq = [](const SessionMessage& x) {
        return x.index() == 0 ? std::get<wire::Hello>(x).seq : std::get<wire::Rename>(x).seq;
    };
    auto& waiting = m.index() == 0 ? e->deferred_hello : e->deferred_rename;
    if (!waiting || seq(*waiting) < seq(m)) waiting = std::move(m);
    return false;
}

asio::awaitable<void> Session::on_message(const PeerId& from, SessionMessage message) {
    const bool from_host = !host_ && from == host_id_;
    switch (message.index()) {
    case 0: {  // Hello
        auto& m = std::get<wire::Hello>(message);
        if (!host_) {
            if ((from != host_id_ || handover_seen_) && held_.size() < MAX_HELD) held_.emplace_back(from, std::move(message));
            co_return;
        }
        if (!name_gate(from, message)) co_return;
        if (m.sim_version != a_.sim_version) {
            RosterEntry* e = entry(from);
            if (!e) co_return;
            const SessionMessage wrong = wire::WrongSim{a_.sim_version, m.sim_version};
            (void)co_await to_guest(e->conn, wrong);
            std::erase_if(host_->roster, [&](const RosterEntry& x) { return x.id == from; });
            emit(NetEvent::Notice{fmt::format("{} was turned away: it plays sim version {}, ours is {}", ShortKey::of(from).text(),
                                              m.sim_version, a_.sim_version)});
            co_return;
        }
        if (m.character > MAX_CHARACTER) {
            // Turned away in words the guest can show, before the close that ends its session. The
            // wait for the guest to take them runs on its own: a guest that takes nothing holds up
            // nobody else.
            RosterEntry* e = entry(from);
            if (!e) co_return;
            std::string reason = fmt::format("there is no racer {} (racers are 0 to {})", m.character, MAX_CHARACTER);
            SessionMessage notice = wire::Notice{fmt::format("You were turned away: {}", reason)};
            asio::co_spawn(
                ex_,
                [](std::shared_ptr<Connection> c, SessionMessage notice, std::string reason, std::chrono::milliseconds limit,
                   std::chrono::milliseconds acked) -> asio::awaitable<void> {
                    (void)co_await send_within(c, notice, limit, false, acked);
                    c->close(conn::CLOSE_TURNED_AWAY, reason);
                }(e->conn, std::move(notice), std::move(reason), timing_.send_deadline, timing_.acked_wait),
                asio::detached);
            std::erase_if(host_->roster, [&](const RosterEntry& x) { return x.id == from; });
            emit(NetEvent::Notice{fmt::format("{} was turned away: it asked for racer {}", ShortKey::of(from).text(), m.character)});
            co_return;
        }
        RosterEntry* e = entry(from);
        if (!e || (e->hello && e->hello->seq >= m.seq)) co_return;
        const std::uint8_t character = e->hello && host_->lobby_flag == 1 ? e->hello->character : m.character;
        e->hello = HelloState{m.seq, character};
        e->watching = m.watching;
        if (m.seq >= e->name_seq) {
            e->nickname = names::clean_nickname(m.nickname);
            e->name_seq = m.seq;
        }
        host_->roster_dirty = true;
        co_return;
    }
    case 1: {  // Rename
        auto& m = std::get<wire::Rename>(message);
        if (!host_) {
            if ((from != host_id_ || handover_seen_) && held_.size() < MAX_HELD) held_.emplace_back(from, std::move(message));
            co_return;
        }
        if (!name_gate(from, message)) co_return;
        RosterEntry* e = entry(from);
        if (!e || e->name_seq >= m.seq) co_return;
        e->nickname = names::clean_nickname(m.nickname);
        e->name_seq = m.seq;
        host_->roster_dirty = true;
        co_return;
    }
    case 2: {  // WrongSim
        if (!from_host) co_return;
        const auto& m = std::get<wire::WrongSim>(message);
        end(util::fail("the host plays another version of the sim ({}, yours is {}): you both need the same build", m.host_version,
                       m.guest_version));
        co_return;
    }
    case 3: {  // RaceStart
        if (!from_host) co_return;
        auto& m = std::get<wire::RaceStart>(message);
        std::vector<PeerId> members;
        for (const auto& raw : m.members) {
            auto id = PeerId::from_bytes(raw);
            if (!id) co_return end(std::unexpected(id.error()));
            members.push_back(*id);
        }
        if (m.characters.size() > GRID ||
            std::any_of(m.characters.begin(), m.characters.end(), [](std::uint8_t c) { return c > MAX_CHARACTER; }))
            co_return end(util::fail("the host started a race this build cannot run"));
        race_id_ = m.race;
        in_race_ = true;
        gone_racers_.clear();
        const std::size_t brain = m.characters.empty() ? 0 : std::min<std::size_t>(m.brain_bots, m.characters.size() - 1);
        race_ = RaceRecord{members, m.characters.size(), brain};
        make_mesh(m.member_flags, true);
        loaded_ = loaded_reported_ = mesh_running_ = false;
        last_start_ = RaceStartData{m.characters, members, m.player, brain};
        emit(NetEvent::RaceStart{m.player, m.characters, members, m.retail_bots, m.map_hash, m.track, m.laps, brain});
        co_return;
    }
    case 4: {  // GuestFlag
        if (!host_) {
            if ((from != host_id_ || handover_seen_) && held_.size() < MAX_HELD) held_.emplace_back(from, std::move(message));
            co_return;
        }
        if (RosterEntry* e = entry(from)) e->unreachable = std::get<wire::GuestFlag>(message).unreachable;
        co_return;
    }
    case 5:  // Loaded
        if (host_ && race_) host_->loaded_ids.insert(from);
        co_return;
    case 6:  // Go
        if (!from_host || mesh_running_) co_return;
        mesh_running_ = true;
        emit(NetEvent::Go{});
        co_return;
    case 7: on_pads(from, std::get<wire::Pads>(message)); co_return;
    case 8: on_bot_pads(from, std::get<wire::BotPads>(message)); co_return;
    case 9: {  // RaceRestart
        if (!from_host || !race_ || !last_start_) co_return;
        auto& m = std::get<wire::RaceRestart>(message);
        race_id_ = m.race;
        make_mesh({}, false);
        loaded_ = loaded_reported_ = mesh_running_ = false;
        emit(NetEvent::RaceStart{last_start_->player, last_start_->characters, last_start_->members, m.retail_bots, m.map_hash,
                                 m.track, m.laps, last_start_->brain_bots});
        co_return;
    }
    case 10: {  // TrackRequest
        if (!host_) co_return;
        const auto& m = std::get<wire::TrackRequest>(message);
        RosterEntry* e = entry(from);
        if (!e) co_return;
        const TrackKey key{m.track, m.map_hash};
        SessionMessage answer = wire::NoTrack{m.track, m.map_hash};
        const auto cached = track_cache_.find(key);
        const auto busy = std::make_tuple(from, m.track, m.map_hash);
        bool counted = false;
        if (cached != track_cache_.end() && cached->second->size() <= wire::Caps::track) {
            if (host_->track_answers.contains(busy)) co_return;
            if (host_->track_answers.size() < MAX_TRACK_ANSWERS) {
                host_->track_answers.insert(busy);
                answer = wire::Track{m.track, m.map_hash, *cached->second};
                counted = true;
            }
        }
        asio::co_spawn(
            ex_,
            [](std::shared_ptr<Connection> c, SessionMessage m, std::chrono::milliseconds limit, bool counted,
               std::tuple<PeerId, std::uint32_t, std::uint64_t> key,
               QueueSender<std::tuple<PeerId, std::uint32_t, std::uint64_t>> done) -> asio::awaitable<void> {
                // An answer is in flight until the guest has all of it: a send ends once its bytes
                // are queued, and a guest asking again at once would have the host queue copies
                // without end.
                if (counted) (void)co_await send_within(c, m, limit, false, limit);
                else (void)co_await send_within(c, m, limit, false);
                if (counted) done.send(key);
            }(e->conn, std::move(answer), timing_.track_send, counted, busy, track_done_tx_),
            asio::detached);
        co_return;
    }
    case 11: {  // Track
        auto& m = std::get<wire::Track>(message);
        if (from_host && track_requests_.erase({m.track, m.map_hash})) {
            lend_for_tracks();
            emit(NetEvent::Track{m.track, m.map_hash, std::move(m.bytes)});
        }
        co_return;
    }
    case 12: {  // NoTrack
        const auto& m = std::get<wire::NoTrack>(message);
        if (from_host && track_requests_.erase({m.track, m.map_hash})) {
            lend_for_tracks();
            emit(NetEvent::NoTrack{m.track, m.map_hash});
        }
        co_return;
    }
    case 13: {  // Roster
        if (!from_host) co_return;
        const auto& m = std::get<wire::Roster>(message);
        NetEvent::Roster ev;
        for (const auto& p : m.players) {
            auto id = PeerId::from_bytes(p.id);
            if (!id) co_return end(std::unexpected(id.error()));
            ev.players.push_back({names::clean_nickname(p.nickname), *id, p.character});
        }
        for (const auto& w : m.watchers) {
            auto id = PeerId::from_bytes(w.id);
            if (!id) co_return end(std::unexpected(id.error()));
            ev.watchers.push_back({names::clean_nickname(w.nickname), *id, 0});
        }
        for (std::size_t i = 0; i < ev.players.size(); ++i)
            if (ev.players[i].id == own_ && !ev.own_slot) ev.own_slot = i;
        roster_ids_.clear();
        roster_names_.clear();
        for (const auto& p : ev.players) {
            roster_ids_.push_back(p.id);
            roster_names_.emplace(p.id, p.nickname);
        }
        roster_listing_ = m.listing;
        if (roster_listing_) {
            roster_listing_->name = clean_host_text(roster_listing_->name, false);
            roster_listing_->track = clean_host_text(roster_listing_->track, false);
        }
        unreachable_hosts_.clear();
        held_.clear();
        handover_seen_ = false;
        ev.bot_settings = std::uint32_t{m.bots} | std::uint32_t{m.bot_difficulty} << 16 | std::uint32_t{m.bot_brain ? 1u : 0u} << 24;
        ev.lobby_flag = m.lobby_flag ? 1 : 0;
        emit(std::move(ev));
        co_return;
    }
    case 14:  // Notice
        if (from_host) emit(NetEvent::Notice{clean_host_text(std::get<wire::Notice>(message).text, true)});
        co_return;
    case 15: {  // Standings
        if (!from_host) co_return;
        auto s = std::get<wire::Standings>(message).standings;
        s.cup = clean_host_text(s.cup, false);
        for (auto& r : s.results) r.name = clean_host_text(r.name, false);
        for (auto& r : s.totals) r.name = clean_host_text(r.name, false);
        if (s.next) s.next->track = clean_host_text(s.next->track, false);
        emit(NetEvent::Standings{std::move(s)});
        co_return;
    }
    case 16: {  // Say
        if (!host_) co_return;
        if (!entry(from)) co_return;
        auto [bucket, _] = host_->chat_buckets.try_emplace(from, now());
        if (!bucket->second.take(now())) co_return;
        const std::string text = names::clean_chat(std::get<wire::Say>(message).text);
        if (text.empty()) co_return;
        const SessionMessage chat = wire::Chat{from.bytes(), text};
        co_await broadcast(chat);
        emit(NetEvent::Chat{text, from});
        co_return;
    }
    case 17: {  // Chat
        if (!from_host) co_return;
        const auto& m = std::get<wire::Chat>(message);
        auto sender = PeerId::from_bytes(m.sender);
        if (!sender) co_return;
        emit(NetEvent::Chat{names::clean_chat(m.text), *sender});
        co_return;
    }
    case 18: {  // TickHash
        const auto& m = std::get<wire::TickHash>(message);
        const auto slot = race_ ? race_->slot_of(from) : std::nullopt;
        const bool linked = links_.contains(from);
        if (m.race == race_id_ && linked && slot) emit(NetEvent::Hash{*slot, m.hash, m.tick});
        else emit(NetEvent::HashDropped{from, m.tick, m.race, race_id_, slot.has_value(), linked});
        co_return;
    }
    case 22: {  // SlotLeft
        const auto& m = std::get<wire::SlotLeft>(message);
        if (!from_host || m.race != race_id_) co_return;
        // Its pads come from the host's relay now, and this peer's loaded report no longer waits for it.
        if (race_ && m.slot < race_->members.size()) gone_racers_.insert(race_->members[m.slot]);
        emit(NetEvent::SlotLeft{m.slot});
        co_return;
    }
    case 23: {  // PadsToHost
        auto& m = std::get<wire::PadsToHost>(message);
        if (!host_ || m.race != race_id_ || !race_) co_return;
        const auto slot = race_->slot_of(from);
        if (!slot) co_return;
        if (auto it = host_->relays.find(m.slot); it != host_->relays.end()) it->second.record(*slot, m.tick, std::move(m.pads));
        co_return;
    }
    case 24: {  // PadsFromHost
        auto& m = std::get<wire::PadsFromHost>(message);
        if (!from_host || !race_ || m.race != race_id_ || m.slot >= race_->members.size()) co_return;
        gone_racers_.insert(race_->members[m.slot]);
        emit(NetEvent::RelayedPads{std::move(m.pads), m.slot, m.tick});
        co_return;
    }
    case 25: {  // RaceStopped
        if (from_host && std::get<wire::RaceStopped>(message).race == race_id_) emit(NetEvent::RaceStopped{});
        co_return;
    }
    case 26: {  // HandOver
        if (!from_host) co_return;
        auto target = PeerId::from_bytes(std::get<wire::HandOver>(message).host);
        if (!target) co_return;
        handover_seen_ = true;
        std::erase(roster_ids_, *target);
        roster_ids_.insert(roster_ids_.begin(), *target);
        const SessionMessage ack = wire::HandOverAck{};
        if (*target == own_) (void)co_await to_host(ack);
        co_return;
    }
    case 27: {  // HandOverAck
        if (!host_ || !host_->pending_handover || host_->pending_handover->first != from) co_return;
        const PeerId target = from;
        HostState old = std::move(*host_);
        host_.reset();
        const RosterEntry* t = nullptr;
        for (const auto& e : old.roster)
            if (e.id == target && !t) t = &e;
        const std::string name = t && !t->nickname.empty() ? t->nickname : ShortKey::of(target).text();
        // The realm moves the listing to the new host, or does not within 3 s: either way it goes on.
        if (old.listing_task) {
            struct Wait {
                Timer timer;
                bool done = false;
            };
            auto wait = std::make_shared<Wait>(Wait{Timer(ex_), false});
            wait->timer.expires_after(std::chrono::seconds(3));
            asio::co_spawn(
                ex_,
                [](realm::ListingHandle handle, PeerId to, std::shared_ptr<Wait> wait) -> asio::awaitable<void> {
                    (void)co_await handle.hand_over(to);
                    wait->done = true;
                    wait->timer.cancel();
                }(std::move(*old.listing_task), target, wait),
                asio::detached);
            old.listing_task.reset();
            if (!wait->done) {
                asio::error_code ec;
                co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        }
        // The others learn who is next before their link to this peer closes.
        const SessionMessage hand_over = wire::HandOver{target.bytes()};
        std::vector<std::shared_ptr<Connection>> told;
        for (const auto& e : old.roster)
            if (e.id != target && !old.left_players.contains(e.id)) told.push_back(e.conn);
        // A guest too slow to take it is not dropped: the close that follows sends it on to the next host.
        for (const auto& c : told) (void)co_await send_within(c, hand_over, timing_.send_deadline, false, timing_.acked_wait);
        roster_ids_.clear();
        // The guests put this peer right behind the new host, as it led their last roster: the same
        // order here, or should the new host fail before its roster is out, this peer would wait for
        // a guest while that guest waits for this peer.
        roster_ids_.push_back(target);
        roster_ids_.push_back(own_);
        for (const auto& e : old.roster)
            if (e.id != target && e.hello && !e.watching && !old.left_players.contains(e.id)) roster_ids_.push_back(e.id);
        for (auto& e : old.roster) e.conn->close(0, "handed over");
        roster_listing_ = old.listing;
        unreachable_hosts_.clear();
        held_.clear();
        handover_seen_ = true;
        finding_host_ = true;
        host_id_ = target;
        links_.clear();
        race_.reset();
        last_start_.reset();
        gone_racers_.clear();
        in_race_ = mesh_running_ = loaded_ = loaded_reported_ = false;
        emit(NetEvent::Notice{fmt::format("{} is now the lobby host", name)});
        co_return;
    }
    default:  // Reserved, Ping, Pong
        co_return;
    }
}

// ---- races ----------------------------------------------------------------------------------

asio::awaitable<void> Session::start_pending_race() {
    HostState& h = *host_;
    const PendingStart start = std::move(*h.pending_start);
    h.pending_start.reset();
    if (!h.roster.empty() && !h.left_players.empty()) {
        std::erase_if(h.roster, [&](const RosterEntry& e) { return h.left_players.contains(e.id); });
        h.left_players.clear();
    }
    if (race_) ++race_id_;
    gone_racers_.clear();
    h.relays.clear();
    std::vector<Entrant> entrants;
    for (const auto& e : h.roster) entrants.push_back({e.id, e.hello ? e.hello->character : std::uint8_t{0}, e.watching, e.unreachable});
    const RacePlan plan = plan_race(own_, a_.character, a_.endpoint->behind_nat(), entrants, start.race.retail_bots.characters, h.race_list);
    wire::RetailBots retail = start.race.retail_bots;
    retail.characters = plan.retail;
    std::vector<wire::Id> members;
    for (const auto& m : plan.members) members.push_back(m.bytes());
    // Racers first, then watchers, each in roster order: slots grow in that order.
    std::vector<std::size_t> order(h.roster.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return plan.slots[x] < plan.slots[y]; });
    std::vector<std::pair<std::shared_ptr<Connection>, SessionMessage>> sends;
    for (const std::size_t i : order) {
        sends.emplace_back(h.roster[i].conn, wire::RaceStart{race_id_, static_cast<std::uint8_t>(plan.slots[i]), plan.characters,
                                                             start.race.track, start.race.map_hash, start.race.laps, retail,
                                                             members, plan.member_flags, plan.brain_bots});
    }
    for (const auto& [c, m] : sends) (void)co_await to_guest(c, m);
    const SessionMessage full = wire::Notice{std::string(GRID_FULL)};
    for (const auto& id : plan.benched)
        if (RosterEntry* e = entry(id)) (void)co_await to_guest(e->conn, full);
    race_ = RaceRecord{plan.members, plan.karts, plan.brain_bots};
    make_mesh(plan.member_flags, true);
    loaded_ = loaded_reported_ = mesh_running_ = false;
    h.loaded_ids.clear();
    h.waived.clear();
    h.race_started = now();
    h.race_running = true;
    in_race_ = true;
    last_start_ = RaceStartData{plan.characters, plan.members, 0, plan.brain_bots};
    emit(NetEvent::RaceStart{0, plan.characters, plan.members, retail, start.race.map_hash, start.race.track, start.race.laps,
                             plan.brain_bots});
}

// Discard links to non-members, renew the rest for race_id_, and (at a start) dial.
void Session::make_mesh(const std::vector<std::uint8_t>& flags, bool dial) {
    own_ticks_ = 0;
    // A link whose connection broke and was never made again is dialled anew at a start.
    std::erase_if(links_, [&](const auto& kv) { return !race_->slot_of(kv.first) || (dial && kv.second.conn->close_info()); });
    for (auto& [peer, link] : links_) {
        const auto [local, remote] = bot_counts(*race_, own_, peer);
        link = MeshLink::make(link.conn, race_id_, local, remote, now());
    }
    if (dial) {
        mesh_flags_ = flags;
        conn::spawn_mesh_link(a_.endpoint, race_->members, flags, [&](const PeerId& p) { return links_.contains(p); }, mesh_dialed_tx_);
    }
}

// ---- pads -----------------------------------------------------------------------------------

void Session::send_pads(MeshLink& link) {
    Outgoing out = pads_to_send(link.sent, link.acked, link.received.end());
    wire::Pads m{link.race, out.first_tick, std::move(out.pads), out.ack_tick, out.lead, {}};
    for (const auto& w : link.bots_received) m.acks.push_back(w.end());
    (void)conn::send_datagram<wire::Codec>(*link.conn, m);
    for (std::size_t i = 0; i < link.bots_sent.size(); ++i) {
        auto& q = link.bots_sent[i];
        Outgoing b = pads_to_send(q.window, q.acked, 0);
        (void)conn::send_datagram<wire::Codec>(*link.conn, wire::BotPads{link.race, static_cast<std::uint8_t>(i), b.first_tick, std::move(b.pads)});
    }
}

std::uint32_t Session::furthest_played() const {
    std::uint32_t t = own_ticks_;
    for (const auto& [_, l] : links_) t = std::max(t, l.received.end());
    return t;
}

// A run that cannot be placed is the sender's fault, never a reason to end this session: one for
// ticks nobody has played counts against its link, which goes after MAX_FAR_RUNS of them; a gap
// makes the member silent, so that the host's silence check takes it out of the race for everyone.
void Session::unplaced_run(const PeerId& from, MeshLink& l, const Gap& gap, const std::string& what) {
    auto log = util::log::get("net::session");
    if (classify_unplaced(gap.packet_starts, furthest_played()) == Unplaced::FarFuture) {
        if (++l.far_runs < MAX_FAR_RUNS) return;
        if (l.conn->close_info()) return;
        log.info("closed the mesh link to {}: sent pads for ticks nobody has played", ShortKey::of(from).text());
        stray_conns_.insert(l.conn->identity());
        l.conn->close(1, "sent pads for ticks nobody has played");
        l.silent = true;
        return;
    }
    if (!l.silent) log.info("lost pads of {}: {}; that member is silent from now on", what, gap.text());
    l.silent = true;
}

void Session::on_pads(const PeerId& from, const wire::Pads& p) {
    auto it = links_.find(from);
    if (p.race != race_id_ || it == links_.end() || !race_) return;
    MeshLink& l = it->second;
    l.acked = std::max(l.acked, p.ack_tick);
    for (std::size_t i = 0; i < std::min(p.acks.size(), l.bots_sent.size()); ++i) l.bots_sent[i].acked = std::max(l.bots_sent[i].acked, p.acks[i]);
    // Only a racer delivers pads, and only its own: a watcher's Pads carry its acknowledgements alone.
    const auto slot = race_->slot_of(from);
    if (!slot || *slot >= race_->karts || l.silent || gone_racers_.contains(from)) return;
    const std::uint32_t old = l.received.end();
    if (auto gap = l.received.insert(p.first_tick, p.pads)) {
        unplaced_run(from, l, *gap, fmt::format("player {}", *slot));
        return;
    }
    const std::uint32_t now_end = l.received.end();
    if (now_end > old) {
        l.heard = now();
        auto pads = l.received.take(old, now_end);
        l.received.drop_before(now_end);
        emit(NetEvent::Pads{std::move(pads), *slot, old});
    }
    emit(NetEvent::Lag{*slot, lag_value(l.sent.end(), l.received.end(), p.lead)});
}

void Session::on_bot_pads(const PeerId& from, const wire::BotPads& p) {
    auto it = links_.find(from);
    if (p.race != race_id_ || it == links_.end() || !race_ || p.slot >= race_->brain_bots || p.slot >= it->second.bots_received.size()) return;
    MeshLink& l = it->second;
    if (l.silent) return;
    PadWindow& w = l.bots_received[p.slot];
    const std::size_t slot = race_->karts - race_->brain_bots + p.slot;
    const std::uint32_t old = w.end();
    if (auto gap = w.insert(p.first_tick, p.pads)) {
        unplaced_run(from, l, *gap, fmt::format("the bot of player {}", slot));
        return;
    }
    const std::uint32_t now_end = w.end();
    if (now_end > old) {
        auto pads = w.take(old, now_end);
        w.drop_before(now_end);
        emit(NetEvent::Pads{std::move(pads), slot, old});
    }
}

asio::awaitable<void> Session::pad_tick() {
    if (!mesh_running_) co_return;
    for (auto& [_, l] : links_) send_pads(l);
    if (!host_ || !host_->race_running || links_.empty() || !race_) co_return;
    std::vector<LinkProgress> progress;
    for (const auto& [peer, l] : links_) {
        if (gone_racers_.contains(peer)) continue;
        const auto slot = race_->slot_of(peer);
        if (slot && *slot >= race_->karts) continue;
        progress.push_back({peer, l.received.end(), l.heard});
    }
    const std::uint32_t own_end = links_.begin()->second.sent.end();
    for (const PeerId& p : silent_racers(progress, own_end, now(), timing_.silence)) {
        links_.erase(p);
        RosterEntry* e = entry(p);
        if (!e) continue;
        e->conn->close(conn::CLOSE_REMOVED, "no pads");
        const std::string text = fmt::format("{} was removed from the race: nothing came from them for {} seconds",
                                             name_or_key(e->nickname, p), timing_.silence.count());
        const SessionMessage notice = wire::Notice{text};
        const Filter others = [&](const RosterEntry& x) { return x.id != p; };
        co_await broadcast(notice, &others);
        emit(NetEvent::Notice{text});
    }
}

std::vector<std::shared_ptr<Connection>> Session::peer_connections() const {
    std::vector<std::shared_ptr<Connection>> all, out;
    for (const auto& [_, l] : links_) all.push_back(l.conn);
    if (host_)
        for (const auto& e : host_->roster) all.push_back(e.conn);
    if (host_link_) all.push_back(host_link_);
    all.insert(all.end(), pending_conns_.begin(), pending_conns_.end());
    std::set<std::uint64_t> seen;
    std::set<PeerId> peers;
    for (auto& c : all) {
        if (!seen.insert(c->identity()).second) continue;
        if (!peers.insert(c->remote_id()).second) continue;
        out.push_back(c);
    }
    return out;
}

// A track is larger than the window a peer may fill at us, so while tracks are asked for the host's
// window is widened by a whole stream for each answer that can be under way at once.
void Session::lend_for_tracks() {
    if (!host_link_) return;
    const std::uint64_t answers = std::min<std::uint64_t>(track_requests_.size(), MAX_TRACK_ANSWERS);
    host_link_->set_loan(answers * a_.endpoint->options().limits.max_stream);
}

void Session::ping_sweep() {
    std::set<std::uint64_t> pinged;
    for (const auto& c : peer_connections()) {
        (void)conn::send_datagram<wire::Codec>(*c, wire::Ping{conn::micros_now()});
        if (!c->close_info()) pinged.insert(c->identity());
    }
    // A peer is pinged over its mesh link while a race runs, and nothing else crosses its lobby
    // connection then: an empty datagram, which no reader takes for a message, keeps that
    // connection from idling out under a long race.
    std::vector<std::shared_ptr<Connection>> lobby;
    if (host_)
        for (const auto& e : host_->roster) lobby.push_back(e.conn);
    if (host_link_) lobby.push_back(host_link_);
    for (const auto& c : lobby)
        if (!pinged.contains(c->identity())) (void)c->send_datagram({});
}

// ---- hand-over ------------------------------------------------------------------------------

// This peer heads the lobby now: the old host's guests find it through their own host choice.
asio::awaitable<void> Session::take_over() {
    HostState fresh;
    // A listing is kept only when it lives in the realm this peer itself lists in: a realm named by
    // the old host is nothing this peer chose to trust.
    if (roster_listing_ && roster_listing_->realm == realm::realm_id()) fresh.listing = roster_listing_;
    host_.emplace(std::move(fresh));
    std::vector<std::shared_ptr<Connection>> keep;
    for (auto& c : pending_conns_) {
        if (c->alpn() == MESH_ALPN) {
            keep.push_back(c);
            continue;
        }
        if (c->remote_id() == own_ || entry(c->remote_id())) continue;
        host_->roster.push_back(RosterEntry{c, 0, {}, c->remote_id(), std::nullopt, false, false});
        host_->roster.back().joined = now();
        emit(NetEvent::Joined{c->remote_id()});
    }
    pending_conns_ = std::move(keep);
    if (host_->listing) start_listing(*host_->listing, handover_seen_);
    host_link_.reset();
    host_id_ = own_;
    links_.clear();
    race_.reset();
    last_start_.reset();
    gone_racers_.clear();
    ++race_id_;
    mesh_running_ = loaded_ = loaded_reported_ = in_race_ = false;
    dialing_.reset();
    handover_seen_ = false;
    emit(NetEvent::BecameHost{host_->listing, local_peer_addr(a_.endpoint->addr())});
    co_await broadcast_roster();
    refresh_listing();
    // Hellos of guests that reached this peer early are handled now, behind what already waits.
    for (auto& [from, m] : held_) inputs_tx_.send({from, conn::PeerInput<SessionMessage>{std::move(m), nullptr}});
    held_.clear();
}

void Session::start_listing(const wire::RosterListing& listing, bool claim) {
    realm::ListingOptions options;
    options.timing = timing_;
    auto handle = realm::spawn_listing(a_.endpoint, listing.realm, a_.events, claim, options);
    host_->listing_task.reset();  // the old task ends once the new one exists
    host_->listing_task.emplace(std::move(handle));
}

void Session::refresh_listing() {
    if (!host_ || !host_->listing_task) return;
    HostState& h = *host_;
    if (!h.listing) {
        h.listing_task->set(std::nullopt);
        return;
    }
    std::uint64_t players = 1;
    for (const auto& e : h.roster) players += e.hello && !e.watching && !h.left_players.contains(e.id);
    const ListingValue v = listing_value(h.listing->name, h.listing->track, a_.sim_version, h.race_running, players);
    h.listing_task->set(realm::LobbyInfo{v.name, v.count, v.capacity, v.racing, v.track, v.version});
}

}  // namespace

asio::awaitable<util::Result<void>> run(SessionArgs args) {
    const auto ex = co_await asio::this_coro::executor;
    auto session = std::make_unique<Session>(std::move(args), ex);
    co_return co_await session->run();
}

}  // namespace net::session
