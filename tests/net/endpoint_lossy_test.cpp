// Endpoints whose packets cross a lossy network.
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "loop.hpp"
#include "lossy_proxy.hpp"
#include "net/endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using net_test::check;
using net_test::sleep;

std::shared_ptr<net::Endpoint> mesh_endpoint(asio::io_context& io, bool accepts) {
    net::Endpoint::Options o;
    if (accepts) o.alpns.emplace_back("brumak/mesh/2");
    o.timing.handshake = 10s;
    return *net::Endpoint::bind(io, o);
}

Bytes numbered(std::uint32_t n) {
    Bytes b(900, 0);
    std::memcpy(b.data(), &n, sizeof n);
    return b;
}

constexpr std::uint32_t MARK = 0xFFFF'FFFF;

// A sender far faster than a link that loses a third of its packets can carry: what waits to go
// out stays bounded, so a datagram sent now is not queued behind seconds of stale ones, and the
// link keeps carrying datagrams however long the loss lasts.
TEST(Endpoint, LossyLinkKeepsItsDatagramsFresh) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto a = mesh_endpoint(io, true);
        auto b = mesh_endpoint(io, false);
        net_test::LossyProxy::Faults faults;
        faults.loss_percent = 33;
        auto proxy = net_test::LossyProxy::start(io, a->local(), faults, 41);
        auto dialed = co_await b->connect(proxy->local(), a->id(), "brumak/mesh/2");
        check(bool(dialed), dialed ? "" : dialed.error());
        if (!dialed) co_return;
        auto accepted = co_await a->accept();
        check(bool(accepted), "accepted");
        if (!accepted) co_return;

        struct Seen {
            std::uint64_t count = 0;
            std::optional<std::uint64_t> count_at_mark;
        };
        auto seen = std::make_shared<Seen>();
        asio::co_spawn(io, [](std::shared_ptr<net::Connection> c, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
            for (;;) {
                auto in = co_await c->next();
                if (!in) co_return;
                if (in->kind != net::Incoming::Kind::Datagram || in->bytes.size() < 4) continue;
                std::uint32_t n = 0;
                std::memcpy(&n, in->bytes.data(), sizeof n);
                if (n == MARK) seen->count_at_mark = seen->count;
                else ++seen->count;
            }
        }(accepted, seen), asio::detached);

        // Three thousand datagrams in bursts of ten.
        for (std::uint32_t i = 0; i < 3'000; ++i) {
            (void)(*dialed)->send_datagram(numbered(i));
            if (i % 10 == 9) co_await sleep(1ms);
        }
        const std::uint64_t before_mark = seen->count;
        // The mark is repeated until it arrives: any one copy may be lost.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!seen->count_at_mark && std::chrono::steady_clock::now() < until) {
            (void)(*dialed)->send_datagram(numbered(MARK));
            co_await sleep(20ms);
        }
        check(seen->count_at_mark.has_value(), "the mark arrived");
        // What came between the mark's first send and its arrival had waited in the queue or the
        // network: a bounded few, not the backlog of seconds.
        const std::uint64_t stale = seen->count_at_mark.value_or(before_mark + 100'000) - before_mark;
        check(stale <= 200, fmt::format("{} datagrams queued ahead of a fresh one", stale));
        check(!(*dialed)->close_info(), "the link still stands");
    }, 120s);
}

}  // namespace
