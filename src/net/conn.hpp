#pragma once
// How session messages travel over a peer connection: one message per unidirectional stream
// (the stream's end ends it) or per datagram; the reader task every peer connection gets; the
// dialers that open the mesh links between racers.
//
// The session's codec is a parameter: a type C with
//   using Message = ...;
//   static std::vector<std::uint8_t> encode(const Message&);
//   static std::optional<Message> decode(std::span<const std::uint8_t>);  // exactly one message
//   static std::optional<std::uint64_t> ping(const Message&);  // the value of a Ping
//   static std::optional<std::uint64_t> pong(const Message&);  // the value of a Pong
//   static Message make_pong(std::uint64_t);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "net/channels_async.hpp"
#include "net/commands.hpp"
#include "net/endpoint.hpp"
#include "net/protocols.hpp"

namespace net::conn {

// Microseconds on the network clock: what Ping carries and Pong returns (only their difference counts).
std::uint64_t micros_now();

struct RoundTrip {
    Span round_trip;
    PathKind path = PathKind::None;
};
// Application close codes of lobby and mesh connections; 0 is a plain close ("bye", "rejoined",
// "handed over").
inline constexpr std::uint64_t CLOSE_REMOVED = 1;      // a racer that sent nothing for the silence limit
inline constexpr std::uint64_t CLOSE_TOO_SLOW = 2;     // a peer that took no message within the send deadline
inline constexpr std::uint64_t CLOSE_TURNED_AWAY = 3;  // a guest the host does not take; the reason says why
inline constexpr std::uint64_t CLOSE_NO_HELLO = 4;     // a guest that said no Hello within the hello limit
// A guest dialled as the next host while it looks for a host itself: the dialler tries it again
// shortly (it may take the lobby over) or moves on, rather than wait on it as a pending guest.
inline constexpr std::uint64_t CLOSE_SEARCHING = 5;
// A guest's connection that had said no Hello yet when newer ones from its address, saying none
// either, pushed it out: it may be an honest player beside a flood, and dials again.
inline constexpr std::uint64_t CLOSE_CROWDED = 6;

struct Closed {
    std::uint64_t connection = 0;  // the connection's identity
    bool removed = false;          // the peer closed it with CLOSE_REMOVED
};

// A reader that has this many messages with the session, not yet handled, takes no more until the
// session catches up: the peer's streams wait under flow control and its datagrams are dropped.
inline constexpr long MAX_UNDELIVERED = 1'024;

template <class Message>
struct PeerInput {
    std::variant<Message, RoundTrip, Closed> v;
    // One per undelivered message of its reader; it also holds the message's bytes against the
    // peer's flow-control window, so they come back to the peer once the session is done with it.
    std::shared_ptr<const void> held;
    bool datagram = false;  // the message came as a datagram rather than on a stream of its own
    std::uint64_t connection = 0;  // the identity of the connection it came on; 0 for one passed on by the session
};
template <class Message>
using PeerInputSender = QueueSender<std::pair<PeerId, PeerInput<Message>>>;

// The round trip a Pong carrying `sent` tells at `now` (both in microseconds); 0 for a value from
// the future.
Span round_trip(std::uint64_t sent, std::uint64_t now);

// Whether a connection's end reports a removal: the peer's application closed it with CLOSE_REMOVED.
bool removed(const std::optional<CloseInfo>& info);

template <class C>
asio::awaitable<util::Result<void>> send(Connection& connection, const typename C::Message& message) {
    co_return co_await connection.send(C::encode(message));
}

// As send, then waits (at most timing.acked_wait) until the peer acknowledged all of it.
template <class C>
asio::awaitable<util::Result<void>> send_and_wait(Connection& connection, const typename C::Message& message,
                                                  const Timing& timing = {}) {
    co_return co_await connection.send_and_wait(C::encode(message), timing.acked_wait);
}

template <class C>
util::Result<void> send_datagram(Connection& connection, const typename C::Message& message) {
    const auto bytes = C::encode(message);
    return connection.send_datagram(bytes);
}

namespace detail {

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class C>
asio::awaitable<void> read_peer(std::shared_ptr<Connection> connection, PeerId peer,
                                PeerInputSender<typename C::Message> out) {
    using Input = PeerInput<typename C::Message>;
    // Counted by its copies: every message on its way to the session holds one.
    const auto tally = std::make_shared<const char>(0);
    Timer pause(connection->io());
    for (;;) {
        while (tally.use_count() > MAX_UNDELIVERED) {
            pause.expires_after(std::chrono::milliseconds(2));
            asio::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        std::optional<Incoming> in = co_await connection->next();
        if (!in) break;
        if (in->kind == Incoming::Kind::Request) continue;  // nothing of the session asks for an answer
        std::optional<typename C::Message> message = C::decode(in->bytes);
        if (!message) continue;
        if (const auto v = C::ping(*message)) {
            const auto pong = C::encode(C::make_pong(*v));
            (void)connection->send_datagram(pong);  // best effort
            continue;
        }
        Input item;
        if (const auto v = C::pong(*message)) {
            item.v = RoundTrip{round_trip(*v, micros_now()), connection->path_kind()};
        } else {
            item.v = std::move(*message);
            item.datagram = in->kind == Incoming::Kind::Datagram;
            item.connection = connection->identity();
            item.held = std::make_shared<const std::pair<std::shared_ptr<const void>, std::shared_ptr<const void>>>(
                tally, std::move(in->credit));
        }
        if (!out.send({peer, std::move(item)})) co_return;  // the session is gone
    }
    Input closed;
    closed.v = Closed{connection->identity(), removed(connection->close_info())};
    out.send({peer, std::move(closed)});
}
#pragma GCC diagnostic pop

}  // namespace detail

// Starts the reader task of a connection; everything it reads is reported under `peer`.
template <class C>
void spawn_peer(std::shared_ptr<Connection> connection, PeerId peer, PeerInputSender<typename C::Message> out) {
    auto& io = connection->io();
    asio::co_spawn(io, detail::read_peer<C>(std::move(connection), peer, std::move(out)), asio::detached);
}

// The members this peer dials, in list order: for each pair of members exactly one side dials,
// and a member behind a NAT that others cannot reach (a non-zero flag) always dials out.
std::vector<PeerId> dial_targets(const PeerId& own, std::span<const PeerId> members, std::span<const std::uint8_t> flags,
                                 const std::function<bool(const PeerId&)>& linked);

// One dialer task per member that dial_targets keeps; each puts its connection into `opened`.
void spawn_mesh_link(std::shared_ptr<Endpoint> endpoint, std::span<const PeerId> members,
                     std::span<const std::uint8_t> flags, const std::function<bool(const PeerId&)>& linked,
                     QueueSender<std::shared_ptr<Connection>> opened);

}  // namespace net::conn
