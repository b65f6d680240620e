// Endpoints on the simulated network, where a packet's every byte can be chosen.
#include <gtest/gtest.h>

#include "net/protocols.hpp"
#include "netsim.hpp"

namespace {

using namespace std::chrono_literals;

// A connection this end closed answers late packets for it with its close. Whether such a
// packet's first byte is 0, as our own control packets' is, is chance (its bits are masked or
// greased): it gets the close all the same, so a run does not turn on the keys' random bytes.
TEST(SimEndpoint, ALatePacketForAClosedConnectionGetsItsCloseWhateverItsFirstByte) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    net::Endpoint::Options o = n.options();
    o.alpns = {net::MESH_ALPN};
    auto a = *net::Endpoint::bind(n.io(), o);
    o = n.options();
    o.alpns = {net::MESH_ALPN};
    auto b = *net::Endpoint::bind(n.io(), o);
    std::shared_ptr<net::Connection> ab, ba;
    asio::co_spawn(
        n.io(),
        [](std::shared_ptr<net::Endpoint> a, std::shared_ptr<net::Endpoint> b, std::shared_ptr<net::Connection>* out) -> asio::awaitable<void> {
            if (auto c = co_await a->connect(b->local(), b->id(), net::MESH_ALPN)) *out = *c;
        }(a, b, &ab),
        asio::detached);
    asio::co_spawn(
        n.io(), [](std::shared_ptr<net::Endpoint> b, std::shared_ptr<net::Connection>* out) -> asio::awaitable<void> { *out = co_await b->accept(); }(b, &ba),
        asio::detached);
    ASSERT_TRUE(n.run_until([&] { return ab && ba; }, 10'000ms));

    // A short-header packet from b names one of a's connection ids.
    std::vector<std::uint8_t> late;
    n.tap = [&](const netsim::Datagram& d) {
        if (d.from == b->local() && !d.bytes.empty() && !(d.bytes[0] & 0x80)) late = d.bytes;
    };
    ASSERT_TRUE(ba->send_datagram(std::vector<std::uint8_t>(8, 1)));
    ASSERT_TRUE(n.run_until([&] { return !late.empty(); }, 1'000ms));
    ab->close(0, "bye");
    n.run_for(200ms);

    for (const std::uint8_t first : {std::uint8_t{0x40}, std::uint8_t{0x00}}) {
        SCOPED_TRACE(testing::Message() << "first byte " << int{first});
        late[0] = first;
        int answers = 0;
        n.tap = [&](const netsim::Datagram& d) { answers += d.from == a->local() && d.to == b->local(); };
        n.inject(b->local(), a->local(), late);
        n.run_for(100ms);
        EXPECT_EQ(answers, 1);
    }
    n.tap = nullptr;
}

}  // namespace
