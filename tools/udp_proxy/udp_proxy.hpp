#pragma once
// A UDP proxy between peers for tests: peer i gets a mirror port, and whatever peer j sends to
// mirror i reaches peer i from mirror j, so each side sees the other at its mirror. Packets can be
// dropped, delayed, reordered and duplicated (seeded), or all blocked, or all between two peers.
#include <array>
#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <asio.hpp>

namespace udp_proxy {

struct Faults {
    std::uint32_t drop_percent = 0;
    std::uint32_t duplicate_percent = 0;
    std::uint32_t reorder_percent = 0;       // these wait `reorder_delay` longer than the rest
    std::chrono::milliseconds delay{0};      // every packet
    std::chrono::milliseconds jitter{0};     // each packet waits delay ± up to this, so some overtake
    std::chrono::milliseconds reorder_delay{5};
    bool blocked = false;                    // nothing passes
};

class Proxy : public std::enable_shared_from_this<Proxy> {
public:
    static std::shared_ptr<Proxy> start(asio::io_context& io, asio::ip::address address, std::size_t peers, Faults faults,
                                        std::uint32_t seed);
    std::size_t peers() const { return mirrors_.size(); }
    asio::ip::udp::endpoint mirror(std::size_t i) const;
    // Where peer i really is; packets from elsewhere are dropped.
    void set_peer(std::size_t i, asio::ip::udp::endpoint real);
    void set_faults(const Faults& f) { faults_ = f; }
    void block(bool on) { faults_.blocked = on; }
    // Nothing passes between peers i and j, either way, while `on`.
    void cut(std::size_t i, std::size_t j, bool on);
    std::uint64_t forwarded() const { return forwarded_; }
    std::uint64_t dropped() const { return dropped_; }
    // What each peer sent towards each other one (before faults), by (from, to).
    struct Traffic {
        std::uint64_t bytes = 0, packets = 0;
    };
    const std::map<std::pair<std::size_t, std::size_t>, Traffic>& traffic() const { return traffic_; }
    void close();

private:
    struct Mirror {
        asio::ip::udp::socket socket;
        std::optional<asio::ip::udp::endpoint> real;
        std::array<std::uint8_t, 2048> buf{};
        asio::ip::udp::endpoint from;
        explicit Mirror(asio::io_context& io, asio::ip::address a) : socket(io, asio::ip::udp::endpoint(a, 0)) {}
    };
    Proxy(asio::io_context& io, Faults f, std::uint32_t seed) : io_(io), faults_(f), rng_(seed) {}
    void receive(std::size_t i);
    void forward(std::size_t from_peer, std::size_t to_peer, std::size_t n);

    asio::io_context& io_;
    Faults faults_;
    std::mt19937 rng_;
    std::vector<std::unique_ptr<Mirror>> mirrors_;
    std::uint64_t forwarded_ = 0, dropped_ = 0;
    std::map<std::pair<std::size_t, std::size_t>, Traffic> traffic_;
    std::set<std::pair<std::size_t, std::size_t>> cut_;
    bool closed_ = false;
};

}  // namespace udp_proxy
