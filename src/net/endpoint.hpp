#pragma once
// A QUIC endpoint (TLS 1.3, one UDP socket) whose identity is an Ed25519 key: both sides present a
// self-signed certificate over their key, the dialer accepts only the key it dialed, the acceptor
// takes the presented key as the peer's id. Runs on one single-threaded asio io_context.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio.hpp>

#include "net/clock.hpp"
#include "net/commands.hpp"
#include "net/peer.hpp"
#include "net/relays.hpp"
#include "util/result.hpp"

namespace net {

// Every duration and limit the connection layer applies to what peers send; tests shorten them.
struct Timing {
    std::chrono::milliseconds handshake{5'000};
    std::chrono::milliseconds idle{30'000};
    std::chrono::milliseconds stream_stall{10'000};  // an incoming stream with no data this long is abandoned
    std::chrono::milliseconds realm_answer{10'000};  // a directory request's answer
    std::chrono::milliseconds realm_query{15'000};   // a whole public lobby query
    std::chrono::milliseconds hand_over{20'000};     // the session's wait for a listing hand-over
    std::chrono::milliseconds retry_first{1'000};    // the listing's first pause after a failure
    std::chrono::milliseconds retry_max{30'000};     // doubled up to this
    std::chrono::milliseconds mesh_pause{500};       // between two failed dials of a mesh member
    int mesh_attempts = 20;
    std::chrono::milliseconds acked_wait{2'000};     // send_and_wait's wait for the peer's acknowledgement
    std::chrono::milliseconds send_deadline{5'000};  // a lobby message a peer does not take in this long: too slow
    std::chrono::milliseconds host_dial{5'000};      // a guest's attempts to reach a new host
    std::chrono::milliseconds host_dial_pause{500};
    std::chrono::milliseconds promote_wait{5'000};   // for the promoted player's acknowledgement
    std::chrono::milliseconds track_send{120'000};   // one track answer, whatever its size
    std::chrono::seconds silence{8};                 // no pads from a racer this long while the race waits: removed
    // A lobby connection that has said no Hello this long is closed. An honest guest's Hello leaves
    // with its handshake, and under heavy loss its resends are seconds apart: twice the handshake
    // limit, so that a slow link is not taken for a mute one.
    std::chrono::milliseconds hello{10'000};
    std::chrono::milliseconds mesh_wait{10'000};     // after a race start, a member not linked this long leaves the race
    std::chrono::milliseconds loaded_wait{30'000};   // after a race start (or its track's answer), a member not loaded this long leaves the race
    std::chrono::milliseconds relay_login{5'000};    // to reach a relay and log in there
    std::chrono::milliseconds relay_retry{1'000};    // before reaching a lost relay again; doubled up to retry_max
    std::chrono::milliseconds lookup{5'000};         // a relay's answer to an address lookup
    std::chrono::milliseconds lookup_again{6'000};   // a peer no relay knows is asked for this long (it may be logging in)
    std::chrono::milliseconds lookup_pause{250};     // between two such asks
    std::chrono::milliseconds discovery{1'000};      // the relay's discovery answers
    std::chrono::milliseconds probe{500};            // between two probes of a peer's direct addresses
    int probe_misses = 3;                            // unanswered probes before the relay takes over again
};

struct Limits {
    std::uint64_t max_stream = 33'555'456;           // bytes of one incoming stream
    std::uint64_t max_open_streams = 1'024;          // incoming streams open at once
    std::uint64_t window = 4ull << 20;               // a peer's stream bytes held here, arrived and not yet taken
    std::size_t max_datagrams = 256;                 // waiting datagrams; the oldest go first
    std::size_t max_datagrams_out = 32;              // datagrams waiting to go out; the oldest go first
    // Handshakes under way of connections this end takes: in all, from one source address (an
    // IPv4 address, an IPv6 /64) and through a relay from one login. Past `retry_past` of them a
    // new one takes a place only from an address that has answered a Retry (a relay's login is
    // validated by the relay). One more from a source at its bound makes that source's oldest
    // go; with every place taken, one more makes the oldest of the source that holds the most go
    // once it holds as many as a relay login may, else the oldest of all (a crowd spread over
    // many addresses makes no few players behind one address the most).
    // A handshake is done in a round trip, and a flood of 300 a second from one address leaves
    // each of its own 213 ms before newer ones push it out: a player behind the same router
    // still gets in. Honest players behind one address (a full grid and every watcher, each
    // dialling its lobby and mesh links at once) need far fewer. A relayed peer dials once or
    // twice at a time, and a few times over while its dials race.
    std::size_t max_handshakes = 256;
    std::size_t max_handshakes_per_source = 64;
    std::size_t max_handshakes_per_login = 8;
    std::size_t retry_past = 16;
    std::size_t packet = 1'200;                      // largest UDP payload sent
    // Bytes of lobby messages a peer's outbox holds, sent and not yet acknowledged or still
    // waiting; past it the peer is too slow. A roster of the largest lobby (about 90 KiB), a race start of the
    // most members (about 35 KiB), notices and the rest of a race's messages fit with room.
    std::uint64_t outbox = 256 * 1'024;
    // The lobby session's: connections it holds that are no link yet (at a guest, every one
    // anyone opens to it), from one key and in all; past either the oldest one goes. A member
    // holds one lobby connection and a mesh one, and a dial again when either broke: four from a
    // key leave it room. In all, a full grid and every watcher with both, and room to spare.
    std::size_t max_pending_per_key = 4;
    std::size_t max_pending = 64;
    // The host's lobby connections that have said no Hello yet, from one source address and in
    // all; past either the oldest of a key that is no member goes. An honest guest's Hello comes
    // with its handshake, so these are the guests whose handshake is just done: eight at once
    // behind one address (a shared network) and two grids' worth of watchers in all, and room.
    std::size_t max_mute_per_source = 8;
    std::size_t max_mute = 64;
    // Watchers in a lobby; a Hello that would make one more is turned away. Each watcher costs
    // every racer a mesh link and every member a longer roster: two grids' worth.
    std::size_t max_watchers = 16;
};

// An Ed25519 key pair; a new one for every bind unless the caller brings one (a server's seed).
struct Identity {
    PeerId id;
    std::array<std::uint8_t, 32> seed{};
    static Identity generate();
    static Identity from_seed(const std::array<std::uint8_t, 32>& seed);
};

struct CloseInfo {
    bool application = false;  // an application close (else transport, timeout or local)
    bool by_peer = false;
    std::uint64_t code = 0;
    std::string reason;
};

// What a connection delivers: a whole unidirectional stream, a datagram, or a whole request on a
// bidirectional stream that the peer opened (answer it with Connection::answer).
struct Incoming {
    enum class Kind : std::uint8_t { Stream, Datagram, Request };
    Kind kind = Kind::Stream;
    std::int64_t stream = -1;
    std::vector<std::uint8_t> bytes;
    // A stream's bytes count against the peer's window until the last copy of this is dropped:
    // whoever takes the message keeps it while the message is theirs.
    std::shared_ptr<const void> credit;
};

struct ConnStats {
    asio::ip::udp::endpoint remote;
    std::chrono::nanoseconds rtt{0};
    std::uint64_t sent = 0;
    std::uint64_t lost = 0;
    std::uint64_t bytes_sent = 0;  // UDP payload bytes
    std::uint64_t holding = 0;     // bytes of the peer's streams held here, arrived and not yet taken
};

class Endpoint;
struct ConnImpl;

// Where an endpoint's packets leave and arrive: in place of its UDP socket, a simulated network.
class PacketPort {
public:
    using Receiver = std::function<void(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> bytes)>;
    virtual ~PacketPort() = default;
    virtual asio::ip::udp::endpoint local() const = 0;
    // Best effort, as UDP.
    virtual void send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes) = 0;
    // Each arriving packet goes to `receiver` on the endpoint's io_context, until close().
    virtual void start(Receiver receiver) = 0;
    virtual void close() = 0;
};

class Connection {
public:
    explicit Connection(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}
    ~Connection();
    const PeerId& remote_id() const;
    asio::io_context& io() const;
    const std::string& alpn() const;
    std::uint64_t identity() const;  // unique among this process's connections
    // The address its packets came from when it was made: none for one that came through a relay.
    std::optional<asio::ip::address> source() const;

    // One message on a new unidirectional stream: open (waiting for stream credit), write, finish.
    asio::awaitable<util::Result<void>> send(std::vector<std::uint8_t> bytes);
    // As send; `stream` is set to the stream it went on.
    asio::awaitable<util::Result<void>> send(std::vector<std::uint8_t> bytes, std::shared_ptr<std::int64_t> stream);
    // Bytes of an own stream the peer has not acknowledged yet: none once it has them all, or once
    // the stream or the connection is gone.
    std::uint64_t unacked(std::int64_t stream) const;
    // Until the peer has acknowledged all of an own stream, the connection ends or `until` comes.
    asio::awaitable<void> acked(std::int64_t stream, Clock::time_point until);
    // As send, then waits until the peer acknowledged all of it, at most `limit`.
    asio::awaitable<util::Result<void>> send_and_wait(std::vector<std::uint8_t> bytes, std::chrono::milliseconds limit);
    // One message on a new unidirectional stream, awaited until the peer has acknowledged all of
    // it: a peer that takes none of it for `stall` (no stream for it, no acknowledgement), falls
    // behind the pace of the whole within `limit` once `stall` has passed, or has not all of it
    // within `limit` gets it no more: the stream is reset and its bytes go as soon as
    // the transport lets them. Succeeds only once the peer has all of it. The bytes may be shared
    // with other sends: they are only read.
    asio::awaitable<util::Result<void>> send_whole(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                   std::chrono::milliseconds limit, std::chrono::milliseconds stall);
    // One request on a new bidirectional stream and its answer, at most `max` bytes within `limit`.
    asio::awaitable<util::Result<std::vector<std::uint8_t>>> request(std::vector<std::uint8_t> bytes, std::size_t max,
                                                                      std::chrono::milliseconds limit);
    // The answer to an Incoming::Request.
    void answer(std::int64_t stream, std::vector<std::uint8_t> bytes);
    // Best effort; larger than a packet allows is an error.
    util::Result<void> send_datagram(std::span<const std::uint8_t> bytes);
    // The next stream, datagram or request; nothing once the connection has ended.
    asio::awaitable<std::optional<Incoming>> next();
    // Widens the peer's window by `bytes` while a transfer larger than the window is expected (a
    // track asked for); lowered, the window narrows again as messages are taken.
    void set_loan(std::uint64_t bytes);
    void close(std::uint64_t code, std::string_view reason);
    // Resolves once the connection has ended.
    asio::awaitable<void> closed();
    // A dial is made once this side's handshake is done, which can be before the peer's: the peer
    // finishes only once it has our last flight, and if that is lost until the peer's own limit,
    // the peer forgets a connection that this side holds. This waits until the peer has said it
    // finished (at once on an accepted connection), within the dial's handshake limit, and closes
    // the connection when it has not: then it is the handshake's failure.
    asio::awaitable<util::Result<void>> confirm();
    std::optional<CloseInfo> close_info() const;
    // When the last packet came from the peer (or the connection was made).
    Clock::time_point heard() const;
    ConnStats stats() const;
    // Whether packets go straight to the peer (0), through a relay (1), or nowhere (2).
    PathKind path_kind() const;
    // The ways packets can reach the peer, each with its own round trip: the relay (a connection
    // found by id has one) and the direct address, the one in use selected. None once ended.
    std::vector<PathReport> paths() const;

private:
    std::shared_ptr<ConnImpl> impl_;
};

class Endpoint {
public:
    struct Options {
        asio::ip::address address = asio::ip::make_address("127.0.0.1");
        std::uint16_t port = 0;
        std::vector<std::string> alpns;  // accepted on incoming connections; none: accepts nothing
        std::optional<Identity> identity;
        // Where a peer dialed by id alone is: the relays' address records answer this.
        std::function<asio::awaitable<util::Result<asio::ip::udp::endpoint>>(PeerId)> lookup;
        // The relays to log in at (the first that answers is home) and publish the record at.
        std::vector<RelayEntry> relays;
        bool relay_only = false;  // no direct paths: everything goes through a relay
        std::string relay_ca_file;  // trusted for "https" relays besides the system's (a test seam)
        // Set: the direct addresses published, in place of the discovered ones (a test seam).
        std::vector<asio::ip::udp::endpoint> advertised;
        // Set: packets go through this port, and address and port above are unused (a test seam).
        std::shared_ptr<PacketPort> packets;
        // Each connection's lost packets are counted from the transport's event log, which it
        // writes out for every packet and frame sent or received: much of the endpoint's processor
        // time. Clear: no log, and the count stays 0 (a seam for simulations that never read it).
        bool count_lost = true;
        // What this end presents in its handshakes: its key's certificate, or (a test seam, for
        // dialers that do not play by the rules) none at all or one of another kind of key.
        enum class Presents : std::uint8_t { Own, Nothing, OtherKind };
        Presents presents = Presents::Own;
        Timing timing;
        Limits limits;
    };
    static util::Result<std::shared_ptr<Endpoint>> bind(asio::io_context& io, Options options);
    ~Endpoint();

    const PeerId& id() const;
    asio::ip::udp::endpoint local() const;

    // Dials `id` at `to`; fails unless the peer proves that key and takes `alpn`.
    asio::awaitable<util::Result<std::shared_ptr<Connection>>> connect(asio::ip::udp::endpoint to, PeerId id,
                                                                        std::string alpn);
    // Dials `id` wherever the lookup finds it: the lookup option when set, else the relays'
    // address records (through the relay, then directly once a direct address answers).
    asio::awaitable<util::Result<std::shared_ptr<Connection>>> connect(PeerId id, std::string alpn);
    // Dials under way at once to one peer, of which at most one may finish its handshake: the
    // first to finish wins, and the rest fail before they could send their last handshake packet,
    // so the peer never sees a second connection. Ending the race fails those still under way.
    struct DialRace;
    static std::shared_ptr<DialRace> dial_race();
    static void end_race(const std::shared_ptr<DialRace>& race);
    asio::awaitable<util::Result<std::shared_ptr<Connection>>> connect(PeerId id, std::string alpn, std::shared_ptr<DialRace> race);
    // Resolves once the endpoint is logged in at its home relay and has published its record, or
    // every relay failed; at once without relays.
    asio::awaitable<void> online();
    // The id, the published direct addresses and the home relay.
    EndpointAddr addr() const;
    std::optional<Url> home_relay() const;
    // The relay's two discovery ports saw this endpoint's packets come from different places: a
    // NAT that others cannot reach through.
    bool behind_nat() const;
    const Options& options() const;
    asio::io_context& io() const;
    // UDP payload bytes sent by every connection so far.
    std::uint64_t bytes_sent() const;
    // What the connections cost so far: packets they read, waits their events ended (a packet
    // wakes only the waits it can end), and the bytes of own streams they hold now, sent or not,
    // until the peer has acknowledged them.
    struct Work {
        std::uint64_t packets = 0;
        std::uint64_t wakes = 0;
        std::uint64_t holding_out = 0;
    };
    Work work() const;
    // The next incoming connection whose handshake finished; null once the endpoint is closed.
    asio::awaitable<std::shared_ptr<Connection>> accept();
    // Closes every connection (code 0) and the socket.
    void close();
    // As close(), but first sends the close of every connection closed in the last few seconds
    // (those it closes now included) a few times more over a moment, so that a peer whose copy was
    // lost hears it before the socket goes, instead of waiting out its idle limit. For a program
    // that quits.
    asio::awaitable<void> shut_down();

    struct Impl;

private:
    explicit Endpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace net
