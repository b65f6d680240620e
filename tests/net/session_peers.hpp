#pragma once
// Whole lobby sessions on loopback for tests: several peers in one runtime, each with its own
// endpoint, finding one another through a shared address book.
#include <algorithm>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "loop.hpp"
#include "net/protocols.hpp"
#include "net/session/run.hpp"
#include "net/wire.hpp"
#include "util/log.hpp"

namespace net_test::session {

using namespace std::chrono_literals;
using net::NetCommand;
using net::NetEvent;

struct Book {
    std::map<net::PeerId, asio::ip::udp::endpoint> where;
};

struct Peer {
    std::string name;
    std::shared_ptr<net::Endpoint> ep;
    net::QueueSender<NetCommand> commands;
    net::QueueReceiver<NetEvent> events;
    net::StopSender stop;
    std::shared_ptr<std::optional<util::Result<void>>> result = std::make_shared<std::optional<util::Result<void>>>();
    std::deque<NetEvent> seen;  // taken but not yet asked for

    const net::PeerId& id() const { return ep->id(); }
    void send(NetCommand::Variant v) { commands.send(NetCommand{std::move(v)}); }
    bool ended() const { return result->has_value(); }
};

inline net::Timing fast_timing() {
    net::Timing t;
    t.handshake = 2s;
    t.mesh_pause = 100ms;
    t.host_dial = 2s;
    t.host_dial_pause = 100ms;
    t.promote_wait = 2s;
    return t;
}

// Changes a peer's endpoint options and session arguments before it starts.
using Tweak = std::function<void(net::Endpoint::Options&, net::session::SessionArgs&)>;

std::shared_ptr<Peer> start(asio::io_context& io, std::shared_ptr<Book> book, std::string name,
                            std::optional<net::PeerId> join = std::nullopt, bool watching = false,
                            std::uint32_t sim = net::SIM_VERSION, net::Timing timing = fast_timing(), const Tweak& tweak = {});

// Deadlines for what must come: generous, as a sanitizer build on a loaded machine is slow, and
// met at once when all is well.
inline constexpr auto COMES_WITHIN = 20'000ms;

// The next event of kind T within `limit`; the others met on the way are kept for later asks.
template <class T>
asio::awaitable<std::optional<T>> next(Peer& p, std::chrono::milliseconds limit = COMES_WITHIN) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto it = p.seen.begin(); it != p.seen.end(); ++it) {
            if (auto* v = std::get_if<T>(&it->v)) {
                T out = std::move(*v);
                p.seen.erase(it);
                co_return out;
            }
        }
        while (auto e = p.events.try_take()) p.seen.push_back(std::move(*e));
        if (std::any_of(p.seen.begin(), p.seen.end(), [](const NetEvent& e) { return std::holds_alternative<T>(e.v); })) continue;
        if (std::chrono::steady_clock::now() >= until) co_return std::nullopt;
        co_await sleep(2ms);
    }
}

// Every event of kind T that arrives within `wait`.
template <class T>
asio::awaitable<std::vector<T>> all(Peer& p, std::chrono::milliseconds wait) {
    co_await sleep(wait);
    std::vector<T> out;
    while (auto e = p.events.try_take()) p.seen.push_back(std::move(*e));
    for (auto it = p.seen.begin(); it != p.seen.end();) {
        if (auto* v = std::get_if<T>(&it->v)) {
            out.push_back(std::move(*v));
            it = p.seen.erase(it);
        } else {
            ++it;
        }
    }
    co_return out;
}

asio::awaitable<bool> until(const std::function<bool()>& f, std::chrono::milliseconds limit = COMES_WITHIN);

// A roster event that lists `n` players and `w` watchers.
asio::awaitable<bool> roster_of(Peer& p, std::size_t n, std::size_t w = 0);

// g++ 12 miscompiles initializer lists inside coroutines; lists of peers are built out here.
template <class... P>
std::vector<std::shared_ptr<Peer>> peers_of(P... p) {
    std::vector<std::shared_ptr<Peer>> out;
    (out.push_back(p), ...);
    return out;
}

inline std::vector<net::Pad> run_of(net::Pad from, std::size_t n) {
    std::vector<net::Pad> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(from + i);
    return out;
}

inline std::vector<std::uint8_t> two_bots() { return {4, 5}; }
inline std::vector<std::uint8_t> seven_bots() { return {9, 10, 11, 12, 13, 14, 15}; }
inline std::vector<net::Pad> bot_pads(std::uint32_t t) { return {t, t + 1, t + 2, t + 3, t + 4}; }

inline net::RaceChoice choice() {
    net::RaceChoice c;
    c.track = 7;
    c.map_hash = 99;
    c.laps = 3;
    return c;
}

inline std::vector<std::uint8_t> raw(const net::wire::SessionMessage& m) { return net::wire::encode(m); }

// A guest by hand: its own endpoint dials the host and says Hello, then does only what it is told.
struct RawGuest {
    std::shared_ptr<net::Endpoint> ep;
    std::shared_ptr<net::Connection> conn;
};

asio::awaitable<RawGuest> raw_guest(asio::io_context& io, std::shared_ptr<Peer> host, net::Limits limits = {});

// The session's log lines that hold `marker`, while it lives; they still go to standard error.
class LogWatch {
public:
    explicit LogWatch(std::string marker) : marker_(std::move(marker)) {
        util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_), std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)},
                             [](std::string_view) { return spdlog::level::info; });
    }
    ~LogWatch() {
        util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)}, [](std::string_view) { return spdlog::level::info; });
    }
    LogWatch(const LogWatch&) = delete;
    LogWatch& operator=(const LogWatch&) = delete;
    // The first line seen since the last call that holds the marker (empty when none), and forgets the rest.
    std::string take() {
        std::istringstream in(lines_.str());
        lines_.str({});
        for (std::string line; std::getline(in, line);)
            if (line.find(marker_) != std::string::npos) return line;
        return {};
    }

private:
    std::string marker_;
    std::ostringstream lines_;
};

}  // namespace net_test::session
