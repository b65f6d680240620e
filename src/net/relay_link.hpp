#pragma once
// An endpoint's connection to one relay: log in with a signed challenge, send frames to peers by
// id, receive theirs, publish the endpoint's address record and look up others'.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio.hpp>

#include "net/relay_messages.hpp"
#include "net/relay_stream.hpp"
#include "net/relays.hpp"
#include "util/result.hpp"

namespace net {

class RelayLink : public std::enable_shared_from_this<RelayLink> {
public:
    using OnFrame = std::function<void(RelayLink&, const PeerId&, std::span<const std::uint8_t>)>;
    struct Params {
        RelayEntry relay;
        PeerId id = PeerId::trusted({});
        std::array<std::uint8_t, 32> seed{};
        std::chrono::milliseconds login{5'000};
        std::size_t max_queue = 1 << 20;
        OnFrame on_frame;
        std::function<void(RelayLink&)> on_state;  // logged in, or failed / lost
        std::string ca_file;  // trusted besides the system's for "https" relays (PEM); tests bring theirs
    };
    enum class State : std::uint8_t { Connecting, Up, Down };

    static std::shared_ptr<RelayLink> start(asio::io_context& io, Params params);
    ~RelayLink();

    State state() const { return state_; }
    bool up() const { return state_ == State::Up; }
    const Url& url() const { return params_.relay.url; }
    const std::string& error() const { return error_; }
    // Where the relay answers address discovery (its host, the ports its greeting named).
    std::optional<asio::ip::udp::endpoint> discovery() const { return discovery_; }
    std::optional<asio::ip::udp::endpoint> second() const { return second_; }

    // Best effort: dropped when the link is down or its queue full.
    void send(const PeerId& to, std::span<const std::uint8_t> payload);
    void publish(const relay::AddressRecord& record);
    // The relay's record of `id` (none when it has none) within `limit`.
    asio::awaitable<util::Result<std::optional<relay::AddressRecord>>> lookup(PeerId id, std::chrono::milliseconds limit);
    void close();

private:
    RelayLink(asio::io_context& io, Params p);
    asio::awaitable<void> run();
    asio::awaitable<void> write_loop();
    void push(const relay::Message& m);
    void set_state(State s, std::string error = {});

    asio::io_context& io_;
    Params params_;
    asio::ip::tcp::socket socket_;
    std::unique_ptr<ByteStream> stream_;
    asio::steady_timer wake_;
    relay::WriteQueue queue_;
    State state_ = State::Connecting;
    bool closing_ = false;
    std::string error_;
    std::optional<asio::ip::udp::endpoint> discovery_, second_;
    struct Pending {
        std::optional<std::optional<relay::AddressRecord>> answer;
        asio::steady_timer* timer = nullptr;
    };
    std::multimap<PeerId, std::shared_ptr<Pending>> lookups_;
};

}  // namespace net
