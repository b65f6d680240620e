#pragma once
// The relay: endpoints log in over TCP with a signed challenge, then send each other frames by id
// (stamped with the sender's id on the way), publish one signed address record each, look others'
// records up, and learn their outside address from two UDP discovery ports.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include <asio.hpp>

#include "net/relay_messages.hpp"
#include "util/result.hpp"

namespace relay_server {

// The clients of one source hold at most this part of what the relay holds in all: it takes that
// many sources, each at its bound, to fill the relay.
inline constexpr std::size_t kSourceShare = 8;

struct Options {
    asio::ip::address address = asio::ip::make_address("127.0.0.1");
    std::uint16_t port = 0;          // TCP, where endpoints log in
    std::uint16_t discovery = 7842;  // UDP address discovery; 0 picks a free port
    std::uint16_t second = 0;        // the second discovery port (NAT report); 0 picks a free port
    std::uint16_t announce_second = 0;  // set: the second port the greeting names (tests put a proxy there)
    // Set: each connection's kernel send buffer, in place of the system's (tests: a long path's,
    // where loopback's would take megabytes for a client that reads nothing).
    std::size_t send_buffer = 0;
    std::chrono::milliseconds login{5'000};  // to log in after connecting
    std::size_t max_queue = 1 << 20;         // bytes waiting for one client; frames past it are dropped
    // Bytes of messages the relay holds for all its clients together (waiting, and the one write
    // under way to each), and for the clients of one source together; each message is counted
    // with what keeping it costs besides its bytes. Past either, the clients that have taken
    // nothing for the longest, and for `unread` at least, are closed to make room, oldest first;
    // never one that took bytes more recently than the client the frame is for. Without such a
    // client the frame is dropped.
    std::size_t max_held = std::size_t{64} << 20;
    std::size_t max_held_per_source = max_held / kSourceShare;
    // Far longer than the relay's own delay in telling that a write went out, even when it is busy.
    std::chrono::milliseconds unread{250};
    // A client whose frames have been dropped for room while it held others, and that has not
    // taken a byte of what it holds since, for this long, reads nothing: it is closed.
    std::chrono::milliseconds stall{10'000};
    std::uint32_t frame_rate = 20'000;       // frames a second a client may send (a second's burst)
    std::size_t max_clients = 10'000;
    // Connections from one source (an address, an IPv6 /64), logged in or not; each holds at most
    // one address record. An honest player holds one or two (its lobby's endpoint, and another
    // while it browses public lobbies), so a shared address of 64 players or more still fits, and
    // no one machine holds more than a small part of the relay.
    std::size_t max_per_source = 128;
    std::string cert_file, key_file;  // set: TLS ("https" relay) with this chain and key (PEM)
};

class Server : public std::enable_shared_from_this<Server> {
public:
    static util::Result<std::shared_ptr<Server>> start(asio::io_context& io, Options options);
    ~Server();
    asio::ip::tcp::endpoint local() const;
    std::uint16_t discovery_port() const;
    std::uint16_t second_port() const;
    std::size_t clients() const { return logged_in_.size(); }
    std::size_t connected() const { return connected_; }
    std::uint64_t frames_forwarded() const { return forwarded_; }
    std::uint64_t frames_dropped() const { return dropped_; }
    // What the relay holds for its clients now, counted as the bounds count it, and the most it held.
    std::size_t held() const { return held_; }
    std::size_t peak_held() const { return peak_held_; }
    std::size_t peak_held_per_source() const { return peak_held_per_source_; }
    // Clients closed because they did not read: for room, or after the stall time.
    std::uint64_t closed_unread() const { return closed_unread_; }
    void close();

    struct Client;

private:
    Server(asio::io_context& io, Options o);
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<Client> c);
    asio::awaitable<void> write_loop(std::shared_ptr<Client> c);
    asio::awaitable<void> discovery_loop(asio::ip::udp::socket& s);
    void handle(const std::shared_ptr<Client>& c, net::relay::Message m);
    void release(const Client& c);
    asio::awaitable<void> stall_loop();
    // Queues `m` for `c` when the bounds leave room, making room as they allow; false: dropped.
    bool push(const std::shared_ptr<Client>& c, const net::relay::Message& m);
    bool make_room(Client& c, std::size_t bytes);
    void hold(Client& c, std::size_t bytes);
    void unhold(Client& c, std::size_t bytes);
    // `c` took bytes, or holds none any more: it goes to the young end of the order.
    void touched(Client& c);
    void shut(Client& c);

    asio::io_context& io_;
    Options options_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::udp::socket discovery_, second_;
    std::map<net::PeerId, std::shared_ptr<Client>> logged_in_;
    std::map<net::PeerId, net::relay::AddressRecord> records_;
    std::map<asio::ip::address, std::size_t> per_source_;  // connections, by net::source_block
    // The clients that hold bytes, the one that has read nothing for the longest first: in all,
    // and by source. The key is when it last took bytes, or began to hold some.
    using Order = std::set<std::pair<std::chrono::steady_clock::time_point, Client*>>;
    Order holders_;
    // What the clients of one source hold, and they in the same order; there while one holds bytes.
    struct SourceHeld {
        std::size_t bytes = 0;
        Order holders;
    };
    using SourcesHeld = std::map<asio::ip::address, SourceHeld>;
    SourcesHeld source_held_;
    std::size_t held_ = 0, peak_held_ = 0, peak_held_per_source_ = 0;
    std::size_t connected_ = 0;
    std::uint64_t forwarded_ = 0, dropped_ = 0, closed_unread_ = 0;
    bool closed_ = false;
};

}  // namespace relay_server
