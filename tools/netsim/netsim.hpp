#pragma once
// A simulated network for whole endpoints and sessions: every endpoint on it gets an in-memory
// port in place of its UDP socket, and the network owns the thread's time, so timers, QUIC's
// clock and every loss, delay, duplicate and partition follow one seed. The io_context never
// blocks: the network runs whatever is ready, then jumps to the next timer or arrival. The same
// seed replays the same run exactly (`trace` tells).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "net/clock.hpp"
#include "net/endpoint.hpp"

namespace netsim {

using Addr = asio::ip::udp::endpoint;
using Clock = net::Clock;
using namespace std::chrono_literals;

// What every link does to a packet. Chances are in thousandths.
struct Faults {
    std::uint32_t loss = 0;
    std::chrono::microseconds delay{30ms};
    std::chrono::microseconds jitter{20ms};  // each packet's delay is delay ± jitter, so packets reorder
    std::uint32_t duplicate = 0;             // the packet arrives twice, each copy with its own delay
    std::uint32_t reorder = 0;               // held back by up to another delay
};

// The faults of a seed: loss 0–30 %, delay 30 ± 20 ms, some duplication and reordering.
Faults faults_of_seed(std::uint64_t seed);

struct Datagram {
    Addr from, to;
    std::vector<std::uint8_t> bytes;
};

class Network : public net::VirtualTime {
public:
    explicit Network(std::uint64_t seed, Faults faults = {});
    ~Network() override;
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    std::uint64_t seed() const { return seed_; }
    asio::io_context& io() { return *io_; }
    void set_faults(const Faults& f) { faults_ = f; }
    const Faults& faults() const { return faults_; }

    // A port at a fresh address (10.0.x.y:4000), for Endpoint::Options::packets.
    std::shared_ptr<net::PacketPort> port();
    // A port of its own on the machine of `beside` (its address, another port number).
    std::shared_ptr<net::PacketPort> port_beside(const Addr& beside);
    // Endpoint options that put an endpoint on this network, without the lost-packet count.
    net::Endpoint::Options options();

    // A machine of its own, for an endpoint (on `port(machine)`) and its session: the network runs
    // what is ready on it as on io(), except while it is stalled (a suspended process). Then its
    // arrivals wait as in a socket's queue and its timers fire late, all taken once it runs again.
    asio::io_context& machine();
    std::shared_ptr<net::PacketPort> port(asio::io_context& machine);
    void stall(asio::io_context& machine, std::chrono::milliseconds length);

    // No packet crosses between `side` and the rest for `length` from now.
    void partition(std::vector<Addr> side, std::chrono::milliseconds length);
    // Packets from `from` to `to` leave one after another at `bytes_per_second` of UDP payload, as
    // over a slow link: each waits for those ahead of it, and one that would wait longer than
    // `queue` is lost, as at a router whose queue is full. The other faults still apply. A rate of
    // 0 lifts the limit.
    void limit_rate(const Addr& from, const Addr& to, std::uint64_t bytes_per_second, std::chrono::milliseconds queue);
    // Sends as if from `from` (any address, bound or not), with this network's faults.
    void inject(const Addr& from, const Addr& to, std::span<const std::uint8_t> bytes);
    // Sees every packet sent, before its faults.
    std::function<void(const Datagram&)> tap;
    // A packet for which this holds is lost, whatever the seed says (after the tap saw it).
    std::function<bool(const Datagram&)> drop;

    // Runs until `done` holds or `limit` of simulated time has passed; whether `done` holds.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    void run_for(std::chrono::milliseconds length);
    // Runs what is ready now, without moving time.
    void settle();

    // A hash of every delivery (when, from, to, size) and of how much ran: equal on a replay.
    std::uint64_t trace() const { return trace_; }
    std::uint64_t delivered() const { return delivered_; }
    std::uint64_t dropped() const { return dropped_; }
    // The seed's own generator, for what a test decides at random.
    std::uint64_t next_random();
    std::uint32_t chance() { return static_cast<std::uint32_t>(next_random() % 1000); }

    // VirtualTime
    time_point now() const override { return now_; }
    std::uint64_t at(time_point at, std::function<void()> fire) override;
    void cancel(std::uint64_t ticket) override;

    struct Port;

private:
    struct Event {
        time_point when;
        std::uint64_t ticket;
        bool operator>(const Event& o) const { return when != o.when ? when > o.when : ticket > o.ticket; }
    };
    void send(const Addr& from, const Addr& to, std::span<const std::uint8_t> bytes);
    void deliver(const Addr& from, const Addr& to, std::vector<std::uint8_t> bytes, std::chrono::microseconds after);
    std::chrono::microseconds draw_delay();
    bool cut(const Addr& a, const Addr& b) const;
    void mix(std::uint64_t v);

    std::uint64_t seed_;
    std::uint64_t state_;
    std::uint64_t crypto_state_ = 0;
    Faults faults_;
    time_point now_;
    std::uint64_t next_ticket_ = 1;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> queue_;
    std::unordered_map<std::uint64_t, std::function<void()>> pending_;  // by ticket; never walked
    std::map<Addr, std::weak_ptr<Port>> ports_;
    std::uint32_t next_host_ = 1;
    std::uint16_t next_udp_port_ = 5000;
    struct Cut {
        std::set<Addr> side;
        time_point until;
    };
    std::vector<Cut> cuts_;
    struct Rate {
        std::uint64_t bytes_per_second = 0;
        std::chrono::microseconds queue{0};
        time_point free{};  // when the link has sent what it holds
    };
    std::map<std::pair<Addr, Addr>, Rate> rates_;
    std::uint64_t trace_ = 0xcbf29ce484222325ull;
    std::uint64_t delivered_ = 0, dropped_ = 0;
    net::VirtualTime* outer_time_ = nullptr;
    struct Machine {
        std::unique_ptr<asio::io_context> io;
        time_point stalled_until{};
    };
    std::vector<Machine> machines_;
    // Last: the io_context goes first, so that the timers in its coroutines still find the queue.
    std::unique_ptr<asio::io_context> io_;
};

// Fails the test's run with the seed in the message, so a failure names what replays it.
std::string seed_note(std::uint64_t seed);

}  // namespace netsim
