// The coroutines of the hand-driven member (sim_raw.hpp).
// An inline coroutine in a header is emitted in every object that uses it, and g++ 12 at -O3 then
// links one copy's frame to the destroy function of another that the linker has discarded (test_net
// did not link in a Release build): the coroutines the tests share are defined here, once.
#include "sim_raw.hpp"

namespace net_test::sim {

asio::awaitable<void> raw_dial(std::shared_ptr<Raw> r, asio::ip::udp::endpoint at, net::PeerId id, std::string alpn,
                               std::shared_ptr<std::optional<bool>> done) {
    auto c = co_await r->ep->connect(at, id, alpn);
    if (c) {
        net::conn::spawn_peer<wire::Codec>(*c, id, r->in_tx);
        if (alpn == net::LOBBY_ALPN) r->lobby = *c;
        else r->mesh[id] = *c;
    }
    *done = bool(c);
}

asio::awaitable<void> raw_accept(std::shared_ptr<Raw> r, std::shared_ptr<Accepted> out) {
    while (auto c = co_await r->ep->accept()) {
        net::conn::spawn_peer<wire::Codec>(c, c->remote_id(), r->in_tx);
        (*out)[c->remote_id()] = c;
    }
}

asio::awaitable<void> raw_send_bytes(std::shared_ptr<net::Connection> c, std::vector<std::uint8_t> bytes) {
    (void)co_await c->send(std::move(bytes));
}

}  // namespace net_test::sim
