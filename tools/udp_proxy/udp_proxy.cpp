/*
 * Relays datagrams between peers through one socket per peer, with faults applied on the way. A
 * receive loop on each mirror finds the sender by its source endpoint and hands the packet to
 * forward, which counts it, decides its fate and sends it from the sender's own mirror, at once or
 * from a timer. Pending handlers hold a shared_ptr to the proxy, so it outlives them, and close is
 * what ends the loops.
 */
#include "udp_proxy.hpp"

namespace udp_proxy {

std::shared_ptr<Proxy> Proxy::start(asio::io_context& io, asio::ip::address address, std::size_t peers, Faults faults,
                                    std::uint32_t seed) {
    auto p = std::shared_ptr<Proxy>(new Proxy(io, faults, seed));
    for (std::size_t i = 0; i < peers; ++i) p->mirrors_.push_back(std::make_unique<Mirror>(io, address));
    for (std::size_t i = 0; i < peers; ++i) p->receive(i);
    return p;
}

asio::ip::udp::endpoint Proxy::mirror(std::size_t i) const { return mirrors_.at(i)->socket.local_endpoint(); }

// Until this is called the endpoint is empty: it matches no sender, and packets meant for the peer
// count as dropped.
void Proxy::set_peer(std::size_t i, asio::ip::udp::endpoint real) { mirrors_.at(i)->real = real; }

void Proxy::cut(std::size_t i, std::size_t j, bool on) {
    for (const auto& link : {std::pair{i, j}, std::pair{j, i}}) {
        if (on) cut_.insert(link);
        else cut_.erase(link);
    }
}

void Proxy::close() {
    closed_ = true;
    asio::error_code ec;
    for (auto& m : mirrors_) m->socket.close(ec);
}

void Proxy::receive(std::size_t i) {
    auto& m = *mirrors_[i];
    m.socket.async_receive_from(asio::buffer(m.buf), m.from, [self = shared_from_this(), i](asio::error_code ec, std::size_t n) {
        if (ec || self->closed_) {
            // Closing the socket ends the loop here; other errors only start the next receive, so
            // one unreachable peer does not silence the mirror.
            if (ec == asio::error::operation_aborted || self->closed_) return;
            return self->receive(i);  // an ICMP error reported on the socket
        }
        const auto& from = self->mirrors_[i]->from;
        for (std::size_t j = 0; j < self->mirrors_.size(); ++j) {
            if (self->mirrors_[j]->real == from) {
                self->forward(j, i, n);
                break;
            }
        }
        self->receive(i);
    });
}

void Proxy::forward(std::size_t from_peer, std::size_t to_peer, std::size_t n) {
    auto& to = *mirrors_[to_peer];
    auto& t = traffic_[{from_peer, to_peer}];
    t.bytes += n;
    ++t.packets;
    // The random draw comes last, so packets stopped by the earlier tests use up no numbers from
    // the seeded sequence.
    if (!to.real || faults_.blocked || cut_.contains({from_peer, to_peer}) || rng_() % 100 < faults_.drop_percent) {
        ++dropped_;
        return;
    }
    const int copies = rng_() % 100 < faults_.duplicate_percent ? 2 : 1;
    // A copy, since the mirror's buffer is filled again by the next receive while delayed packets
    // still wait.
    auto data = std::make_shared<std::vector<std::uint8_t>>(to.buf.begin(), to.buf.begin() + static_cast<std::ptrdiff_t>(n));
    // The bytes arrived on the receiving mirror's buffer; they leave from the sender's mirror.
    auto& out = mirrors_[from_peer]->socket;
    const auto dest = *to.real;
    for (int c = 0; c < copies; ++c) {
        auto delay = faults_.delay;
        if (faults_.jitter.count() > 0) {
            // With a jitter of 3 ms, span is 7 and the draw 0 to 6 becomes -3 to +3; a delay of 1
            // ms less 3 is then raised to 0.
            const auto span = static_cast<std::uint32_t>(2 * faults_.jitter.count() + 1);
            delay += std::chrono::milliseconds(static_cast<std::int64_t>(rng_() % span) - faults_.jitter.count());
            if (delay.count() < 0) delay = std::chrono::milliseconds(0);
        }
        if (rng_() % 100 < faults_.reorder_percent) delay += faults_.reorder_delay;
        ++forwarded_;
        if (delay.count() == 0 && c == 0) {
            asio::error_code ec;
            out.send_to(asio::buffer(*data), dest, 0, ec);
            continue;
        }
        auto timer = std::make_shared<asio::steady_timer>(io_, delay);
        // The handler holds its own timer, as destroying it would cancel the wait, and self keeps
        // alive the socket that out refers to.
        timer->async_wait([timer, data, &out, dest, self = shared_from_this()](asio::error_code ec) {
            if (ec || self->closed_) return;
            out.send_to(asio::buffer(*data), dest, 0, ec);
        });
    }
}

}  // namespace udp_proxy
