#pragma once
// Endpoint identities and the peer address text that players copy and paste to join a lobby.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/relay_url.hpp"
#include "util/result.hpp"

namespace net {

// The identity of an endpoint: an Ed25519 public key ("endpoint id" in texts).
class PeerId {
public:
    static constexpr std::size_t SIZE = 32;
    using Bytes = std::array<std::uint8_t, SIZE>;

    // 32 bytes that form a valid Ed25519 public key; "data is not a valid public key" otherwise.
    static util::Result<PeerId> from_bytes(const Bytes& bytes);
    static util::Result<PeerId> from_bytes(const std::uint8_t* bytes, std::size_t n);
    // 64 lowercase hexadecimal digits, or (any other length) unpadded RFC 4648 base-32.
    static util::Result<PeerId> parse(std::string_view text);
    // Only for keys this process made or checked itself.
    static PeerId trusted(const Bytes& bytes) { return PeerId(bytes); }

    const Bytes& bytes() const { return bytes_; }
    std::string text() const;  // 64 lowercase hexadecimal digits

    auto operator<=>(const PeerId&) const = default;  // bytes compared as unsigned, first byte first

private:
    explicit PeerId(const Bytes& b) : bytes_(b) {}
    Bytes bytes_{};
};

// Whether 32 bytes are a usable Ed25519 public key.
bool is_valid_key(const std::uint8_t* bytes);

// The first 5 bytes of a PeerId, shown in the log and to tell equal nicknames apart.
struct ShortKey {
    std::array<std::uint8_t, 5> bytes{};
    static ShortKey of(const PeerId& id);
    std::string text() const;  // 10 lowercase hexadecimal digits
    auto operator<=>(const ShortKey&) const = default;
};

// A peer and, optionally, the relay through which it can be reached.
struct PeerAddr {
    PeerId id;
    std::optional<Url> relay;

    // "{id}" or "{id}@{absolute url}"; the URL is taken exactly as written (no completion).
    static util::Result<PeerAddr> parse(std::string_view text);
    std::string text() const;
    bool operator==(const PeerAddr&) const = default;
};

// One address an endpoint can be reached at: a direct socket address or a relay.
struct TransportAddr {
    enum class Kind : std::uint8_t { Ip, Relay };
    Kind kind = Kind::Ip;
    std::string ip;   // "a.b.c.d:port" or "[v6]:port" when kind is Ip
    std::optional<Url> relay;  // set when kind is Relay
    auto operator<=>(const TransportAddr& o) const { return key() <=> o.key(); }
    bool operator==(const TransportAddr& o) const { return key() == o.key(); }

private:
    std::pair<int, std::string> key() const { return {static_cast<int>(kind), kind == Kind::Ip ? ip : relay->text()}; }
};

// What an endpoint reports about itself: its id and its addresses, sorted.
struct EndpointAddr {
    PeerId id;
    std::vector<TransportAddr> addrs;
};

// The endpoint's id with the first relay among its addresses.
PeerAddr local_peer_addr(const EndpointAddr& addr);

}  // namespace net
