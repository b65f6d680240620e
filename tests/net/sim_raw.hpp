#pragma once
// A hand-driven member on the simulated network: its own key and endpoint, the real handshake,
// and then whatever messages a test has it send, honest or not. What it reads waits in `got`.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/conn.hpp"
#include "net/protocols.hpp"
#include "sim_peers.hpp"

namespace net_test::sim {

namespace wire = net::wire;
using RawInput = std::pair<net::PeerId, net::conn::PeerInput<wire::SessionMessage>>;

struct Raw {
    std::string name;
    std::shared_ptr<net::Endpoint> ep;
    std::shared_ptr<net::Connection> lobby;
    net::QueueReceiver<RawInput> in;
    net::QueueSender<RawInput> in_tx;
    std::map<net::PeerId, std::shared_ptr<net::Connection>> mesh;
    std::deque<wire::SessionMessage> got;

    // Takes what its readers have read (and so gives the peers their flow-control credit back).
    void pump() {
        while (auto i = in.try_take())
            if (auto* m = std::get_if<wire::SessionMessage>(&i->second.v)) got.push_back(std::move(*m));
    }
    template <class T>
    std::optional<T> take() {
        pump();
        for (auto it = got.begin(); it != got.end(); ++it) {
            if (auto* v = std::get_if<T>(&*it)) {
                T out = std::move(*v);
                got.erase(it);
                return out;
            }
        }
        return std::nullopt;
    }
};

// Dials `at` on `alpn` and keeps the connection as its lobby or a mesh link; `done` says whether
// it stood.
asio::awaitable<void> raw_dial(std::shared_ptr<Raw> r, asio::ip::udp::endpoint at, net::PeerId id, std::string alpn,
                               std::shared_ptr<std::optional<bool>> done);
asio::awaitable<void> raw_send_bytes(std::shared_ptr<net::Connection> c, std::vector<std::uint8_t> bytes);

// Has `r` ping each connection it holds every ping tick (2 s), as a session does, until `r` is
// gone: its peers hear it alive, and a close of theirs that was lost is sent again in answer to
// the next ping, so `r` learns of the close as a real client would, not at its idle limit. An
// event of the network's own, not a coroutine: one waiting on a timer when the network goes
// would hold its frame.
inline void raw_keep_alive(netsim::Network& n, const std::shared_ptr<Raw>& r) {
    n.at(n.now() + std::chrono::seconds(2), [&n, weak = std::weak_ptr<Raw>(r)] {
        const auto raw = weak.lock();
        if (!raw) return;
        const wire::SessionMessage ping = wire::Ping{net::conn::micros_now()};
        if (raw->lobby && !raw->lobby->close_info()) (void)net::conn::send_datagram<wire::Codec>(*raw->lobby, ping);
        for (const auto& [_, c] : raw->mesh)
            if (!c->close_info()) (void)net::conn::send_datagram<wire::Codec>(*c, ping);
        raw_keep_alive(n, raw);
    });
}

inline bool raw_connect(netsim::Network& n, const std::shared_ptr<Raw>& r, const Peer& to, const char* alpn) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto done = std::make_shared<std::optional<bool>>();
        asio::co_spawn(n.io(), raw_dial(r, to.ep->local(), to.id(), alpn, done), asio::detached);
        n.run_until([&] { return done->has_value(); }, 30'000ms);
        if (done->value_or(false)) return true;
    }
    return false;
}

// Dials side by side, as a real member dials its links at once: each is tried up to three times,
// as raw_connect does, and `step` (called as the time passes) dials again the ones that failed.
struct RawDials {
    struct One {
        std::shared_ptr<Raw> raw;
        const Peer* to = nullptr;
        std::shared_ptr<std::optional<bool>> done;
        int tries = 0;
    };
    netsim::Network& n;
    std::string alpn;
    std::vector<One> dials;

    void add(std::shared_ptr<Raw> r, const Peer& to) {
        dials.push_back(One{std::move(r), &to, nullptr, 0});
        dial(dials.back());
    }
    void step() {
        for (auto& d : dials)
            if (d.done->has_value() && !**d.done && d.tries < 3) dial(d);
    }
    // Whether every dial of `r` has stood or run out of tries.
    bool over(const Raw& r) const {
        return std::all_of(dials.begin(), dials.end(), [&](const One& d) {
            return d.raw.get() != &r || (d.done->has_value() && (**d.done || d.tries >= 3));
        });
    }

private:
    void dial(One& d) {
        d.done = std::make_shared<std::optional<bool>>();
        ++d.tries;
        asio::co_spawn(n.io(), raw_dial(d.raw, d.to->ep->local(), d.to->id(), alpn, d.done), asio::detached);
    }
};

// The connections a hand-driven member took, the newest of each key.
using Accepted = std::map<net::PeerId, std::shared_ptr<net::Connection>>;
asio::awaitable<void> raw_accept(std::shared_ptr<Raw> r, std::shared_ptr<Accepted> out);

// Has `r` take every connection that reaches it, each with a reader of its own, as a host does.
inline std::shared_ptr<Accepted> raw_accept_all(netsim::Network& n, const std::shared_ptr<Raw>& r) {
    auto out = std::make_shared<Accepted>();
    asio::co_spawn(n.io(), raw_accept(r, out), asio::detached);
    return out;
}

// Sends one message on a stream of its own, without waiting for it.
inline void raw_send(netsim::Network& n, const std::shared_ptr<net::Connection>& c, const wire::SessionMessage& m) {
    if (!c) return;
    asio::co_spawn(n.io(), raw_send_bytes(c, wire::encode(m)), asio::detached);
}

inline void raw_datagram(const std::shared_ptr<net::Connection>& c, const wire::SessionMessage& m) {
    if (c) (void)net::conn::send_datagram<wire::Codec>(*c, m);
}

// A member with its own key on `n`, dialled into `host`'s lobby; with `hello`, it says Hello (and
// that nobody can reach it, so every mesh link of its race is its own to dial).
// `open_streams` is how many streams of its peers it takes at once: 0 grants them none at all, so
// nothing sent on a stream ever reaches it; `window` the bytes of theirs it holds untaken.
inline std::shared_ptr<Raw> raw_endpoint(netsim::Network& n, std::string name, std::uint64_t open_streams = net::Limits{}.max_open_streams,
                                         std::uint64_t window = net::Limits{}.window, std::optional<net::Identity> identity = std::nullopt) {
    auto r = std::make_shared<Raw>();
    r->name = std::move(name);
    net::Endpoint::Options o = n.options();
    if (identity) o.identity = std::move(identity);
    o.alpns = {std::string(net::LOBBY_ALPN), std::string(net::MESH_ALPN)};
    o.limits.max_open_streams = open_streams;
    o.limits.window = window;
    r->ep = *net::Endpoint::bind(n.io(), o);
    std::tie(r->in_tx, r->in) = net::make_queue<RawInput>();
    return r;
}

inline std::shared_ptr<Raw> raw_member(netsim::Network& n, const Peer& host, std::string name, bool hello = true,
                                       bool watching = false, std::uint64_t open_streams = net::Limits{}.max_open_streams) {
    auto r = raw_endpoint(n, std::move(name), open_streams);
    if (!raw_connect(n, r, host, net::LOBBY_ALPN)) return r;
    if (hello) {
        raw_send(n, r->lobby, wire::Hello{2, 0, net::SIM_VERSION, r->name, watching});
        raw_send(n, r->lobby, wire::GuestFlag{true});
    }
    return r;
}

// A member that dials the host, says its Hello (unless mute) once its dial stands, and dials again
// once the host has closed it; its endpoint is the test's to choose (a deaf one, say).
struct Attacker {
    std::shared_ptr<Raw> raw;
    bool hello = true;
    bool watching = false;
    std::shared_ptr<std::optional<bool>> dial;  // under way
    std::size_t joins = 0;
    std::set<std::string> closes;  // the reasons the host closed it for
};

inline void dial_attacker(netsim::Network& n, Attacker& x, const std::shared_ptr<net::Endpoint>& host) {
    x.dial = std::make_shared<std::optional<bool>>();
    asio::co_spawn(n.io(), raw_dial(x.raw, host->local(), host->id(), net::LOBBY_ALPN, x.dial), asio::detached);
}

inline void step_attacker(netsim::Network& n, Attacker& x, const std::shared_ptr<net::Endpoint>& host) {
    if (x.dial) {
        if (!x.dial->has_value()) return;
        const bool stood = **x.dial;
        x.dial.reset();
        if (!stood) return;
        ++x.joins;
        if (x.hello) {
            raw_send(n, x.raw->lobby, wire::Hello{2, 0, net::SIM_VERSION, x.raw->name, x.watching});
            raw_send(n, x.raw->lobby, wire::GuestFlag{true});
        }
        return;
    }
    if (!x.raw->lobby) return;
    if (const auto info = x.raw->lobby->close_info()) {
        x.closes.insert(info->reason);
        dial_attacker(n, x, host);
    }
}

}  // namespace net_test::sim
