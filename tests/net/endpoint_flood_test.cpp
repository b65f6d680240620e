// An endpoint under handshakes that never finish, sent through a relay by one login, beside an
// honest dialer that reaches it through the same relay: on 127.0.0.1 with the relay in process.
#include <gtest/gtest.h>

#include "flood.hpp"
#include "loop.hpp"
#include "net/endpoint.hpp"
#include "net/protocols.hpp"
#include "net/relay_link.hpp"
#include "relay_server.hpp"

using namespace std::chrono_literals;
using net_test::check;
using net_test::run_loop;
using net_test::sleep;

namespace {

net::Endpoint::Options relayed(const net::RelayEntry& relay) {
    net::Endpoint::Options o;
    o.alpns.emplace_back(net::LOBBY_ALPN);
    o.relays.push_back(relay);
    o.relay_only = true;
    o.timing.lookup_again = 1s;
    return o;
}

// Initials of dials that never go on, `rate` a second, from one relay login to `to`.
asio::awaitable<void> flood_through(std::shared_ptr<net::RelayLink> link, std::shared_ptr<flood::Initials> initials, double rate,
                                    std::shared_ptr<bool> on) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t dialled = 0;
    while (*on) {
        // The rate is kept by the clock: a loaded machine sends the dials it owes.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        for (; dialled < static_cast<std::uint64_t>(elapsed * rate); ++dialled) initials->dial();
        tick.expires_after(2ms);
        asio::error_code ec;
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    (void)link;
}

}  // namespace

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// 300 handshakes a second that never finish, sent as relay frames by one login: they hold no more
// than that login's few places, take no Retry (the relay vouches for its logins), and an honest
// relay-only dialer with a login of its own gets in at once, 2 s on a quiet machine (the bound
// here allows for a loaded one).
TEST(EndpointFlood, UnfinishedHandshakesThroughOneRelayLoginKeepNoRelayedDialerOut) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        relay_server::Options ro;
        ro.discovery = 0;
        auto relay = *relay_server::Server::start(io, ro);
        net::RelayEntry entry;
        entry.url = *net::parse_url(fmt::format("http://127.0.0.1:{}", relay->local().port()));
        auto host = *net::Endpoint::bind(io, relayed(entry));
        std::vector<std::shared_ptr<net::Connection>> accepted;
        asio::co_spawn(
            io,
            [](std::shared_ptr<net::Endpoint> ep, std::vector<std::shared_ptr<net::Connection>>* out) -> asio::awaitable<void> {
                while (auto c = co_await ep->accept()) out->push_back(c);
            }(host, &accepted),
            asio::detached);
        co_await host->online();

        const auto flooder = net::Identity::generate();
        net::RelayLink::Params p;
        p.relay = entry;
        p.id = flooder.id;
        p.seed = flooder.seed;
        p.on_frame = [](net::RelayLink&, const net::PeerId&, std::span<const std::uint8_t>) {};
        p.on_state = [](net::RelayLink&) {};
        auto link = net::RelayLink::start(io, p);
        const auto up_by = std::chrono::steady_clock::now() + 10s;
        while (!link->up() && std::chrono::steady_clock::now() < up_by) co_await sleep(10ms);
        check(link->up(), "the flooder logged in");
        auto initials = flood::Initials::start(io, host->local(), host->id(), [link, to = host->id()](std::span<const std::uint8_t> bytes) {
            link->send(to, bytes);
        });
        auto on = std::make_shared<bool>(true);
        asio::co_spawn(io, flood_through(link, initials, 300, on), asio::detached);
        // Past the handshake limit: every stalled handshake the flood could leave is there.
        co_await sleep(net::Timing{}.handshake + 1s);
        check(initials->initials() > 1'000, fmt::format("no flood: {} Initials", initials->initials()));

        auto honest = *net::Endpoint::bind(io, relayed(entry));
        co_await honest->online();
        const auto began = std::chrono::steady_clock::now();
        auto dialed = co_await honest->connect(host->id(), net::LOBBY_ALPN);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        check(bool(dialed), dialed ? "" : dialed.error());
        if (dialed) check(bool(co_await (*dialed)->confirm()), "the host confirmed the dial");
        check(took < 5s, fmt::format("the relayed dial took {} ms beside the flood", took.count()));
        std::printf("a relayed dial beside 300 unfinished handshakes a second through one login: %lld ms\n", static_cast<long long>(took.count()));
        check(accepted.size() == 1 && accepted[0]->remote_id() == honest->id(), fmt::format("{} connections taken", accepted.size()));
        *on = false;
        initials->close();
        link->close();
        accepted.clear();
        honest->close();
        host->close();
        relay->close();
    });
}
#pragma GCC diagnostic pop
