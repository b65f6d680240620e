/*
 * Deals with the realm in two ways: it keeps one lobby listed there, and it asks once for the
 * public lobbies. For a listing, the ListingHandle and a coroutine share a ListingState; the
 * handle changes it and rings, and the task wakes, looks again and publishes, hands over or ends.
 * After an error the task dials again, with growing pauses. A query runs on a thread and
 * io_context of its own and sends one result through a queue. Both send their requests through
 * exchange.
 */
#include "net/realm.hpp"
#include "net/relays.hpp"

#include <cstdlib>

#include "net/protocols.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"
#include "util/unicode.hpp"

#ifndef BRUMAK_DEFAULT_REALM
// Used when the build defines no other. The text must parse as an endpoint id, or default_realm_id
// panics.
#define BRUMAK_DEFAULT_REALM "f17bad9bf642eda0cb30062f3f1275b60c00bdde679b996270355f682b7bbc8f"
#endif

namespace net::realm {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* NOT_LISTED = "the lobby is not listed in the realm";
constexpr const char* NONSENSE = "the realm answered nonsense";
constexpr const char* TOO_FAST = "asking the realm too often";
constexpr const char* FULL = "the realm is full";

// The place where a waiting hand_over gets its answer, shared with the queued request. The first
// result given stays and later ones are dropped; cancelling the bell wakes the waiter.
struct Reply {
    explicit Reply(const asio::any_io_executor& ex) : bell(ex) {}
    std::optional<util::Result<void>> result;
    asio::steady_timer bell;
    void give(util::Result<void> r) {
        if (result) return;
        result = std::move(r);
        bell.cancel();
    }
};

struct HandOverRequest {
    PeerId new_host;
    std::shared_ptr<Reply> reply;
};

}  // namespace

// Shared by the handle (the session) and the task, both on the network thread.
struct ListingState {
    explicit ListingState(const asio::any_io_executor& ex) : bell(ex) {}
    std::optional<LobbyInfo> value;
    // Goes up with each change of value, so the task can tell after a suspension whether the value
    // moved meanwhile.
    std::uint64_t version = 0;
    bool handle_gone = false;
    // Set when the task ends. From then on hand_over refuses at once, since nobody would take its
    // request.
    bool task_gone = false;
    std::deque<HandOverRequest> hand_overs;
    std::chrono::milliseconds hand_over_limit{20'000};
    asio::steady_timer bell;

    // Ends a wait that is under way; with nobody waiting, the ring leaves no trace. What happened
    // must therefore be written to the fields before ringing.
    void ring() { bell.cancel(); }
    // Until rung or `until`; callers look at the state before every wait.
    asio::awaitable<void> wait(Clock::time_point until) {
        bell.expires_at(until);
        // A ring ends the wait with an error code, which is taken here so that it does not become
        // an exception.
        asio::error_code ec;
        co_await bell.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    void refuse_hand_overs() {
        while (!hand_overs.empty()) {
            hand_overs.front().reply->give(util::fail_text(NOT_LISTED));
            hand_overs.pop_front();
        }
    }
};

PeerId default_realm_id() {
    auto id = PeerId::parse(BRUMAK_DEFAULT_REALM);
    if (!id) util::panic("BRUMAK_DEFAULT_REALM is not an endpoint id");
    return *id;
}

PeerId realm_id() {
    const char* raw = std::getenv("ZKR_REALM");
    // An unset variable, or one that is not an endpoint id, falls back to the default without a
    // message.
    if (raw && util::valid_utf8(raw)) {
        if (auto id = PeerId::parse(raw)) return *id;
    }
    return default_realm_id();
}

asio::awaitable<util::Result<RealmAnswer>> exchange(Connection& connection, const RealmRequest& request,
                                                    const Timing& timing) {
    auto bytes = co_await connection.request(encode(request), MAX_ANSWER, timing.realm_answer);
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return decode_answer(*bytes);
}

std::chrono::milliseconds next_pause(std::chrono::milliseconds d, std::chrono::milliseconds max) {
    // With a first pause of 5 s and a maximum of 60 s, the pauses would be 5, 10, 20, 40, 60, 60
    // s.
    return std::min(d * 2, max);
}

// --- the listing ------------------------------------------------------------------------------

ListingHandle::ListingHandle(PeerId realm, std::shared_ptr<ListingState> state) : realm_(realm), state_(std::move(state)) {}

ListingHandle& ListingHandle::operator=(ListingHandle&& o) noexcept {
    // Without this test, assigning a handle to itself would drop its own listing. Otherwise the
    // old listing is told to end before the other state is taken over.
    if (this != &o) {
        drop();
        realm_ = o.realm_;
        state_ = std::move(o.state_);
    }
    return *this;
}

ListingHandle::~ListingHandle() { drop(); }

// Tells the task that the session has let go, and does not wait for it. The task has its own
// reference to the state, so the reset here does not pull it away. After a move or an earlier drop
// there is nothing to do.
void ListingHandle::drop() {
    if (!state_) return;
    state_->handle_gone = true;
    state_->ring();
    state_.reset();
}

void ListingHandle::set(std::optional<LobbyInfo> value) {
    // An equal value neither raises the version nor rings, so callers may set the same value
    // repeatedly without causing a new publish.
    if (!state_ || state_->value == value) return;
    state_->value = std::move(value);
    ++state_->version;
    state_->ring();
}

asio::awaitable<util::Result<void>> ListingHandle::hand_over(PeerId new_host) {
    // This copy keeps the state alive while the coroutine is suspended, even if the handle is
    // dropped or moved from in that time.
    auto state = state_;
    if (!state || state->task_gone) co_return util::fail_text(NOT_LISTED);
    auto reply = std::make_shared<Reply>(co_await asio::this_coro::executor);
    state->hand_overs.push_back(HandOverRequest{new_host, reply});
    state->ring();
    // The timer is deadline and doorbell in one: it runs out after the limit, or give cancels it
    // early. Nothing suspends between queueing the request and this wait, so on the one network
    // thread no answer can come before the wait has begun.
    reply->bell.expires_after(state->hand_over_limit);
    asio::error_code ec;
    co_await reply->bell.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Both a ring and the deadline lead here, so the stored result tells them apart, not the error
    // code.
    if (reply->result) co_return std::move(*reply->result);
    reply->result = util::fail_text(NOT_LISTED);  // an answer that comes later is not taken
    co_return util::fail("the realm did not answer");
}

namespace {

// What one answer to a Claim or Publish means; nothing: it was taken.
std::optional<std::string> refusal_text(const RealmAnswer& a) {
    // The callers have already handled the answers they accept, so what is left is one of these
    // two refusals or an answer that does not fit the request.
    if (a.kind == RealmAnswer::Kind::Refused && a.refusal == RealmRefusal::TooFast) return TOO_FAST;
    if (a.kind == RealmAnswer::Kind::Refused && a.refusal == RealmRefusal::Full) return FULL;
    return NONSENSE;
}

struct Listing {
    std::shared_ptr<Endpoint> endpoint;
    PeerId realm;
    QueueSender<NetEvent> events;
    // Cleared once the realm has answered the claim, so later connections of this task go straight
    // to publishing.
    bool claim;
    ListingOptions options;
    std::shared_ptr<ListingState> state;

    asio::awaitable<void> run();
    // One connection's life: nothing after a clean end, else the error; `ended` when the task ends.
    asio::awaitable<std::optional<std::string>> connection(bool& clean, bool& ended);
};

// Wakes the task when the connection closes, as the state's timer knows nothing of connections.
// The weak pointer keeps this watcher from holding the state alive after the task and the handle
// are gone.
asio::awaitable<void> watch_close(std::shared_ptr<Connection> conn, std::weak_ptr<ListingState> state) {
    co_await conn->closed();
    if (auto s = state.lock()) s->ring();
}

asio::awaitable<std::optional<std::string>> Listing::connection(bool& clean, bool& ended) {
    const Timing& timing = options.timing;
    auto dialed = co_await endpoint->connect(realm, REALM_ALPN);
    if (!dialed) co_return dialed.error();
    std::shared_ptr<Connection> conn = *dialed;
    asio::co_spawn(co_await asio::this_coro::executor, watch_close(conn, state), asio::detached);
    // Closes on every way out, including the early error returns. Letting go of conn would not be
    // enough, since watch_close holds a reference too.
    struct Closer {
        std::shared_ptr<Connection> conn;
        ~Closer() { conn->close(0, ""); }  // a no-op after a close with its own reason
    } closer{conn};

    if (claim) {
        RealmRequest req;
        req.kind = RealmRequest::Kind::Claim;
        auto a = co_await exchange(*conn, req, timing);
        if (!a) co_return a.error();
        // Having nothing to claim is as good as a claim that worked, because publishing follows
        // either way. Any other answer leaves claim set, and the next connection tries again.
        const bool taken = a->kind == RealmAnswer::Kind::Done ||
                           (a->kind == RealmAnswer::Kind::Refused && a->refusal == RealmRefusal::NothingToClaim);
        if (!taken) co_return refusal_text(*a);
        claim = false;
    }
    // What this connection last sent. It starts empty, so the first pass on a new connection
    // always publishes.
    std::optional<LobbyInfo> listed;
    for (;;) {
        // Publish what the session wants listed, unless this connection listed exactly that.
        if (!state->value) {
            conn->close(0, "unlisted");
            clean = true;
            co_return std::nullopt;
        }
        // Read before the exchange suspends. If seen is 4 and the session sets a new value during
        // the publish, version becomes 5, and the inner loop breaks at once to publish again.
        std::uint64_t seen = state->version;
        if (listed != state->value) {
            RealmRequest req;
            req.kind = RealmRequest::Kind::Publish;
            req.info = *state->value;
            auto a = co_await exchange(*conn, req, timing);
            if (!a) co_return a.error();
            if (a->kind == RealmAnswer::Kind::Done) {
                // Reported only for the first publish on a connection; later updates that are
                // taken pass silently.
                if (!listed) events.send({NetEvent::Listing{std::nullopt}});
            } else if (a->kind == RealmAnswer::Kind::Refused && a->refusal == RealmRefusal::Invalid) {
                events.send({NetEvent::Listing{std::string("the realm does not take the listing")}});
            } else {
                co_return refusal_text(*a);
            }
            // Taken from the request, since state->value may have changed during the exchange. It
            // is also set after an Invalid refusal, so this connection does not send the same
            // refused value again.
            listed = req.info;
        }
        // Listed: wait for a change, the handle's end, a hand-over or the realm's end.
        for (;;) {
            // The order of these checks matters: the handle's end comes before all else, and a
            // changed value is published before a hand-over is sent.
            if (state->handle_gone) {
                conn->close(0, "bye");
                clean = true;
                co_return std::nullopt;
            }
            if (state->version != seen) break;
            if (!state->hand_overs.empty()) {
                auto request = std::move(state->hand_overs.front());
                state->hand_overs.pop_front();
                RealmRequest req;
                req.kind = RealmRequest::Kind::HandOver;
                req.new_host = request.new_host.bytes();
                auto a = co_await exchange(*conn, req, timing);
                // A failed or refused hand-over ends only that request. If the connection itself
                // is gone, the next publish or the close_info check finds out.
                if (!a) {
                    request.reply->give(util::fail_text(a.error()));
                } else if (a->kind == RealmAnswer::Kind::Done) {
                    request.reply->give({});
                    conn->close(0, "handed over");
                    // The lobby now belongs to the new host, so run must stop; another round would
                    // publish it again from here.
                    ended = true;
                    co_return std::nullopt;
                } else if (a->kind == RealmAnswer::Kind::Refused) {
                    request.reply->give(util::fail("the realm turned the handover down: {}", refusal_name(a->refusal)));
                } else {
                    request.reply->give(util::fail_text(NONSENSE));
                }
                break;  // stay listed: publish again if the value moved meanwhile
            }
            // Looked at before each wait, because the ring from watch_close may have come during
            // an exchange, when nobody was waiting for it.
            if (conn->close_info()) co_return std::string("the realm closed the connection");
            co_await state->wait(Clock::time_point::max());
        }
    }
}

asio::awaitable<void> Listing::run() {
    auto d = options.timing.retry_first;
    std::optional<std::string> last_error;
    for (;;) {
        // Nothing to list yet: wait, turning hand-overs away.
        for (;;) {
            // A hand-over needs a connection that has the lobby listed, so requests made before
            // that are answered now and not left to time out.
            state->refuse_hand_overs();
            if (state->handle_gone) {
                state->task_gone = true;
                co_return;
            }
            if (state->value) break;
            co_await state->wait(Clock::time_point::max());
        }
        bool clean = false, ended = false;
        std::optional<std::string> error = co_await connection(clean, ended);
        if (ended) break;
        // A clean end means the value was withdrawn or the handle is gone. The loop at the top
        // tells which: it waits for a new value or ends the task.
        if (clean) {
            d = options.timing.retry_first;
            last_error.reset();
            continue;
        }
        // The same error in a row is sent once: five failed dials with one text give one event,
        // and a different text gives another.
        if (error && error != last_error) {
            events.send({NetEvent::Listing{*error}});
            last_error = error;
        }
        if (options.on_pause) options.on_pause(d);
        const auto until = Clock::now() + d;
        // A ring ends the wait early but not the pause: it only turns new hand-overs away, and the
        // loop then waits for the rest of the time.
        while (Clock::now() < until) {
            state->refuse_hand_overs();
            co_await state->wait(until);
        }
        state->refuse_hand_overs();
        d = next_pause(d, options.timing.retry_max);
    }
    // Reached only after a granted hand-over. Requests queued behind it are refused here, and the
    // flag turns away those that come later.
    state->task_gone = true;
    state->refuse_hand_overs();
}

}  // namespace

ListingHandle spawn_listing(std::shared_ptr<Endpoint> endpoint, PeerId realm, QueueSender<NetEvent> events, bool claim,
                            ListingOptions options) {
    auto& io = endpoint->io();
    auto state = std::make_shared<ListingState>(io.get_executor());
    // Copied before options is moved into the task below; io was likewise taken before endpoint is
    // moved.
    state->hand_over_limit = options.timing.hand_over;
    auto task = std::make_shared<Listing>(Listing{std::move(endpoint), realm, std::move(events), claim, std::move(options), state});
    // The lambda holds the task and asio keeps the lambda until its coroutine ends, so the Listing
    // outlives its own member coroutine.
    asio::co_spawn(io, [task]() -> asio::awaitable<void> { co_await task->run(); }, asio::detached);
    return ListingHandle(realm, std::move(state));
}

// --- the public lobby query -------------------------------------------------------------------

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<QueryResult> query_lobbies(PeerId realm, QueryOptions options) {
    // The cast holds only if the caller runs this coroutine on an io_context, as spawn_lobby_query
    // does.
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    Endpoint::Options eo;
    eo.address = options.address;
    eo.lookup = options.lookup;
    eo.timing = options.timing;
    const EndpointConfig config = relay_map();
    for (const auto& r : config.relays) eo.relays.push_back(r);
    eo.relay_only = config.relay_only;
    auto bound = Endpoint::bind(io, std::move(eo));
    if (!bound) co_return std::unexpected(bound.error());
    auto endpoint = *bound;
    // Replaced by the exchange before it is read. It stands outside the block so that the dialed
    // connection is let go before the endpoint closes.
    util::Result<RealmAnswer> answer = util::fail("");
    {
        auto dialed = co_await endpoint->connect(realm, REALM_ALPN);
        if (!dialed) {
            endpoint->close();
            co_return std::unexpected(dialed.error());
        }
        RealmRequest req;
        req.kind = RealmRequest::Kind::Lobbies;
        answer = co_await exchange(**dialed, req, options.timing);
        (*dialed)->close(0, "bye");
    }
    endpoint->close();
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->kind != RealmAnswer::Kind::Lobbies) co_return util::fail_text(NONSENSE);
    const std::string own = version_text(options.sim_version);
    std::vector<PublicLobby> out;
    for (const auto& l : answer->lobbies) {
        auto host = PeerId::from_bytes(l.host);
        // An entry whose host key is not valid is left out, and the other lobbies are still
        // returned.
        if (!host) continue;
        // Lobbies of another version stay in the list with the flag false: "brumak/lobby/18 sim
        // 12" does not match an own text ending in "sim 11".
        out.push_back(PublicLobby{l.info.name, l.info.track, *host, l.info.racing, l.info.version == own, l.info.players,
                                  l.info.max_players});
    }
    co_return out;
}
#pragma GCC diagnostic pop

LobbyQuery& LobbyQuery::operator=(LobbyQuery&& o) noexcept {
    if (this != &o) {
        // Destroying or overwriting a joinable std::thread ends the program, and joining could
        // block until the query's time limit. The thread works only on values it captured, so it
        // can outlive this object.
        if (thread.joinable()) thread.detach();
        thread = std::move(o.thread);
        result = std::move(o.result);
    }
    return *this;
}

LobbyQuery::~LobbyQuery() {
    if (thread.joinable()) thread.detach();
}

util::Result<LobbyQuery> spawn_lobby_query(QueryOptions options) {
    const PeerId realm = realm_id();
    auto [tx, rx] = make_queue<QueryResult>();
    LobbyQuery q;
    q.result = std::move(rx);
    try {
        q.thread = std::thread([realm, options = std::move(options), tx = std::move(tx)]() mutable {
            util::set_thread_name("realm");
            // Stands if the time runs out before the query completes.
            QueryResult result = util::fail("the realm took too long");
            try {
                asio::io_context io(1);
                const auto limit = options.timing.realm_query;
                asio::co_spawn(io, query_lobbies(realm, std::move(options)), [&](std::exception_ptr e, QueryResult r) {
                    if (e) result = util::fail("the realm query stopped");
                    else result = std::move(r);
                    // The endpoint may still have work pending, so without the stop run_for could
                    // go on until the limit although the result is there.
                    io.stop();
                });
                // When time runs out, io is destroyed with the query still suspended in it. The
                // result is declared outside the try block, so it outlives both and can still be
                // sent.
                io.run_for(limit);
            } catch (const std::exception& e) {
                result = util::fail("the network thread stopped: {}", e.what());
            }
            tx.send(std::move(result));
        });
    } catch (const std::exception& e) {
        // Starting a thread can throw when the system has none to give; the caller gets that as an
        // ordinary error.
        return util::fail("the network thread: {}", e.what());
    }
    return q;
}

}  // namespace net::realm
