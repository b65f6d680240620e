// Whole lobby sessions on loopback (session_peers.hpp): starting a peer and the waits on it.
// An inline coroutine in a header is emitted in every object that uses it, and g++ 12 at -O3 then
// links one copy's frame to the destroy function of another that the linker has discarded (test_net
// did not link in a Release build): the coroutines the tests share are defined here, once.
#include "session_peers.hpp"

namespace net_test::session {

namespace {

asio::awaitable<util::Result<asio::ip::udp::endpoint>> look_up(std::shared_ptr<Book> book, net::PeerId id) {
    const auto it = book->where.find(id);
    if (it == book->where.end()) co_return util::fail("nobody knows {}", id.text());
    co_return it->second;
}

asio::awaitable<void> shut_down(std::shared_ptr<net::Endpoint> ep, std::shared_ptr<std::optional<util::Result<void>>> r,
                                util::Result<void> ended) {
    co_await ep->shut_down();
    *r = std::move(ended);
}

// g++ 12 destroys a converted temporary inside an awaited call twice; messages are built out here.
std::vector<std::uint8_t> deaf_hello() { return raw(net::wire::Hello{1, 0, net::SIM_VERSION, "Deaf", false}); }

}  // namespace

std::shared_ptr<Peer> start(asio::io_context& io, std::shared_ptr<Book> book, std::string name, std::optional<net::PeerId> join,
                            bool watching, std::uint32_t sim, net::Timing timing, const Tweak& tweak) {
    net::Endpoint::Options o;
    o.alpns = {net::LOBBY_ALPN, net::MESH_ALPN};
    o.timing = timing;
    o.lookup = [book](net::PeerId id) { return look_up(book, id); };
    net::session::SessionArgs args;
    args.character = 3;
    if (tweak) tweak(o, args);
    auto p = std::make_shared<Peer>();
    p->name = name;
    p->ep = *net::Endpoint::bind(io, o);
    book->where[p->ep->id()] = p->ep->local();
    auto [ctx, crx] = net::make_queue<NetCommand>();
    auto [etx, erx] = net::make_queue<NetEvent>();
    auto [stx, srx] = net::make_stop();
    p->commands = std::move(ctx);
    p->events = std::move(erx);
    p->stop = std::move(stx);
    if (join) args.role.target = net::PeerAddr{*join, std::nullopt};
    args.events = std::move(etx);
    args.commands = std::move(crx);
    args.stop = std::move(srx);
    args.nickname = name;
    args.endpoint = p->ep;
    args.sim_version = sim;
    args.watching = watching;
    // The endpoint goes as the program's does once its session has ended, and the peer counts as
    // ended only then: a simulation that ended meanwhile would leave its timers holding the rest.
    asio::co_spawn(io, net::session::run(std::move(args)), [r = p->result, ep = p->ep](std::exception_ptr e, util::Result<void> res) {
        util::Result<void> ended = e ? util::fail("threw") : std::move(res);
        asio::co_spawn(ep->io(), shut_down(ep, r, std::move(ended)), asio::detached);
    });
    return p;
}

asio::awaitable<bool> until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() >= end) co_return false;
        co_await sleep(5ms);
    }
    co_return true;
}

asio::awaitable<bool> roster_of(Peer& p, std::size_t n, std::size_t w) {
    for (;;) {
        auto r = co_await next<NetEvent::Roster>(p);
        if (!r) co_return false;
        if (r->players.size() == n && r->watchers.size() == w) co_return true;
    }
}

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<RawGuest> raw_guest(asio::io_context& io, std::shared_ptr<Peer> host, net::Limits limits) {
    net::Endpoint::Options o;
    o.timing = fast_timing();
    o.limits = limits;
    RawGuest g;
    g.ep = *net::Endpoint::bind(io, o);
    auto dialed = co_await g.ep->connect(host->ep->local(), host->id(), net::LOBBY_ALPN);
    check(bool(dialed), "connected");
    if (!dialed) co_return g;
    g.conn = *dialed;
    auto hello = deaf_hello();
    (void)co_await g.conn->send(std::move(hello));
    co_return g;
}
#pragma GCC diagnostic pop

}  // namespace net_test::session
