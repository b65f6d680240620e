// The flood of sim_handshake_flood.hpp; its coroutine is defined here once (see sim_raw.cpp).
#include "sim_handshake_flood.hpp"

namespace net_test::sim {

void HandshakeFlood::retarget(netsim::Network& n, const std::shared_ptr<net::Endpoint>& target) {
    // The old Initials is closed before being replaced, while the port stays as it is; dial_on
    // reads the member afresh on each tick, so its next dial goes to the new target.
    if (initials) initials->close();
    const auto at = target->local();
    // The sender holds the port only weakly, so a packet sent after the port is gone is dropped.
    initials = flood::Initials::start(n.io(), at, target->id(), [port = std::weak_ptr(port), at](std::span<const std::uint8_t> bytes) {
        if (auto p = port.lock()) p->send(at, bytes);
    });
}

void HandshakeFlood::stop(netsim::Network& n) {
    // dial_on sees this at its next tick, which the run below reaches at any rate above 10 a
    // second.
    on = false;
    if (initials) initials->close();
    port->close();
    n.run_for(std::chrono::milliseconds(100));
}

namespace {

asio::awaitable<void> dial_on(std::weak_ptr<HandshakeFlood> weak, int rate) {
    net::Timer tick(co_await asio::this_coro::executor);
    // Whole nanoseconds: a rate of 300 gives 3,333,333. The rate must not be 0.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    for (;;) {
        tick.expires_after(period);
        asio::error_code ec;
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Locked only after the wait, and let go each round, so the loop never keeps the flood
        // alive while it sleeps.
        auto f = weak.lock();
        if (!f || !f->on) co_return;
        f->initials->dial();
    }
}

}  // namespace

std::shared_ptr<HandshakeFlood> handshake_flood_at(netsim::Network& n, const std::shared_ptr<net::Endpoint>& target, bool follow_retry, int rate) {
    auto f = std::make_shared<HandshakeFlood>();
    f->port = n.port();
    f->follow_retry = follow_retry;
    // Comes before the receive handler and the dialling start, as both use initials without a null
    // check.
    f->retarget(n, target);
    // The flood owns the port and the port its handler: a strong pointer there would be a cycle.
    std::weak_ptr<HandshakeFlood> weak = f;
    f->port->start([weak](const asio::ip::udp::endpoint&, std::span<const std::uint8_t> bytes) {
        auto f = weak.lock();
        if (!f) return;
        ++f->answered;
        if (f->follow_retry) f->initials->take(bytes);
    });
    asio::co_spawn(n.io(), dial_on(weak, rate), asio::detached);
    return f;
}

}  // namespace net_test::sim
