/*
 * Runs the lobby session on a thread of its own and gives the game a handle to it. start() keeps
 * one end of the command, event and stop channels for the NetHandle and moves the other ends into
 * the thread. There run_thread, main and run_session pass the parameters on in turn: one owns the
 * runtime, one binds the endpoint, one runs the session and closes. Errors on that path come back
 * to the game as a Failed event. A shared count of live threads lets wait_for_threads wait even
 * for those whose handle is gone.
 */
#include "net/thread.hpp"

#include <condition_variable>
#include <exception>

#include "net/names.hpp"
#include "net/protocols.hpp"
#include "net/relays.hpp"
#include "net/session/run.hpp"
#include "util/thread.hpp"

namespace net {

namespace {

session::Run built_in_session() { return [](session::SessionArgs args) { return session::run(std::move(args)); }; }

std::string stopped_text(std::string_view why) { return fmt::format("the network thread stopped: {}", why); }

// How many threads start() made are still running.
struct LiveThreads {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};
// Threads keep a reference to this after their handle is gone, so it has static storage and not an
// owner that could go first.
LiveThreads& live_threads() {
    static LiveThreads live;
    return live;
}

}  // namespace

// The event receiver sits on the heap with its mutex: a mutex cannot move, but the handle must.
NetHandle::NetHandle(StopSender stop, QueueSender<NetCommand> commands, QueueReceiver<NetEvent> events, std::thread thread)
    : stop_(std::move(stop)), commands_(std::move(commands)), events_(std::make_unique<Events>()), thread_(std::move(thread)) {
    events_->receiver = std::move(events);
}

NetHandle& NetHandle::operator=(NetHandle&& o) noexcept {
    if (this != &o) {
        // The old session is let go first; assigning over a std::thread that is still joinable
        // would terminate the process.
        drop();
        stop_ = std::move(o.stop_);
        commands_ = std::move(o.commands_);
        events_ = std::move(o.events_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

NetHandle::~NetHandle() { drop(); }

// The session sees its stop first; the thread is never waited for.
void NetHandle::drop() {
    stop_.reset();
    // A moved-from handle has no joinable thread, so this is skipped for it. Destroying a joinable
    // std::thread would terminate the process.
    if (thread_.joinable()) thread_.detach();
    events_.reset();
    commands_.reset();
}

void NetHandle::send(NetCommand command) const { commands_.send(std::move(command)); }
void NetHandle::set_listing(std::optional<wire::RosterListing> listing) const {
    send({NetCommand::SetListing{std::move(listing)}});
}
void NetHandle::set_lobby_flag(std::uint8_t flag) const { send({NetCommand::SetLobbyFlag{flag}}); }
void NetHandle::relay_pads(std::vector<Pad> pads, std::uint8_t slot, std::uint32_t tick) const {
    send({NetCommand::RelayPads{std::move(pads), slot, tick}});
}
void NetHandle::end_race() const { send({NetCommand::EndRace{}}); }
void NetHandle::stop_race() const { send({NetCommand::StopRace{}}); }
void NetHandle::send_pad(Pad pad) const { send({NetCommand::Pad{pad}}); }
void NetHandle::loaded() const { send({NetCommand::Loaded{}}); }
void NetHandle::send_bot_pads(std::vector<Pad> pads) const { send({NetCommand::BotPads{std::move(pads)}}); }

std::vector<NetEvent> NetHandle::take_events() {
    // Null once the handle has been moved from; such a handle reports no events.
    if (!events_) return {};
    std::lock_guard lock(events_->mutex);
    return events_->receiver.take_all();
}

util::Result<NetHandle> start(std::optional<PeerAddr> target, bool watching, std::uint8_t character,
                              std::string_view nickname, StartOptions options) {
    auto [event_tx, event_rx] = make_queue<NetEvent>();
    auto [command_tx, command_rx] = make_queue<NetCommand>();
    auto [stop_tx, stop_rx] = make_stop();
    StartParams params;
    params.role.target = std::move(target);
    // A host is never a watcher, whatever the caller passed.
    params.watching = params.role.host() ? false : watching;
    params.character = character;
    params.nickname = names::clean_nickname(nickname);
    params.commands = std::move(command_rx);
    params.events = std::move(event_tx);
    params.stop = std::move(stop_rx);
    params.options = std::move(options);
    std::thread thread;
    auto& live = live_threads();
    {
        std::lock_guard lock(live.mutex);
        // Counted before the thread exists, so a wait_for_threads right after start() cannot see
        // zero while the thread is yet to run. If making the thread throws, the catch below takes
        // the count back.
        ++live.count;
    }
    try {
        thread = std::thread([p = std::move(params), &live]() mutable {
            util::set_thread_name("net");
            run_thread(std::move(p));
            // Counted down only after run_thread has returned, when its io_context is already
            // destroyed.
            std::lock_guard lock(live.mutex);
            --live.count;
            live.ended.notify_all();
        });
    } catch (const std::exception& e) {
        std::lock_guard lock(live.mutex);
        --live.count;
        return util::fail("the network thread: {}", e.what());
    }
    return NetHandle(std::move(stop_tx), std::move(command_tx), std::move(event_rx), std::move(thread));
}

bool wait_for_threads(std::chrono::milliseconds limit) {
    auto& live = live_threads();
    std::unique_lock lock(live.mutex);
    return live.ended.wait_for(lock, limit, [&] { return live.count == 0; });
}

void run_thread(StartParams params) {
    // A copy, taken before params moves into main, so a failure can still be reported after the
    // coroutine has used up the rest.
    auto events = params.events;
    try {
        asio::io_context io(1);
        std::exception_ptr escaped;
        // With a completion handler, asio hands over an exception from main as a pointer. It is
        // kept and thrown again after run() returns, so the catch blocks below serve both main and
        // the runtime itself.
        asio::co_spawn(io, main(std::move(params)), [&](std::exception_ptr e) { escaped = e; });
        io.run();
        if (escaped) std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
        events.send({NetEvent::Failed{stopped_text(e.what())}});
    } catch (...) {
        events.send({NetEvent::Failed{stopped_text("an unknown error")}});
    }
}

asio::awaitable<void> main(StartParams params) {
    auto events = std::move(params.events);
    const EndpointConfig config = relay_map();
    Endpoint::Options options;
    options.address = params.options.address;
    options.port = params.options.port;
    options.timing = params.options.timing;
    options.lookup = params.options.lookup;
    options.alpns = {LOBBY_ALPN, MESH_ALPN};
    options.relays = config.relays;
    options.relay_only = config.relay_only;
    // The cast relies on main being spawned on an io_context, as run_thread does.
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    auto bound = Endpoint::bind(io, std::move(options));
    if (!bound) {
        params.commands.reset();
        params.stop.reset();
        events.send({NetEvent::Failed{bound.error()}});
        co_return;
    }
    params.events = std::move(events);
    co_await run_session(std::move(*bound), std::move(params));
}

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_session(std::shared_ptr<Endpoint> endpoint, StartParams params) {
    auto events = std::move(params.events);
    // Logged in at the home relay (or every relay failed), so the address the session reports
    // names it.
    co_await endpoint->online();
    auto stop = std::make_shared<StopReceiver>(std::move(params.stop));
    session::SessionArgs args;
    args.role = std::move(params.role);
    args.events = events;
    args.commands = std::move(params.commands);
    args.nickname = std::move(params.nickname);
    args.endpoint = endpoint;
    args.sim_version = params.sim_version;
    args.watching = params.watching;
    args.character = params.character;
    // The session owns the stop receiver; whether it fired is read through the shared state.
    const auto stop_state = stop->shared_state();
    args.stop = std::move(*stop);
    const session::Run run = params.options.session ? params.options.session : built_in_session();
    // Only a starting value: run either replaces it or throws, and then `escaped` is reported
    // instead.
    util::Result<void> result = util::fail("");
    std::optional<std::string> escaped;
    try {
        result = co_await run(std::move(args));
    } catch (const std::exception& e) {
        // A catch block cannot co_await, so only the text is kept here and the endpoint is shut
        // down after it, on the same path as a normal end.
        escaped = e.what();
    }
    co_await endpoint->shut_down();
    endpoint.reset();
    if (escaped) {
        events.send({NetEvent::Failed{stopped_text(*escaped)}});
    } else if (!result) {
        events.send({NetEvent::Failed{result.error()}});
    } else {
        // An end without an error is expected only when the game asked for it, which shows as no
        // stop sender left. Otherwise the game still holds its handle and must be told that the
        // session is over.
        bool asked;
        {
            std::lock_guard lock(stop_state->mutex);
            asked = stop_state->senders == 0;
        }
        if (!asked) events.send({NetEvent::Failed{stopped_text("the lobby session ended by itself")}});
    }
}
#pragma GCC diagnostic pop

}  // namespace net
