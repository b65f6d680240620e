#pragma once
// The relay: endpoints log in over TCP with a signed challenge, then send each other frames by id
// (stamped with the sender's id on the way), publish one signed address record each, look others'
// records up, and learn their outside address from two UDP discovery ports.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include <asio.hpp>

#include "net/relay_messages.hpp"
#include "util/result.hpp"

namespace relay_server {

struct Options {
    asio::ip::address address = asio::ip::make_address("127.0.0.1");
    std::uint16_t port = 0;          // TCP, where endpoints log in
    std::uint16_t discovery = 7842;  // UDP address discovery; 0 picks a free port
    std::uint16_t second = 0;        // the second discovery port (NAT report); 0 picks a free port
    std::uint16_t announce_second = 0;  // set: the second port the greeting names (tests put a proxy there)
    std::chrono::milliseconds login{5'000};  // to log in after connecting
    std::size_t max_queue = 1 << 20;         // bytes waiting for one client; frames past it are dropped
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

    asio::io_context& io_;
    Options options_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::udp::socket discovery_, second_;
    std::map<net::PeerId, std::shared_ptr<Client>> logged_in_;
    std::map<net::PeerId, net::relay::AddressRecord> records_;
    std::map<asio::ip::address, std::size_t> per_source_;  // connections, by net::source_block
    std::size_t connected_ = 0;
    std::uint64_t forwarded_ = 0, dropped_ = 0;
    bool closed_ = false;
};

}  // namespace relay_server
