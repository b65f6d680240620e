/*
 * Relays UDP between any number of senders and one target on loopback sockets. A sender's packets
 * enter at the front socket and leave from a socket kept for that sender; the target's answers
 * return to that socket and leave through the front. Both ways pass through forward(), which draws
 * loss, copies and delays from one seeded generator. Pending handlers hold the proxy alive, and
 * nothing is locked, so everything has to run on one thread.
 */
#pragma once
// A UDP forwarder in front of one endpoint that loses, repeats and reorders packets both ways:
// every sender gets an upstream socket of its own, so the endpoint's answers come back through it.
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <asio.hpp>

namespace net_test {

class LossyProxy : public std::enable_shared_from_this<LossyProxy> {
public:
    // Copies are drawn only for packets that were not lost: with the defaults about 80 of 100 get
    // through, 8 of them twice.
    struct Faults {
        std::uint32_t loss_percent = 20;
        std::uint32_t duplicate_percent = 10;
        std::chrono::milliseconds max_delay{6};  // a random delay per packet reorders them
    };

    static std::shared_ptr<LossyProxy> start(asio::io_context& io, asio::ip::udp::endpoint target, Faults faults, std::uint32_t seed) {
        auto p = std::shared_ptr<LossyProxy>(new LossyProxy(io, target, faults, seed));
        // Not done in the constructor, because shared_from_this() needs the owning shared_ptr to
        // exist.
        p->receive_front();
        return p;
    }
    asio::ip::udp::endpoint local() const { return front_.local_endpoint(); }
    // Drops everything toward the endpoint and/or everything from it, as a broken network would.
    void cut(bool toward, bool from) {
        // Checked when a packet is received, so packets already waiting out their delay still go
        // out.
        cut_toward_ = toward;
        cut_from_ = from;
    }

private:
    struct Client {
        asio::ip::udp::socket up;
        asio::ip::udp::endpoint from;
        std::array<std::uint8_t, 2048> buf{};
        asio::ip::udp::endpoint any;
        explicit Client(asio::io_context& io) : up(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    };

    LossyProxy(asio::io_context& io, asio::ip::udp::endpoint target, Faults faults, std::uint32_t seed)
        : io_(io), front_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), target_(target), faults_(faults), rng_(seed) {}

    void receive_front() {
        front_.async_receive_from(asio::buffer(buf_), from_, [self = shared_from_this()](asio::error_code ec, std::size_t n) {
            if (ec) return;
            // A new address inserts a null pointer, filled here, and its upstream receive starts
            // before the first packet is forwarded.
            auto& c = self->clients_[self->from_];
            if (!c) {
                c = std::make_shared<Client>(self->io_);
                c->from = self->from_;
                self->receive_up(c);
            }
            // The bytes are copied because the next receive reuses buf_ while this packet is still
            // delayed.
            if (!self->cut_toward_) self->forward(c->up, self->target_, std::vector<std::uint8_t>(self->buf_.begin(), self->buf_.begin() + static_cast<std::ptrdiff_t>(n)));
            self->receive_front();
        });
    }

    void receive_up(std::shared_ptr<Client> c) {
        c->up.async_receive_from(asio::buffer(c->buf), c->any, [self = shared_from_this(), c](asio::error_code ec, std::size_t n) {
            if (ec) return;
            // Answers leave from the front socket, so the sender sees them come from the address
            // it dialled.
            if (!self->cut_from_) self->forward(self->front_, c->from, std::vector<std::uint8_t>(c->buf.begin(), c->buf.begin() + static_cast<std::ptrdiff_t>(n)));
            self->receive_up(c);
        });
    }

    void forward(asio::ip::udp::socket& out, asio::ip::udp::endpoint to, std::vector<std::uint8_t> bytes) {
        // The draw is 0 to 99: at 33 percent, 0 to 32 lose the packet.
        if (rng_() % 100 < faults_.loss_percent) return;
        const int copies = rng_() % 100 < faults_.duplicate_percent ? 2 : 1;
        auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
        for (int i = 0; i < copies; ++i) {
            // A limit of 6 ms gives 0 to 6000 microseconds; the + 1 also keeps the divisor from
            // being zero when the limit is 0.
            auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::microseconds(rng_() % (faults_.max_delay.count() * 1000 + 1)));
            // The handler owns its timer, which would otherwise be destroyed and cancelled at
            // once. The reference to out stays good because self owns the front socket and,
            // through clients_, the upstream ones.
            timer->async_wait([timer, data, &out, to, self = shared_from_this()](asio::error_code ec) {
                if (ec) return;
                asio::error_code ignored;
                out.send_to(asio::buffer(*data), to, 0, ignored);
            });
        }
    }

    asio::io_context& io_;
    asio::ip::udp::socket front_;
    asio::ip::udp::endpoint target_;
    Faults faults_;
    std::mt19937 rng_;
    std::array<std::uint8_t, 2048> buf_{};
    asio::ip::udp::endpoint from_;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<Client>> clients_;
    bool cut_toward_ = false, cut_from_ = false;
};

}  // namespace net_test
