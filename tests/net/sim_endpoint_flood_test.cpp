// An endpoint that takes connections, on the simulated network, under handshakes that never
// finish and beside packets nobody should answer: who still gets in, what it sends to addresses it
// has not validated, and what a refused dialer is told.
#include <gtest/gtest.h>

#include "net/protocols.hpp"
#include "sim_handshake_flood.hpp"

namespace {

using namespace std::chrono_literals;
using net_test::sim::handshake_flood_at;
using Bytes = std::vector<std::uint8_t>;
using Dialed = util::Result<std::shared_ptr<net::Connection>>;

std::shared_ptr<net::Endpoint> bind_on(netsim::Network& n, net::Limits limits = {}, std::shared_ptr<net::PacketPort> port = nullptr,
                                       net::Endpoint::Options::Presents presents = net::Endpoint::Options::Presents::Own) {
    net::Endpoint::Options o = n.options();
    if (port) o.packets = std::move(port);
    o.alpns = {net::LOBBY_ALPN};
    o.limits = limits;
    o.presents = presents;
    return *net::Endpoint::bind(n.io(), o);
}

// Takes every connection `ep` accepts, and keeps it.
std::shared_ptr<std::vector<std::shared_ptr<net::Connection>>> accept_all(netsim::Network& n, std::shared_ptr<net::Endpoint> ep) {
    auto out = std::make_shared<std::vector<std::shared_ptr<net::Connection>>>();
    asio::co_spawn(
        n.io(),
        [](std::shared_ptr<net::Endpoint> ep, std::shared_ptr<std::vector<std::shared_ptr<net::Connection>>> out) -> asio::awaitable<void> {
            while (auto c = co_await ep->accept()) out->push_back(c);
        }(ep, out),
        asio::detached);
    return out;
}

// `from` dials `to` at its address on `alpn`: the dial's outcome once it has one.
std::shared_ptr<std::optional<Dialed>> dial(netsim::Network& n, std::shared_ptr<net::Endpoint> from, asio::ip::udp::endpoint at, net::PeerId id,
                                            std::string alpn = net::LOBBY_ALPN) {
    auto out = std::make_shared<std::optional<Dialed>>();
    asio::co_spawn(
        n.io(),
        [](std::shared_ptr<net::Endpoint> from, asio::ip::udp::endpoint at, net::PeerId id, std::string alpn,
           std::shared_ptr<std::optional<Dialed>> out) -> asio::awaitable<void> {
            auto c = co_await from->connect(at, id, alpn);
            if (c) {
                if (auto ok = co_await (*c)->confirm(); !ok) c = std::unexpected(ok.error());
            }
            *out = std::move(c);
        }(std::move(from), at, id, std::move(alpn), out),
        asio::detached);
    return out;
}

// 300 handshakes a second from one address that never finish, whether they follow the host's
// Retries or not: a dialer from elsewhere gets in within 2 s, and so does one behind the flood's
// own address (a shared router), whose handshake is done long before the flood's newer ones from
// that address could crowd it out. With all places but eight taken away, the flood holds them all
// and the dialer from elsewhere still gets one: the source that holds the most gives its oldest.
// With room for only two handshakes from an address, or eight in all, the flood's newer ones
// crowd its neighbour out at every try: its dial fails with the host's reason, not "no answer".
TEST(SimEndpointFlood, UnfinishedHandshakesFromOneAddressKeepNoDialerOut) {
    struct Case {
        const char* what;
        bool follow_retry;
        std::size_t per_source, in_all;
        const char* beside;  // the neighbour's failure; none: it gets in
    };
    const net::Limits shipped;
    const char* crowded = "the handshake failed: too many handshakes under way from your address";
    const Case cases[] = {
        {"a flood that never reads an answer", false, shipped.max_handshakes_per_source, shipped.max_handshakes, nullptr},
        {"a flood that follows each Retry", true, shipped.max_handshakes_per_source, shipped.max_handshakes, nullptr},
        {"room for two handshakes from an address", true, 2, shipped.max_handshakes, crowded},
        {"room for eight handshakes in all", true, shipped.max_handshakes_per_source, 8, crowded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
        net::Limits limits;
        limits.max_handshakes_per_source = c.per_source;
        limits.max_handshakes = c.in_all;
        auto host = bind_on(n, limits);
        auto accepted = accept_all(n, host);
        auto f = handshake_flood_at(n, host, c.follow_retry);
        // Past the handshake limit: every stalled handshake the flood could leave is there.
        n.run_for(net::Timing{}.handshake + 1s);
        EXPECT_GT(f->initials->initials(), 1'500u) << "no flood";
        EXPECT_TRUE(accepted->empty()) << "a flood's handshake finished";

        const auto began = n.now();
        auto elsewhere = dial(n, bind_on(n), host->local(), host->id());
        ASSERT_TRUE(n.run_until([&] { return elsewhere->has_value(); }, 10'000ms));
        EXPECT_TRUE(**elsewhere) << (**elsewhere ? "" : (**elsewhere).error());
        EXPECT_LE(n.now() - began, 2'000ms) << "the dial from elsewhere took that long";

        auto beside = dial(n, bind_on(n, {}, n.port_beside(f->port->local())), host->local(), host->id());
        ASSERT_TRUE(n.run_until([&] { return beside->has_value(); }, 10'000ms));
        if (!c.beside) {
            EXPECT_TRUE(**beside) << (**beside ? "" : (**beside).error());
        } else {
            EXPECT_FALSE(**beside) << "the few places of an address were held for a dial 60 ms away";
            if (!**beside) {
                EXPECT_EQ((**beside).error(), c.beside);
            }
        }
        f->stop(n);
        EXPECT_EQ(accepted->size(), c.beside ? 1u : 2u);
        accepted->clear();
        host->close();
        n.run_for(100ms);
    }
}

// The same rate of handshakes that never finish, spread over 300 addresses, one a second from
// each: every place is taken, and no address holds more than one of them. Four players behind one
// address of their own dial at once: each one of theirs is as old as any, and the four together
// are no crowd. All of them get in within 2 s, where the places went first from the address that
// held the most: two of theirs made it that, and the flood pushed them out at every Initial.
TEST(SimEndpointFlood, AFloodSpreadOverManyAddressesCrowdsOutNoPlayersWhoShareOne) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto host = bind_on(n);
    auto accepted = accept_all(n, host);
    constexpr int ADDRESSES = 300;
    std::vector<std::shared_ptr<net_test::sim::HandshakeFlood>> floods;
    for (int i = 0; i < ADDRESSES; ++i) {
        floods.push_back(handshake_flood_at(n, host, true, 1));
        n.run_for(std::chrono::milliseconds(1'000 / ADDRESSES + 1));
    }
    n.run_for(net::Timing{}.handshake + 1s);
    std::uint64_t initials = 0;
    for (const auto& f : floods) initials += f->initials->initials();
    EXPECT_GT(initials, 3'000u) << "no flood";
    EXPECT_TRUE(accepted->empty()) << "a flood's handshake finished";

    auto home = n.port();
    std::vector<std::shared_ptr<std::optional<Dialed>>> dials;
    const auto began = n.now();
    for (int i = 0; i < 4; ++i) dials.push_back(dial(n, bind_on(n, {}, n.port_beside(home->local())), host->local(), host->id()));
    ASSERT_TRUE(n.run_until([&] { return std::all_of(dials.begin(), dials.end(), [](const auto& d) { return d->has_value(); }); }, 10'000ms));
    EXPECT_LE(n.now() - began, 2'000ms);
    for (const auto& d : dials) EXPECT_TRUE(**d) << (**d ? "" : (**d).error());
    for (const auto& f : floods) f->stop(n);
    n.run_for(1s);  // each flood's dialer sees it is stopped at its next dial, a second apart
    EXPECT_EQ(accepted->size(), 4u);
    accepted->clear();
    host->close();
    n.run_for(100ms);
}

// The long header of a packet: its version and connection ids.
struct LongHeader {
    std::uint32_t version = 0;
    Bytes dcid, scid;
    std::size_t end = 0;  // where the ids end
};

std::optional<LongHeader> long_header(std::span<const std::uint8_t> p) {
    if (p.size() < 7 || !(p[0] & 0x80)) return std::nullopt;
    LongHeader h;
    h.version = std::uint32_t{p[1]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 8 | p[4];
    std::size_t at = 5;
    const std::size_t dl = p[at++];
    if (at + dl + 1 > p.size()) return std::nullopt;
    h.dcid.assign(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + dl));
    at += dl;
    const std::size_t sl = p[at++];
    if (at + sl > p.size()) return std::nullopt;
    h.scid.assign(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + sl));
    h.end = at + sl;
    return h;
}

// One Initial from an address that never answers, then a few small packets for the connection:
// around its handshake limit and after it (the closing period, when a close is sent again for a
// late packet), or before it with the endpoint then shutting down (which sends its recent closes
// again on its own). What the endpoint sends there, the handshake's packets, the close and its
// copies, stays within three times what came from there: the address never showed that it reads
// what it is sent, and may be someone else's.
TEST(SimEndpointFlood, NothingToAnUnvalidatedAddressExceedsThreeTimesWhatCameFromIt) {
    const auto limit = net::Timing{}.handshake;
    struct Case {
        const char* what;
        std::vector<std::chrono::milliseconds> small_at;  // from the Initial
        std::optional<std::chrono::milliseconds> shut_down_at;
    };
    const Case cases[] = {
        {"around the handshake limit", {limit - 300ms, limit + 100ms, limit + 300ms, limit + 600ms, limit + 1'000ms, limit + 1'500ms, limit + 2'500ms},
         std::nullopt},
        {"before a shutdown", {1'000ms, 2'000ms}, limit - 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
        auto host = bind_on(n);
        auto stranger = n.port();
        const auto at = host->local(), from = stranger->local();
        bool first = true;
        auto initials = flood::Initials::start(n.io(), at, host->id(), [&](std::span<const std::uint8_t> bytes) {
            if (std::exchange(first, false)) stranger->send(at, bytes);
        });
        Bytes server_cid;
        stranger->start([&](const asio::ip::udp::endpoint&, std::span<const std::uint8_t> bytes) {
            if (auto h = long_header(bytes); h && server_cid.empty()) server_cid = h->scid;
        });
        std::uint64_t in = 0, out = 0;
        n.tap = [&](const netsim::Datagram& d) {
            if (d.from == from && d.to == at) in += d.bytes.size();
            if (d.from == at && d.to == from) out += d.bytes.size();
        };
        const auto began = n.now();
        initials->dial();
        n.run_for(200ms);
        ASSERT_FALSE(server_cid.empty()) << "the endpoint never answered the Initial";
        // Short-header packets for the endpoint's connection id, as cheap as they come.
        const auto small = [&] {
            Bytes p{0x40};
            p.insert(p.end(), server_cid.begin(), server_cid.end());
            p.resize(p.size() + 4, 0x5A);
            stranger->send(at, p);
        };
        const auto until = [&](std::chrono::milliseconds when) {
            if (const auto wait = began + when - n.now(); wait > 0ms) n.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
        };
        for (const auto when : c.small_at) {
            until(when);
            for (int i = 0; i < 2; ++i) small();
        }
        if (c.shut_down_at) {
            until(*c.shut_down_at);
            bool done = false;
            asio::co_spawn(n.io(), [](std::shared_ptr<net::Endpoint> ep, bool* done) -> asio::awaitable<void> {
                co_await ep->shut_down();
                *done = true;
            }(host, &done), asio::detached);
            ASSERT_TRUE(n.run_until([&] { return done; }, 5'000ms));
        }
        n.run_for(1'000ms);
        EXPECT_GT(out, 0u);
        EXPECT_LE(out, 3 * in) << in << " bytes came from the address, " << out << " went there";
        n.tap = nullptr;
        initials->close();
        host->close();
        n.run_for(100ms);
    }
}

// A packet of a version the endpoint does not take, as big as a client's first: its long header
// and zeros after it.
Bytes initial_of_version(std::uint32_t version, std::size_t size = 1'200) {
    Bytes p{0xC0, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16), static_cast<std::uint8_t>(version >> 8),
            static_cast<std::uint8_t>(version)};
    p.push_back(8);
    for (std::uint8_t i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(0xD0 + i));
    p.push_back(8);
    for (std::uint8_t i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(0xE0 + i));
    p.resize(size, 0);
    return p;
}

// The versions a Version Negotiation packet lists, after its ids.
std::vector<std::uint32_t> versions_listed(std::span<const std::uint8_t> p, const LongHeader& h) {
    std::vector<std::uint32_t> out;
    for (std::size_t at = h.end; at + 4 <= p.size(); at += 4)
        out.push_back(std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 | p[at + 3]);
    return out;
}

// A first packet of a version the endpoint does not take, an unknown one or a draft before
// QUIC v1 that the library still knows, is answered with a Version Negotiation packet that lists
// QUIC v1 alone and echoes the packet's ids; nothing else comes back. One smaller than a client's
// first packet gets no answer (it could make the endpoint's answer a larger reflection).
TEST(SimEndpointFlood, AVersionNotTakenIsAnsweredWithTheVersionsThatAre) {
    struct Case {
        const char* what;
        std::uint32_t version;
        std::size_t size;
        bool answered;
    };
    const Case cases[] = {
        {"an unknown version", 0x1a2a3a4a, 1'200, true},
        {"draft 29", 0xff00001d, 1'200, true},
        {"draft 32", 0xff000020, 1'200, true},
        {"the draft of version 2", 0x709a50c4, 1'200, true},
        {"an unknown version in a small packet", 0x1a2a3a4a, 1'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
        auto host = bind_on(n);
        auto stranger = n.port();
        std::vector<Bytes> got;
        stranger->start([&](const asio::ip::udp::endpoint&, std::span<const std::uint8_t> bytes) { got.emplace_back(bytes.begin(), bytes.end()); });
        const Bytes sent = initial_of_version(c.version, c.size);
        stranger->send(host->local(), sent);
        n.run_for(500ms);
        if (!c.answered) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        const auto h = long_header(got[0]);
        const auto asked = long_header(sent);
        ASSERT_TRUE(h && asked);
        EXPECT_EQ(h->version, 0u) << "not a Version Negotiation packet";
        EXPECT_EQ(h->dcid, asked->scid);
        EXPECT_EQ(h->scid, asked->dcid);
        EXPECT_EQ(versions_listed(got[0], *h), std::vector<std::uint32_t>{1});
        host->close();
        n.run_for(100ms);
    }
}

// What a dialer is told when the other end will not have it. A peer of another version refuses
// the protocol identifier (or answers only in versions of QUIC this end does not speak): "the
// other end runs another version", never "no answer". A dialer without a certificate, or with
// one of another kind of key, is told the acceptor's TLS alert; one that finds another key than
// it dialled says so with its own.
TEST(SimEndpointFlood, ARefusedDialerIsToldWhy) {
    using P = net::Endpoint::Options::Presents;
    struct Case {
        const char* what;
        const char* alpn;
        P presents;
        bool wrong_key;
        const char* error;
    };
    const Case cases[] = {
        {"another protocol identifier", "brumak/lobby/999", P::Own, false, "the handshake failed: the other end runs another version"},
        {"no certificate", net::LOBBY_ALPN, P::Nothing, false, "the handshake failed: the other end refused the handshake (TLS alert 116)"},
        {"a certificate of another kind", net::LOBBY_ALPN, P::OtherKind, false,
         "the handshake failed: the other end refused the handshake (TLS alert 42)"},
        {"another key than dialled", net::LOBBY_ALPN, P::Own, true, "the handshake failed (TLS alert 42)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
        auto host = bind_on(n);
        auto accepted = accept_all(n, host);
        auto dialer = bind_on(n, {}, nullptr, c.presents);
        const auto began = n.now();
        auto d = dial(n, dialer, host->local(), c.wrong_key ? dialer->id() : host->id(), c.alpn);
        ASSERT_TRUE(n.run_until([&] { return d->has_value(); }, 10'000ms));
        ASSERT_FALSE(**d) << "the dial was taken";
        EXPECT_EQ((**d).error(), c.error);
        EXPECT_LT(n.now() - began, 1'000ms) << "the refusal was not heard at once";
        EXPECT_TRUE(accepted->empty());
        host->close();
        n.run_for(100ms);
    }

    // An other end that speaks only another version of QUIC answers with Version Negotiation.
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto other = n.port();
    other->start([&](const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> bytes) {
        const auto h = long_header(bytes);
        if (!h) return;
        Bytes vn{0x80, 0, 0, 0, 0, static_cast<std::uint8_t>(h->scid.size())};
        vn.insert(vn.end(), h->scid.begin(), h->scid.end());
        vn.push_back(static_cast<std::uint8_t>(h->dcid.size()));
        vn.insert(vn.end(), h->dcid.begin(), h->dcid.end());
        for (const std::uint8_t b : {0x70, 0x9a, 0x50, 0xc4}) vn.push_back(b);
        other->send(from, vn);
    });
    auto d = dial(n, bind_on(n), other->local(), bind_on(n)->id());
    ASSERT_TRUE(n.run_until([&] { return d->has_value(); }, 10'000ms));
    ASSERT_FALSE(**d);
    EXPECT_EQ((**d).error(), "the handshake failed: the other end runs another version");
}

}  // namespace
