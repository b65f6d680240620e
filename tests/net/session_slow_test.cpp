// Whole sessions on loopback: guests too slow to take what the host sends them, and what each side
// then tells its player.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "loop.hpp"
#include "net/conn.hpp"
#include "net/protocols.hpp"
#include "session_peers.hpp"

namespace {

using namespace std::chrono_literals;
using net_test::check;
using net::NetCommand;
using net::NetEvent;
using namespace net_test::session;

// A guest that takes nothing more (it never reads, so its stream credit runs out) holds the host
// only until the send deadline: it is closed as too slow, with a code of its own.
TEST(Session, AGuestThatNeverReadsIsClosedAsTooSlow) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        net::Timing t = fast_timing();
        t.send_deadline = 300ms;
        auto host = start(io, book, "Host", std::nullopt, false, net::SIM_VERSION, t);
        co_await next<NetEvent::Address>(*host);
        const RawGuest g = co_await raw_guest(io, host);
        if (!g.conn) co_return;
        auto deaf = g.conn;
        check(co_await roster_of(*host, 2), "listed");
        for (int i = 0; i < 1'100; ++i) host->send(NetCommand::Notice{"x"});
        co_await deaf->closed();
        const auto info = deaf->close_info();
        check(info && info->code == net::conn::CLOSE_TOO_SLOW && info->reason == "too slow", "closed as too slow");
        host->send(NetCommand::NetInfo{});
        check(bool(co_await next<NetEvent::NetInfo>(*host)), "the host goes on");
        host->stop.reset();
        co_await until([&] { return host->ended(); });
    });
}

// The host dropped this guest as too slow to read: it is told so, not that it went silent.
TEST(Session, AGuestDroppedAsTooSlowIsToldSo) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        net::Endpoint::Options o;
        o.alpns = {net::LOBBY_ALPN};
        o.timing = fast_timing();
        auto fake_host = *net::Endpoint::bind(io, o);
        book->where[fake_host->id()] = fake_host->local();
        auto guest = start(io, book, "Slow", fake_host->id());
        auto c = co_await fake_host->accept();
        check(c != nullptr, "the guest dialled");
        if (!c) co_return;
        (void)co_await c->next();  // its Hello
        c->close(net::conn::CLOSE_TOO_SLOW, "too slow");
        check(co_await until([&] { return guest->ended(); }), "the guest's session ended");
        const auto& r = *guest->result;
        check(r.has_value() && !r.value(), "with an error");
        if (r && !r.value())
            check(r.value().error() ==
                      "the host dropped you: this computer took none of its messages for 5 seconds. You can join the lobby again",
                  r.value().error());
        fake_host->close();
    });
}

// A guest too slow to take the hand-over is not dropped for it: the old host's close ("handed
// over") sends it on to the next host like the others.
TEST(Session, AGuestTooSlowForTheHandOverIsNotDropped) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        net::Timing t = fast_timing();
        t.send_deadline = 300ms;
        auto host = start(io, book, "Host", std::nullopt, false, net::SIM_VERSION, t);
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id());
        check(co_await roster_of(*a, 2), "a listed");
        // A guest that reads nothing and takes one stream: the roster that lists it.
        net::Limits one_stream;
        one_stream.max_open_streams = 1;
        const RawGuest g = co_await raw_guest(io, host, one_stream);
        if (!g.conn) co_return;
        auto deaf = g.conn;
        check(co_await roster_of(*a, 3), "the deaf guest listed");
        check(!deaf->close_info(), "still open before the hand-over");
        host->send(NetCommand::Promote{a->id()});
        check(bool(co_await next<NetEvent::BecameHost>(*a)), "a became host");
        co_await deaf->closed();
        const auto info = deaf->close_info();
        check(info && info->code == 0 && info->reason == "handed over",
              info ? fmt::format("closed with {} \"{}\"", info->code, info->reason) : "not closed");
        for (auto& p : peers_of(host, a)) p->stop.reset();
        co_await until([&] { return host->ended() && a->ended(); });
        g.ep->close();
    });
}

}  // namespace
