#pragma once
// The session's state and its loop's parts, shared by the files that hold them: run.cpp (the loop,
// pending connections, outboxes), host_pass.cpp (the host's limits, the roster, joining),
// guest_pass.cpp (the host link and its dial), search.cpp (the search for a host), commands.cpp
// (the game's commands), messages.cpp (peers' messages and departures) and races.cpp (races, pads,
// hand-over).
#include "net/session/run.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <sodium.h>

#include "net/conn.hpp"
#include "net/names.hpp"
#include "net/protocols.hpp"
#include "net/session/lobby.hpp"
#include "net/session/outbox.hpp"
#include "net/realm.hpp"
#include "util/log.hpp"

namespace net::session {

// Bot slot counts of a link: the bots' driver (slot 0) sends them, everybody else receives them.
inline std::pair<std::size_t, std::size_t> bot_counts(const RaceRecord& race, const PeerId& own, const PeerId& peer) {
    if (race.members.empty()) return {0, 0};
    if (race.members[0] == own) return {race.brain_bots, 0};
    if (race.members[0] == peer) return {0, race.brain_bots};
    return {0, 0};
}

}  // namespace net::session

namespace net::session::impl {

using Clock = net::Clock;


using wire::SessionMessage;
using Input = std::pair<PeerId, conn::PeerInput<SessionMessage>>;
using TrackKey = std::pair<std::uint32_t, std::uint64_t>;

// Track answers: one under way to each member at a time, and at most MAX_TRACK_ANSWERS tracks
// over all members besides the racers of the race under way asking for its track (at most a grid
// of them); what a member asks for meanwhile waits its turn, at most MAX_TRACK_WAITING
// asks of it (the oldest gives way). An answer whose member takes none of it for the stream stall
// limit is given up, so a member that never reads holds one track's bytes for that long at most.
constexpr std::size_t MAX_TRACK_ANSWERS = 3;
constexpr std::size_t MAX_TRACK_WAITING = 4;
constexpr auto PAD_TICK = std::chrono::milliseconds(33);
// A pad tick later than this after the last one: this peer's own loop stood still in between.
constexpr auto STALL_GAP = 3 * PAD_TICK;
constexpr auto PING_TICK = std::chrono::seconds(2);
// A guest that has heard nothing from its host for QUIET_HOST pings it every QUIET_PING_TICK:
// once a partition heals, the host's acknowledgement of the first ping that gets through is heard
// within a round trip, where a ping each PING_TICK left a guest two or three tries under loss
// before its silence limit, the transport's own probes backed off by then for seconds.
constexpr auto QUIET_HOST = 2 * PING_TICK;
constexpr auto QUIET_PING_TICK = std::chrono::milliseconds(250);
constexpr auto LISTING_TICK = std::chrono::seconds(1);
// Rosters go to the members at most this often: at the bounds of players and watchers, 2 a second
// of at most 3.4 KB to each of 39 members.
constexpr auto ROSTER_PACE = std::chrono::milliseconds(500);
// Beyond a guest's limits, for the packets this peer sent last to reach it.
constexpr auto STOOD_STILL_MARGIN = std::chrono::seconds(1);
// What a guest closes its host link with when it has heard nothing from it for the silence limit:
// a host that reads it after standing still knows that this guest gave it up.
constexpr std::string_view HOST_SILENT = "silent";
// What a host closes a guest's older lobby connection with when the guest connects again.
constexpr std::string_view REJOINED = "rejoined";
// In a race a guest gives its host's link this much beyond the silence limit: a host whose machine
// stood still for some seconds (a closed lid, a swapping machine) keeps its race, as a guest does.
// Past it the race is lost to everyone all the same; the host is not dialled again (this wait
// stands for the dial again that a lobby's host gets), so that the guests have a lobby again
// within half a minute of the host's going even when the next in line fails them for its turn.
constexpr auto HOST_STALL_IN_RACE = std::chrono::seconds(7);

inline std::string removed_text(std::chrono::seconds silence) {
    return fmt::format("the host removed you: nothing came from you for {} seconds. You can join the lobby again, but not this race",
                       silence.count());
}

inline std::string too_slow_text(std::chrono::milliseconds deadline) {
    return fmt::format("the host dropped you: this computer took none of its messages for {:g} seconds. You can join the lobby again",
                       static_cast<double>(deadline.count()) / 1000.0);
}

inline std::string no_hello_text(std::chrono::milliseconds limit) {
    return fmt::format("the host heard no Hello from this computer within {:g} seconds. You can join the lobby again",
                       static_cast<double>(limit.count()) / 1000.0);
}

// What a guest is told when its host closes its connection to send it away (removed, too slow,
// no Hello, turned away or crowded out), joined or still on its first connection; none for any
// other close.
inline std::optional<std::string> host_close_text(const std::optional<CloseInfo>& info, const Timing& timing) {
    if (!info || !info->by_peer || !info->application) return std::nullopt;
    switch (info->code) {
    case conn::CLOSE_REMOVED: return removed_text(timing.silence);
    case conn::CLOSE_TOO_SLOW: return too_slow_text(timing.send_deadline);
    case conn::CLOSE_NO_HELLO: return no_hello_text(timing.hello);
    case conn::CLOSE_TURNED_AWAY:
    case conn::CLOSE_CROWDED: return fmt::format("the host turned you away: {}", clean_host_text(info->reason, false));
    default: return std::nullopt;
    }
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
    std::optional<asio::ip::address> source;  // none through a relay
    bool member = false;  // its key raced or said Hello here before: the bound on mute ones spares it
    // Hellos and Renames beyond the bucket wait here, the latest of each kind, for the next token.
    NameBucket names{Clock::time_point{}};
    bool name_paid = false;
    std::optional<SessionMessage> deferred_hello, deferred_rename;
    // A second connection of a member whose first stands, held until it says Hello (when it takes
    // the first one's place) and since when: it may be a late attempt of a dial the member no
    // longer waits for, which the member closes, or the member started again.
    std::shared_ptr<Connection> next_conn;
    Clock::time_point next_at{};
};

struct PendingStart {
    RaceChoice race;
    // Only who was in the lobby by then is waited for: a stream of fresh joins that never say
    // Hello (a new key each, or one key rejoining) cannot hold the start past the Hello limit.
    Clock::time_point since{};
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
    struct TrackLine {
        std::optional<TrackKey> sending;  // the answer under way
        bool counted = false;             // it carries a track, and counts against the total
        std::deque<TrackKey> waiting;     // asked since, each once, in order
        bool holds(const TrackKey& k) const { return sending == k || std::find(waiting.begin(), waiting.end(), k) != waiting.end(); }
    };
    std::map<PeerId, TrackLine> track_lines;
    std::size_t tracks_sending = 0;
    std::deque<PeerId> track_turns;  // members whose next answer waits for room among the tracks, in order
    // Each track's answer as it goes, encoded once and held by the sends under way: the members
    // taking one track at once hold one copy of it between them, not one each.
    struct EncodedTrack {
        std::weak_ptr<const std::vector<std::uint8_t>> from;  // the cached buffer it was made of
        std::weak_ptr<const std::vector<std::uint8_t>> bytes;
    };
    std::map<TrackKey, EncodedTrack> encoded_tracks;
    bool track_answers_due() const {
        return std::any_of(track_lines.begin(), track_lines.end(), [](const auto& l) { return l.second.sending || !l.second.waiting.empty(); });
    }
    std::optional<wire::RosterListing> listing;
    std::optional<realm::ListingHandle> listing_task;
    std::optional<std::pair<PeerId, Clock::time_point>> pending_handover;
    // The members whose pads some member's links do not bring it: (reporter, slot) to the first tick
    // of them the reporter lacks. At most every other racer's slot for each member of the race.
    std::map<std::pair<PeerId, std::uint64_t>, std::uint32_t> pad_relays;
    // The newest pads of each guest racer, as many as a sending window keeps, for those relays.
    std::map<std::uint64_t, PadWindow> pad_history;
    bool roster_dirty = false;      // sent at the end of a pass, carrying the latest state
    bool roster_joined = false;     // a Hello taken since the last roster: who plays or watches changed
    Clock::time_point roster_sent{};  // when the last roster went
    Clock::time_point race_started;  // the start or restart the race waits on
    std::set<PeerId> waived;         // watchers the start no longer waits for
    // A member asks for a track it lacks only once the race has started, and one answer may take
    // the track's own send limit: its loading limit runs from when its first answer of the race's
    // track has all reached it, and not at all while that answer goes (an answer that ran out its
    // limit brought nothing: the limit ran from the start). Only the first answer of each start or
    // restart counts, so a member asking again and again holds the race no longer than that.
    TrackKey race_track{};
    std::map<PeerId, Clock::time_point> track_there;
};

// What a candidate dialled ahead of its turn made of this peer's Hello: it listed this peer, or
// holds it off (it looks for a host itself, or crowds it out with others) and gets its turn; or it
// failed (sent this peer away, answered with what would end its session, closed, or listed it in
// no roster within the Hello limit of the first Hello) and gets none. Read on a connection of its
// own, which is closed at its turn: the candidate is dialled again then, as a host takes the
// newest connection. One that says nothing is asked again each PROBE_AGAIN: an honest guest that
// has not yet lost its host holds a dialler's Hello for a take-over of its own and says nothing
// either, and refuses the next dial once it looks for a host itself.
inline constexpr auto PROBE_AGAIN = std::chrono::seconds(2);
struct Probe {
    enum class Verdict { Pending, Turn, Failed };
    Verdict verdict = Verdict::Pending;
    std::shared_ptr<Connection> conn;
    Clock::time_point hello_at;
    std::optional<std::string> words;  // what it said that would have ended this session
    void drop() {
        if (conn) conn->close(0, "");
        conn.reset();
    }
};

// A guest's search for a host, from the loss of its host until a lobby has listed it for the
// settle time (or it took the lobby over). Its candidates are fixed when it begins: what a host
// found on the way lists adds none, so that a host that lists strangers, leaves out its reader or
// names nobody as the next host holds nobody longer than its own turn. Each candidate has one
// turn, which ends at the dial window and the Hello limit after it began, or at the Hello limit
// after this peer's Hello went to it, whichever comes first, unless it has listed this peer by
// then. The candidates ahead of this peer are dialled and told Hello side by side, so those turns
// overlap, and SEARCH_BOUND ends the whole search whatever they do.
// A host dial under way, which this peer calls off once nobody waits for its answer: a dial
// whose attempts went on could still reach the candidate after this peer had joined it on another
// connection, and the host takes a member's newer connection for its rejoin (closing the one in use).
struct DialStop {
    bool stopped = false;
    std::function<void()> stop;  // ends the attempts not through yet and the wait between them
    void now() {
        if (std::exchange(stopped, true)) return;
        if (stop) stop();
    }
};

struct HostSearch {
    std::vector<PeerId> candidates;
    Clock::time_point began;
    std::optional<PeerId> turn;
    Clock::time_point turn_began;
    std::optional<Clock::time_point> hello_at;   // this peer's Hello went to the candidate
    std::optional<Clock::time_point> redial_at;  // it refused us, looking for a host itself: dialled again then
    std::optional<Clock::time_point> listed;     // its roster has listed this peer since
    // The last words of a candidate that would have ended this session from its own host.
    std::optional<std::string> words;
    // Candidates dialled before their turn, while the one whose turn it is has not answered: when
    // the dial began, whether it ended and whether the candidate answered (none: unreachable).
    // An answer is not kept: by its turn the connection may be gone, so it is dialled again then.
    struct Ahead {
        Clock::time_point began;
        bool done = false;
        bool answered = false;
        std::shared_ptr<DialStop> dial;
        std::shared_ptr<Probe> probe;  // once it answered
        std::optional<Clock::time_point> first_hello;  // the Hello limit runs from it
    };
    std::map<PeerId, Ahead> ahead;
    // The candidate whose turn it is was told Hello ahead of it: its turn waits for that verdict.
    bool turn_on_probe = false;
    // Calls off the dials ahead that are still under way, and their probes.
    void stop_ahead() {
        for (auto& [_, a] : ahead) {
            if (a.dial) a.dial->now();
            if (a.probe) a.probe->drop();
        }
        ahead.clear();
    }
    Clock::time_point last_dial;
    void clear_turn() {
        turn.reset();
        hello_at.reset();
        redial_at.reset();
        turn_on_probe = false;
    }
};

struct RaceStartData {
    std::vector<std::uint8_t> characters;
    std::vector<PeerId> members;
    std::uint64_t player = 0;
    std::uint64_t brain_bots = 0;
};

inline std::string name_or_key(const std::string& nickname, const PeerId& id) {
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

class Session {
public:
    Session(SessionArgs args, asio::any_io_executor ex)
        : a_(std::move(args)), ex_(ex), wake_(ex), timing_(a_.endpoint->options().timing), rng_(randombytes_random()) {
        own_ = a_.endpoint->id();
    }

    ~Session() {
        for (auto& [_, box] : outboxes_) box->stop();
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
    // A message to a guest, put in its outbox: a guest too slow to take it is closed.
    void to_guest(const std::shared_ptr<Connection>& c, const SessionMessage& m) { post(c, encoded(m), latest_kind(m), true); }
    // A message to the host, put in its outbox; the loop hears of a fatal one that the host does
    // not take.
    void to_host(const SessionMessage& m, SendTag tag = SendTag::Fatal) {
        if (host_link_) post(host_link_, encoded(m), latest_kind(m), false, tag);
    }
    static std::shared_ptr<const std::vector<std::uint8_t>> encoded(const SessionMessage& m) {
        return std::make_shared<const std::vector<std::uint8_t>>(wire::encode(m));
    }
    // State of which only the latest value matters: a newer copy takes the place of one still
    // waiting, at the end of the outbox, so that what a member reads is always a subsequence of
    // what was put in for it (nothing comes before what was put in ahead of it).
    static int latest_kind(const SessionMessage& m) {
        return std::holds_alternative<wire::Roster>(m) || std::holds_alternative<wire::Standings>(m) ? static_cast<int>(m.index()) : -1;
    }
    void post(const std::shared_ptr<Connection>& c, std::shared_ptr<const std::vector<std::uint8_t>> bytes, int latest, bool close_slow,
              SendTag tag = SendTag::None, bool acked = false);
    // Closes the connection once everything already in its outbox has gone (or was given up).
    void post_close(const std::shared_ptr<Connection>& c, std::uint64_t code, std::string reason);
    void on_send_result(const SendResult& r);

    // ---- loop ----
    bool may_have(int b) const;
    asio::awaitable<bool> branch(int b);
    asio::awaitable<void> end_of_pass();

    // ---- roster ----
    void broadcast_roster();
    using Filter = std::function<bool(const RosterEntry&)>;
    void broadcast(const SessionMessage& m, const Filter* to = nullptr);
    void guest_joined(std::shared_ptr<Connection> c);
    bool member_key(const PeerId& id);
    void bound_mute(const std::optional<asio::ip::address>& source);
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
    void turn_away(const PeerId& from, std::string reason);
    std::size_t watchers_besides(const PeerId& id) const;
    std::optional<std::string> players_full(const RosterEntry& e) const;
    void take_early_go();
    asio::awaitable<void> host_limits();
    void start_pending_race();
    asio::awaitable<void> racer_left(const PeerId& peer);
    void stood_still(Clock::duration how_long);
    void check_went_on();
    void went_on();
    void take_over();
    void dial_host(const PeerId& candidate);
    std::shared_ptr<DialStop> spawn_dial(const PeerId& candidate, bool ahead);
    void end_search();
    void take_host_link(const PeerId& candidate, std::shared_ptr<Connection> c);
    void dial_ahead();
    void start_probe(const PeerId& candidate, std::shared_ptr<Connection> c, HostSearch::Ahead& a);
    void judge_turn_probe();
    void probe_again();
    // Messages held for a take-over (see hold): the newest Hello, Rename and GuestFlag of each
    // player and watcher of a full lobby.
    std::size_t max_held() const { return 3 * (MAX_PLAYERS + a_.endpoint->options().limits.max_watchers); }
    void begin_search();
    void try_candidate(const PeerId& candidate);
    void end_turn();
    void host_search();
    bool host_silent() const;
    void ping_quiet_host();
    Clock::time_point host_heard() const;
    bool looking_for_host() const { return !host_ && (!host_link_ || (search_ && !search_->listed)); }
    bool refuse_lobby_conn(const std::shared_ptr<Connection>& c);
    void refuse_held_lobby_conns();
    bool refused_by_candidate(const PeerId& p, const conn::Closed& closed);
    void host_ends(std::string words);
    void refresh_listing();
    void start_listing(const wire::RosterListing& listing, bool claim);
    void make_mesh(const std::vector<std::uint8_t>& flags, bool dial);
    void send_pads(MeshLink& link);
    asio::awaitable<void> pad_tick();
    bool resumed_from_stall();
    bool all_racers(const std::function<bool(const PeerId&)>& ok) const;
    void note_apart();
    std::vector<std::shared_ptr<Connection>> peer_connections() const;
    void ping_sweep();
    void keep_pending(std::shared_ptr<Connection> c);
    bool known_member(const PeerId& id) const;
    void drop_next_conn(RosterEntry& e);
    void hold(const PeerId& from, SessionMessage m);
    void lend_for_tracks();
    void track_asked(const PeerId& from, const TrackKey& key);
    void serve_tracks();
    void answer_next(const PeerId& to);
    bool racer_of_start(const PeerId& id) const;
    std::shared_ptr<const std::vector<std::uint8_t>> encoded_track(const TrackKey& key, const std::shared_ptr<const std::vector<std::uint8_t>>& source);
    bool left_racer(const PeerId& id) const {
        const auto slot = race_ ? race_->slot_of(id) : std::nullopt;
        return slot && *slot < race_->karts && gone_racers_.contains(id);
    }
    void on_pads(const PeerId& from, const wire::Pads& p);
    void on_bot_pads(const PeerId& from, const wire::BotPads& p);
    std::uint32_t furthest_played() const;
    void unplaced_run(const PeerId& from, MeshLink& l, const Gap& gap, const std::string& what);
    void far_run(const PeerId& from, MeshLink& l);
    std::uint32_t have_end(std::uint64_t slot) const;
    void delivered_to(std::uint64_t slot, std::uint32_t end);
    void report_missing();
    void relay_to_reporters();
    void on_relayed(const wire::PadsFromHost& m);
    void on_missing(const PeerId& from, const wire::PadsMissing& m);
    void forget_relays();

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
    // Each track answer that ended (to whom, which track), and whether the member has all of it.
    QueueSender<std::pair<std::tuple<PeerId, std::uint32_t, std::uint64_t>, bool>> track_done_tx_;
    QueueReceiver<std::pair<std::tuple<PeerId, std::uint32_t, std::uint64_t>, bool>> track_done_;
    QueueSender<std::pair<PeerId, std::shared_ptr<Connection>>> dial_results_tx_;
    QueueReceiver<std::pair<PeerId, std::shared_ptr<Connection>>> dial_results_;
    QueueSender<std::shared_ptr<Connection>> accepted_tx_;
    QueueReceiver<std::shared_ptr<Connection>> accepted_;
    QueueSender<SendResult> send_results_tx_;
    QueueReceiver<SendResult> send_results_;
    // Every connection this peer sends lobby messages on, by its identity, until its end is heard.
    std::map<std::uint64_t, std::shared_ptr<Outbox>> outboxes_;

    std::optional<HostState> host_;
    // guest
    std::shared_ptr<Connection> host_link_;
    std::vector<PeerId> roster_ids_;
    std::map<PeerId, std::string> roster_names_;
    std::optional<wire::RosterListing> roster_listing_;
    // The number of the roster this guest shows, from its host link: an older one that completes
    // later is not shown over it. A new link starts afresh (the host may have started again).
    std::optional<std::uint32_t> roster_shown_;
    std::deque<std::pair<PeerId, SessionMessage>> held_;
    bool handover_seen_ = false;
    // The host whose HandOver this guest took, when it named another player: that host sends no
    // roster after it, so one of its rosters read later was sent before it.
    std::optional<PeerId> handed_over_by_;
    // When the host first pushed this guest's connection out among others that said no Hello.
    std::optional<Clock::time_point> crowded_since_;
    bool listed_on_link_ = false;  // a roster on the host link in use has listed this peer
    Clock::time_point link_since_{};  // when the host link in use was made
    bool finding_host_ = false;
    std::optional<PeerId> dialing_;
    std::shared_ptr<DialStop> dial_;  // the dial of dialing_
    std::optional<HostSearch> search_;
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
    std::set<PeerId> apart_;  // guest: racers it had no link to when it reported loaded in this lobby's last race
    bool in_race_ = false, loaded_ = false, loaded_reported_ = false, mesh_running_ = false;
    // A Go that came before the race start it belongs to (its race number) and when: nobody waits
    // for a watcher's load, so the host's Go can overtake its race start on the way, and the race
    // starts running once that start comes.
    struct EarlyGo {
        std::uint32_t race = 0;
        Clock::time_point at;
    };
    std::optional<EarlyGo> early_go_;
    std::uint32_t own_ticks_ = 0;  // this peer's own pads queued in the running race
    // The newest of this peer's own pads and its bots' in the running race, as many as a sending
    // window keeps: a link made after they began starts from them.
    PadWindow own_pads_;
    std::vector<PadWindow> own_bot_pads_;
    // A member's pads that its link does not bring: whether this peer has told the host, and since
    // when they trail; and what the host's relay of them has brought, one window per slot.
    struct Lack {
        std::optional<Clock::time_point> behind_since;
        bool reported = false;
    };
    std::map<std::uint64_t, Lack> lacks_;
    std::map<std::uint64_t, PadWindow> relayed_in_;
    Clock::time_point mesh_made_{};  // when this peer made up the mesh of the current race
    Clock::time_point go_at_{};      // when this host sent the current race's Go
    std::map<PeerId, Span> peer_stats_;
    // Every roster this peer sends as host is numbered from here, across take-overs, so that its
    // guests never take one for older than one they hold from it.
    std::uint32_t roster_seq_ = 0;
    // A host that stood still long enough for its guests to give it up: when it woke, for how long
    // it stood, and the players it had then.
    struct StoodStill {
        Clock::time_point at;
        Clock::duration length;
        std::vector<PeerId> players;
        std::vector<std::shared_ptr<Connection>> links;  // their lobby connections at the wake
    };
    std::optional<StoodStill> stood_;
    Clock::time_point next_pad_, next_ping_, next_listing_;
    Clock::time_point next_quiet_ping_{};  // a guest's next ping of a host it has not heard from
    Clock::time_point last_pad_tick_{};
    // The last pass of a guest's host search.
    Clock::time_point last_search_pass_{};
    // How long this peer stood still since it last heard its host (at stood_heard_).
    Clock::duration stood_since_heard_{};
    Clock::time_point stood_heard_{};
    bool silent_in_race_ = false;  // the host link was closed for its silence in a race
};

}  // namespace net::session::impl
