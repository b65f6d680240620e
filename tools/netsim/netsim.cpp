#include "netsim.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace netsim {

namespace {

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Keys, connection ids and nonces come from libsodium's generator: on a thread that runs a
// network, from the seed's own stream, so identities and every choice made from them replay.
thread_local std::uint64_t* crypto_stream = nullptr;

const char* sim_name() { return "netsim"; }
std::uint32_t sim_random() {
    if (crypto_stream) return static_cast<std::uint32_t>(splitmix(*crypto_stream));
    return randombytes_internal_implementation.random();
}
void sim_stir() {
    if (!crypto_stream && randombytes_internal_implementation.stir) randombytes_internal_implementation.stir();
}
void sim_buf(void* const buf, const std::size_t size) {
    if (!crypto_stream) {
        randombytes_internal_implementation.buf(buf, size);
        return;
    }
    auto* p = static_cast<std::uint8_t*>(buf);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = splitmix(*crypto_stream);
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) p[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
}
int sim_close() { return 0; }
randombytes_implementation seeded_random{sim_name, sim_random, sim_stir, nullptr, sim_buf, sim_close};

void install_random() {
    static std::once_flag once;
    std::call_once(once, [] {
        randombytes_set_implementation(&seeded_random);
        if (sodium_init() < 0) std::abort();
    });
}

}  // namespace

Faults faults_of_seed(std::uint64_t seed) {
    std::uint64_t s = seed ^ 0x5eedfa17ull;
    Faults f;
    f.loss = static_cast<std::uint32_t>(splitmix(s) % 301);
    f.duplicate = static_cast<std::uint32_t>(splitmix(s) % 21);
    f.reorder = static_cast<std::uint32_t>(splitmix(s) % 51);
    return f;
}

std::string seed_note(std::uint64_t seed) { return fmt::format("seed {} (replay it with BRUMAK_SIM_SEED={})", seed, seed); }

struct Network::Port : net::PacketPort {
    Network* network = nullptr;
    asio::io_context* machine = nullptr;  // where its arrivals are taken: the network's own when null
    Addr addr;
    Receiver receiver;
    bool closed = false;

    Addr local() const override { return addr; }
    void send(const Addr& to, std::span<const std::uint8_t> bytes) override {
        if (network && !closed) network->send(addr, to, bytes);
    }
    void start(Receiver r) override { receiver = std::move(r); }
    void close() override {
        closed = true;
        receiver = nullptr;
    }
};

Network::Network(std::uint64_t seed, Faults faults)
    : seed_(seed), state_(seed), faults_(faults), now_(std::chrono::hours(1)), io_(std::make_unique<asio::io_context>()) {
    install_random();
    crypto_state_ = seed * 0x2545f4914f6cdd1dull + 1;
    crypto_stream = &crypto_state_;
    outer_time_ = net::virtual_time();
    net::use_virtual_time(this);
}

Network::~Network() {
    for (auto& [_, weak] : ports_)
        if (auto p = weak.lock()) p->network = nullptr;
    // What the coroutines still hold (timers, connections) goes while this network's time stands.
    machines_.clear();
    io_.reset();
    pending_.clear();
    net::use_virtual_time(outer_time_);
    crypto_stream = nullptr;
}

std::uint64_t Network::next_random() { return splitmix(state_); }

std::shared_ptr<net::PacketPort> Network::port() {
    auto p = std::make_shared<Port>();
    p->network = this;
    const std::uint32_t n = next_host_++;
    p->addr = Addr(asio::ip::address_v4(0x0a000000u | n), 4000);
    ports_[p->addr] = p;
    return p;
}

std::shared_ptr<net::PacketPort> Network::port_beside(const Addr& beside) {
    auto p = std::make_shared<Port>();
    p->network = this;
    p->addr = Addr(beside.address(), next_udp_port_++);
    if (next_udp_port_ == 0) next_udp_port_ = 5000;
    ports_[p->addr] = p;
    return p;
}

asio::io_context& Network::machine() {
    machines_.push_back(Machine{std::make_unique<asio::io_context>(), {}});
    return *machines_.back().io;
}

std::shared_ptr<net::PacketPort> Network::port(asio::io_context& machine) {
    auto p = std::static_pointer_cast<Port>(port());
    p->machine = &machine;
    return p;
}

void Network::stall(asio::io_context& machine, std::chrono::milliseconds length) {
    for (auto& m : machines_)
        if (m.io.get() == &machine) m.stalled_until = now_ + length;
    at(now_ + length, [] {});  // time reaches the machine's waking
}

net::Endpoint::Options Network::options() {
    net::Endpoint::Options o;
    o.packets = port();
    o.count_lost = false;  // nothing here reads it, and its log costs much of the endpoint's time
    return o;
}

void Network::partition(std::vector<Addr> side, std::chrono::milliseconds length) {
    cuts_.push_back(Cut{std::set<Addr>(side.begin(), side.end()), now_ + length});
}

bool Network::cut(const Addr& a, const Addr& b) const {
    for (const auto& c : cuts_)
        if (now_ < c.until && c.side.count(a) != c.side.count(b)) return true;
    return false;
}

void Network::limit_rate(const Addr& from, const Addr& to, std::uint64_t bytes_per_second, std::chrono::milliseconds queue) {
    if (bytes_per_second == 0) {
        rates_.erase({from, to});
        return;
    }
    rates_[{from, to}] = Rate{bytes_per_second, queue, now_};
}

void Network::inject(const Addr& from, const Addr& to, std::span<const std::uint8_t> bytes) { send(from, to, bytes); }

std::chrono::microseconds Network::draw_delay() {
    const auto spread = static_cast<std::uint64_t>(faults_.jitter.count()) * 2 + 1;
    auto d = faults_.delay - faults_.jitter + std::chrono::microseconds(next_random() % spread);
    if (chance() < faults_.reorder) d += std::chrono::microseconds(next_random() % (static_cast<std::uint64_t>(faults_.delay.count()) + 1));
    return std::max(d, std::chrono::microseconds(0));
}

void Network::send(const Addr& from, const Addr& to, std::span<const std::uint8_t> bytes) {
    if (tap || drop) {
        const Datagram d{from, to, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
        if (tap) tap(d);
        if (drop && drop(d)) {
            ++dropped_;
            return;
        }
    }
    if (cut(from, to) || chance() < faults_.loss) {
        ++dropped_;
        return;
    }
    std::chrono::microseconds queued{0};
    if (const auto r = rates_.find({from, to}); r != rates_.end()) {
        Rate& rate = r->second;
        const time_point start = std::max(now_, rate.free);
        if (start - now_ > rate.queue) {
            ++dropped_;
            return;
        }
        rate.free = start + std::chrono::microseconds(bytes.size() * 1'000'000 / rate.bytes_per_second);
        queued = std::chrono::duration_cast<std::chrono::microseconds>(rate.free - now_);
    }
    const int copies = chance() < faults_.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) deliver(from, to, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), queued + draw_delay());
}

void Network::deliver(const Addr& from, const Addr& to, std::vector<std::uint8_t> bytes, std::chrono::microseconds after) {
    at(now_ + after, [this, from, to, bytes = std::move(bytes)]() mutable {
        const auto it = ports_.find(to);
        std::shared_ptr<Port> p = it == ports_.end() ? nullptr : it->second.lock();
        if (!p || !p->receiver) {
            ++dropped_;
            return;
        }
        ++delivered_;
        mix(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now_.time_since_epoch()).count()));
        mix(from.address().to_v4().to_uint() ^ (std::uint64_t{to.address().to_v4().to_uint()} << 32));
        mix(bytes.size());
        asio::post(p->machine ? *p->machine : *io_, [p, from, bytes = std::move(bytes)] {
            if (p->receiver && !p->closed) p->receiver(from, bytes);
        });
    });
}

void Network::mix(std::uint64_t v) {
    trace_ ^= v;
    trace_ *= 0x100000001b3ull;
}

std::uint64_t Network::at(time_point when, std::function<void()> fire) {
    const std::uint64_t t = next_ticket_++;
    pending_.emplace(t, std::move(fire));
    queue_.push(Event{std::max(when, now_), t});
    return t;
}

void Network::cancel(std::uint64_t ticket) { pending_.erase(ticket); }

void Network::settle() {
    for (;;) {
        io_->restart();
        std::size_t n = io_->poll();
        for (auto& m : machines_) {
            if (now_ < m.stalled_until) continue;
            m.io->restart();
            n += m.io->poll();
        }
        if (n == 0) break;
        mix(n);
    }
}

bool Network::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const time_point end = now_ + limit;
    for (;;) {
        settle();
        if (done && done()) return true;
        while (!queue_.empty() && !pending_.count(queue_.top().ticket)) queue_.pop();
        if (queue_.empty() || queue_.top().when > end) {
            now_ = std::max(now_, end);
            return done && done();
        }
        const Event e = queue_.top();
        queue_.pop();
        now_ = std::max(now_, e.when);
        auto it = pending_.find(e.ticket);
        auto fire = std::move(it->second);
        pending_.erase(it);
        fire();
    }
}

void Network::run_for(std::chrono::milliseconds length) { (void)run_until(nullptr, length); }

}  // namespace netsim
