// Whole sessions on loopback through relays: a host behind a NAT that others cannot reach, the
// take-over address and the network report.
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "loop.hpp"
#include "relay_server.hpp"
#include "udp_proxy.hpp"
#include "net/conn.hpp"
#include "net/protocols.hpp"
#include "session_peers.hpp"

namespace {

using namespace std::chrono_literals;
using net_test::check;
using net::NetCommand;
using net::NetEvent;
using namespace net_test::session;

struct NatRelay {
    std::shared_ptr<udp_proxy::Proxy> proxy;
    std::shared_ptr<relay_server::Server> relay;
    net::RelayEntry entry;
};

// A relay whose second discovery port is reached through a proxy that sends from another port, as
// a NAT that maps each destination apart would: an endpoint behind it raises its NAT flag.
NatRelay nat_relay(asio::io_context& io) {
    NatRelay n;
    n.proxy = udp_proxy::Proxy::start(io, asio::ip::make_address("127.0.0.1"), 2, {}, 3);
    relay_server::Options ro;
    ro.discovery = 0;
    ro.announce_second = n.proxy->mirror(1).port();
    n.relay = *relay_server::Server::start(io, ro);
    n.proxy->set_peer(1, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), n.relay->second_port()));
    n.entry.url = *net::parse_url(fmt::format("http://127.0.0.1:{}", n.relay->local().port()));
    return n;
}

// A host behind a NAT that others cannot reach says so in the race's member flags, so that it
// dials the mesh itself.
TEST(Session, AHostBehindANatFlagsItselfInTheRace) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        auto nat = nat_relay(io);
        auto host = start(io, book, "Host", std::nullopt, false, net::SIM_VERSION, fast_timing(),
                          [&](net::Endpoint::Options& o, net::session::SessionArgs&) { o.relays.push_back(nat.entry); });
        nat.proxy->set_peer(0, host->ep->local());
        co_await host->ep->online();
        check(host->ep->behind_nat(), "the host is behind the NAT");
        const RawGuest g = co_await raw_guest(io, host);
        if (!g.conn) co_return;
        auto guest = g.conn;
        check(co_await roster_of(*host, 2), "listed");
        host->send(NetCommand::SetTrack{choice()});
        std::optional<net::wire::RaceStart> rs;
        for (int i = 0; i < 8 && !rs; ++i) {
            auto in = co_await guest->next();
            if (!in) break;
            auto m = net::wire::decode(in->bytes);
            if (m && std::holds_alternative<net::wire::RaceStart>(*m)) rs = std::get<net::wire::RaceStart>(*m);
        }
        check(rs && rs->member_flags.size() == 2 && rs->member_flags[0] != 0 && rs->member_flags[1] == 0,
              rs ? fmt::format("member flags {}", fmt::join(rs->member_flags, " ")) : "no race start");
        host->stop.reset();
        co_await until([&] { return host->ended(); });
        g.ep->close();
        nat.proxy->close();
        nat.relay->close();
    });
}

// The guest that takes over announces its address with its home relay, as the first host does, so
// that the join command it copies works for players who reach it only through the relay.
TEST(Session, TheTakeOverAddressNamesTheHomeRelay) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        relay_server::Options ro;
        ro.discovery = 0;
        auto relay = *relay_server::Server::start(io, ro);
        net::RelayEntry entry;
        entry.url = *net::parse_url(fmt::format("http://127.0.0.1:{}", relay->local().port()));
        auto host = start(io, book, "Host");
        co_await next<NetEvent::Address>(*host);
        auto b = start(io, book, "B", host->id(), false, net::SIM_VERSION, fast_timing(),
                       [&](net::Endpoint::Options& o, net::session::SessionArgs&) { o.relays.push_back(entry); });
        co_await b->ep->online();
        check(co_await roster_of(*b, 2), "b listed");
        host->stop.reset();
        auto became = co_await next<NetEvent::BecameHost>(*b);
        check(became && became->addr == net::local_peer_addr(b->ep->addr()) && became->addr.relay == entry.url,
              became ? became->addr.text() : "b did not take over");
        b->stop.reset();
        co_await until([&] { return host->ended() && b->ended(); });
        relay->close();
    });
}

// A guest that reaches the host only through a relay sees that relay as its one path to the host.
TEST(Session, TheNetworkReportNamesTheRelay) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        relay_server::Options ro;
        ro.discovery = 0;
        auto relay = *relay_server::Server::start(io, ro);
        net::RelayEntry entry;
        entry.url = *net::parse_url(fmt::format("http://127.0.0.1:{}", relay->local().port()));
        const auto by_relay = [&](bool only) {
            return [&entry, only](net::Endpoint::Options& o, net::session::SessionArgs&) {
                o.relays.push_back(entry);
                o.relay_only = only;
                o.lookup = nullptr;
            };
        };
        auto host = start(io, book, "Host", std::nullopt, false, net::SIM_VERSION, fast_timing(), by_relay(false));
        co_await next<NetEvent::Address>(*host);
        co_await host->ep->online();
        auto g = start(io, book, "G", host->id(), false, net::SIM_VERSION, fast_timing(), by_relay(true));
        check(co_await roster_of(*g, 2), "g listed");
        g->send(NetCommand::NetInfo{});
        auto info = co_await next<NetEvent::NetInfo>(*g);
        const std::string want = "relay:" + entry.url.text();
        check(info && info->peers.size() == 1 && info->peers[0].id == host->id() && info->peers[0].paths.size() == 1 &&
                  info->peers[0].paths[0].address == want && info->peers[0].paths[0].relay && info->peers[0].paths[0].selected,
              info && !info->peers.empty() && !info->peers[0].paths.empty() ? info->peers[0].paths[0].address : "no path");
        for (auto& p : peers_of(host, g)) p->stop.reset();
        co_await until([&] { return host->ended() && g->ended(); });
        relay->close();
    });
}

}  // namespace
