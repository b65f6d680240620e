/*
 * Runs the network thread on loopback with small stand-alone sessions in place of the lobby's own,
 * and checks which events reach the other end of the queues. Most tests go through `launch`, which
 * calls `net::run_thread` on a thread the test joins, so that the event queue is complete when it
 * is read. The last one goes through `net::start`, whose threads are detached: it has to poll with
 * `wait_events` and wait for the threads at the end. `echo` leaves what it was started with in a
 * shared `Seen`.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/thread.hpp"

namespace {

using namespace std::chrono_literals;

// Written on the network thread and read by the test, hence the mutex. A test that has joined the
// thread may read it without the lock.
struct Seen {
    std::mutex mutex;
    bool ran = false;
    net::session::SessionRole role;
    std::string nickname;
    bool watching = false;
    std::uint8_t character = 0;
};

// A session that answers every Say with a Notice of the same text, until its stop fires.
asio::awaitable<util::Result<void>> echo(net::session::SessionArgs args, std::shared_ptr<Seen> seen) {
    {
        // The block lets the lock go before the first co_await. Held across a suspension, it would
        // keep out the test, which polls the same fields.
        std::lock_guard lock(seen->mutex);
        seen->ran = true;
        seen->role = args.role;
        seen->nickname = args.nickname;
        seen->watching = args.watching;
        seen->character = args.character;
    }
    // An empty command means the sending end is gone. Only then does the session go on to wait for
    // its stop.
    for (;;) {
        auto command = co_await net::receive(args.commands);
        if (!command) break;
        if (auto* say = std::get_if<net::NetCommand::Say>(&command->v)) args.events.send({net::NetEvent::Notice{say->text}});
    }
    // Returning before the stop would count as a session that ended by itself and give a Failed
    // event.
    co_await net::stopped(args.stop);
    co_return util::Result<void>{};
}

// The test's ends of the three channels. `stop` is optional so that a test can fire it with
// reset(). The thread must be joined before a Run is destroyed, or std::terminate is called.
struct Run {
    net::QueueSender<net::NetCommand> commands;
    net::QueueReceiver<net::NetEvent> events;
    std::optional<net::StopSender> stop;
    std::thread thread;
};

// Port 0 lets the system pick a free port, so tests do not collide.
Run launch(net::session::Run session, std::uint16_t port = 0) {
    auto [etx, erx] = net::make_queue<net::NetEvent>();
    auto [ctx, crx] = net::make_queue<net::NetCommand>();
    auto [stx, srx] = net::make_stop();
    net::StartParams p;
    p.commands = std::move(crx);
    p.events = std::move(etx);
    p.stop = std::move(srx);
    p.options.session = std::move(session);
    p.options.address = asio::ip::make_address("127.0.0.1");
    p.options.port = port;
    Run r{std::move(ctx), std::move(erx), std::move(stx), {}};
    r.thread = std::thread([p = std::move(p)]() mutable { net::run_thread(std::move(p)); });
    return r;
}

// Any other event becomes a text of its own instead of being skipped, so a stray one breaks the
// comparison too.
std::vector<std::string> failures(const std::vector<net::NetEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (auto* f = std::get_if<net::NetEvent::Failed>(&e.v)) out.push_back(f->text);
        else out.push_back("another event");
    }
    return out;
}

// `r` still holds its stop sender and its command sender while the thread ends, so each of these
// endings comes from the session alone.
TEST(NetThread, SessionEndingsGiveOneFailedEvent) {
    struct Case {
        const char* what;
        net::session::Run session;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"an error", [](net::session::SessionArgs) -> asio::awaitable<util::Result<void>> {
                         co_return util::fail("the host said no");
                     },
                     {"the host said no"}});
    cases.push_back({"an exception", [](net::session::SessionArgs) -> asio::awaitable<util::Result<void>> {
                         throw std::runtime_error("boom");
                         // Never reached, but it makes the lambda a coroutine. Without it the
                         // exception would leave the call itself, not the awaitable.
                         co_return util::Result<void>{};
                     },
                     {"the network thread stopped: boom"}});
    cases.push_back({"success without a stop", [](net::session::SessionArgs) -> asio::awaitable<util::Result<void>> {
                         co_return util::Result<void>{};
                     },
                     {"the network thread stopped: the lobby session ended by itself"}});
    for (auto& c : cases) {
        auto r = launch(c.session);
        r.thread.join();
        EXPECT_EQ(failures(r.events.take_all()), c.expected) << c.what;
        r.commands.send({net::NetCommand::EndRace{}});  // nobody listens: dropped without a fault
        EXPECT_TRUE(r.events.take_all().empty()) << c.what;
    }
}

TEST(NetThread, BindFailureGivesOneFailedAndNoAddress) {
    asio::io_context io;
    // Keeps its port bound for the whole test, so the thread is sent to one that is in use.
    asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto seen = std::make_shared<Seen>();
    auto r = launch([seen](net::session::SessionArgs a) { return echo(std::move(a), seen); }, taken.local_endpoint().port());
    r.thread.join();
    const auto f = failures(r.events.take_all());
    ASSERT_EQ(f.size(), 1u);
    EXPECT_NE(f[0].find("could not bind"), std::string::npos) << f[0];
    EXPECT_FALSE(seen->ran);
}

TEST(NetThread, StopSignalEndsTheSessionWithoutEvents) {
    // As when the game drops its handle before the endpoint is even bound.
    auto seen = std::make_shared<Seen>();
    auto r = launch([seen](net::session::SessionArgs a) { return echo(std::move(a), seen); });
    // `echo` needs both resets: without the second it would wait for commands for ever, without
    // the first for its stop, and join() would hang.
    r.stop.reset();
    r.commands.reset();
    r.thread.join();
    EXPECT_TRUE(r.events.take_all().empty());
    EXPECT_TRUE(seen->ran);
}

// Polls the events until `done` holds or a generous deadline (the sanitizer build under load is slow).
template <class Pred>
std::vector<net::NetEvent> wait_events(net::NetHandle& h, Pred done) {
    // `done` is asked after each take, so events that are already there count. At the deadline it
    // returns what has come so far, so the caller must check the result itself.
    std::vector<net::NetEvent> all;
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        for (auto& e : h.take_events()) all.push_back(std::move(e));
        if (done(all) || std::chrono::steady_clock::now() >= until) return all;
        std::this_thread::sleep_for(5ms);
    }
}

TEST(NetThread, StartCarriesCommandsAndEventsInOrder) {
    // Destroyed last, after both handles: their detached threads must end before the test does,
    // or they would still run while the process exits.
    struct ThreadsEnd {
        ~ThreadsEnd() { EXPECT_TRUE(net::wait_for_threads(30s)) << "a network thread outlived its handle"; }
    } threads_end;
    auto seen = std::make_shared<Seen>();
    net::StartOptions o;
    o.session = [seen](net::session::SessionArgs a) { return echo(std::move(a), seen); };
    o.address = asio::ip::make_address("127.0.0.1");
    // The name is two spaces and 20 letters. The expected "abcdefghijkl" shows that the spaces go
    // before the cut to 12: cut first, only ten letters would be left.
    auto host = net::start(std::nullopt, true, 3, "  abcdefghijklmnopqrst", o);
    ASSERT_TRUE(host) << host.error();
    for (int i = 0; i < 50; ++i) host->send({net::NetCommand::Say{std::to_string(i)}});
    auto events = wait_events(*host, [](auto& all) { return all.size() >= 50; });
    ASSERT_EQ(events.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(std::get<net::NetEvent::Notice>(events[i].v).text, std::to_string(i));
    {
        std::lock_guard lock(seen->mutex);
        EXPECT_TRUE(seen->role.host());
        EXPECT_FALSE(seen->watching) << "a host never only watches";
        EXPECT_EQ(seen->nickname, "abcdefghijkl");
        EXPECT_EQ(seen->character, 3);
    }
    const auto target = net::PeerAddr{net::Identity::generate().id, std::nullopt};
    auto guest = net::start(target, true, 0, "\x01\x02  ", o);
    ASSERT_TRUE(guest) << guest.error();
    // The guest's session writes over the host's fields in the same `Seen`. A host has no target,
    // so a target means the guest has written, and as it writes all fields under one lock, the
    // others are its own too.
    wait_events(*guest, [&](auto&) { std::lock_guard lock(seen->mutex); return seen->role.target.has_value(); });
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->role.target, target);
    EXPECT_TRUE(seen->watching);
    EXPECT_EQ(seen->nickname, "");
}

}  // namespace
