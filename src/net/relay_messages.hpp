#pragma once
// What endpoints and relays say to each other over the relay's TCP (or TLS) connection, the
// signed address records relays keep and answer lookups with, and the small UDP packets of
// address discovery and direct-path probing that share the endpoint's QUIC socket.
//
// On the relay connection every message is a u32 little-endian length, then that many bytes: a
// type byte and the body. Peers' bytes pass through relays unread, so every reader here checks
// its caps before it allocates.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "net/peer.hpp"
#include "util/result.hpp"

namespace net::relay {

inline constexpr std::size_t MAX_FRAME = 1'500;      // payload of one relayed frame
inline constexpr std::size_t MAX_RECORD = 1'024;     // one encoded address record, signature included
inline constexpr std::size_t MAX_ADDRESSES = 16;     // direct addresses in one record
inline constexpr std::size_t MAX_URL = 256;          // the home relay's URL text in a record
inline constexpr std::size_t MAX_REFUSAL = 200;      // a relay's refusal text
inline constexpr std::size_t MAX_MESSAGE = 2'048;    // any one message body on the relay connection
inline constexpr std::size_t CHALLENGE = 32;
inline constexpr std::size_t SIGNATURE = 64;

// The text a login signature covers, followed by the relay's challenge.
inline constexpr std::string_view LOGIN_CONTEXT = "brumak relay login v1";
// The text an address record's signature covers, followed by the record's bytes before it.
inline constexpr std::string_view RECORD_CONTEXT = "brumak address record v1";

// ---- address records ---------------------------------------------------------------------------

// Where an endpoint says it can be reached, signed with its own key; a higher sequence replaces a
// lower one.
struct AddressRecord {
    PeerId id = PeerId::trusted({});
    std::uint64_t sequence = 0;
    std::string home;  // the normalised URL of the relay it is logged in at
    std::vector<asio::ip::udp::endpoint> addresses;
    std::array<std::uint8_t, SIGNATURE> signature{};
    bool operator==(const AddressRecord&) const = default;
};

// The bytes the signature covers (everything but the signature itself, after RECORD_CONTEXT).
std::vector<std::uint8_t> record_body(const AddressRecord& record);
std::vector<std::uint8_t> encode_record(const AddressRecord& record);
// Exactly one record of at most MAX_RECORD bytes; the id must be a valid key, the home a URL and
// the addresses at most MAX_ADDRESSES. The signature is not checked here: see verify_record.
util::Result<AddressRecord> decode_record(std::span<const std::uint8_t> bytes);
bool verify_record(const AddressRecord& record);
// Signs with the Ed25519 key whose 32-byte seed is given.
void sign_record(AddressRecord& record, const std::array<std::uint8_t, 32>& seed);

// ---- the relay connection ----------------------------------------------------------------------

// Relay to endpoint, first: a challenge to sign and the two UDP ports of address discovery.
struct Greeting {
    std::array<std::uint8_t, CHALLENGE> challenge{};
    std::uint16_t discovery = 0;
    std::uint16_t second = 0;
    bool operator==(const Greeting&) const = default;
};
// Endpoint to relay: its id and its signature over LOGIN_CONTEXT + challenge.
struct Login {
    PeerId id = PeerId::trusted({});
    std::array<std::uint8_t, SIGNATURE> signature{};
    bool operator==(const Login&) const = default;
};
struct LoggedIn {
    bool operator==(const LoggedIn&) const = default;
};
// Endpoint to relay: bytes for whoever is logged in as `peer`. The ids of Send and Frame are not
// checked as keys when read: they only ever match ids that were checked at login.
struct Send {
    PeerId peer = PeerId::trusted({});
    std::vector<std::uint8_t> payload;
    bool operator==(const Send&) const = default;
};
// Relay to endpoint: bytes that `peer` (as logged in) sent.
struct Frame {
    PeerId peer = PeerId::trusted({});
    std::vector<std::uint8_t> payload;
    bool operator==(const Frame&) const = default;
};
struct Publish {
    AddressRecord record;
    bool operator==(const Publish&) const = default;
};
struct Lookup {
    PeerId id = PeerId::trusted({});
    bool operator==(const Lookup&) const = default;
};
// The answer to a Lookup: the record, when the relay has one.
struct Found {
    PeerId id = PeerId::trusted({});
    std::optional<AddressRecord> record;
    bool operator==(const Found&) const = default;
};
// The relay will not do what was asked (bad login, too fast); it may close after this.
struct Refused {
    std::string text;
    bool operator==(const Refused&) const = default;
};

using Message = std::variant<Greeting, Login, LoggedIn, Send, Frame, Publish, Lookup, Found, Refused>;

// The body, without the length in front.
std::vector<std::uint8_t> encode(const Message& message);
// The length in front, then the body.
std::vector<std::uint8_t> encode_framed(const Message& message);
// Exactly one message body of at most MAX_MESSAGE bytes.
util::Result<Message> decode(std::span<const std::uint8_t> body);

std::array<std::uint8_t, SIGNATURE> sign_login(const std::array<std::uint8_t, CHALLENGE>& challenge,
                                                const std::array<std::uint8_t, 32>& seed);
bool verify_login(const Login& login, const std::array<std::uint8_t, CHALLENGE>& challenge);

// ---- UDP packets beside QUIC -------------------------------------------------------------------

// A QUIC packet always has the fixed bit (0x40) in its first byte; these start with 0.
inline constexpr std::uint8_t CONTROL = 0x00;

// Address discovery: the endpoint asks a relay's discovery port where its packet came from.
struct DiscoveryAsk {
    std::uint64_t nonce = 0;
    bool operator==(const DiscoveryAsk&) const = default;
};
struct DiscoveryAnswer {
    std::uint64_t nonce = 0;
    asio::ip::udp::endpoint seen;
    bool operator==(const DiscoveryAnswer&) const = default;
};
// A direct-path probe and its answer between two endpoints; the body is sealed with the pair's
// crypto_box key, so only the peer it claims to be from can have made it.
struct Probe {
    bool answer = false;
    PeerId from = PeerId::trusted({});
    std::array<std::uint8_t, 24> nonce{};
    std::vector<std::uint8_t> sealed;  // at most 64 bytes
    bool operator==(const Probe&) const = default;
};
// Sent through the relay: the sender's direct addresses, sealed the same way.
struct Candidates {
    std::array<std::uint8_t, 24> nonce{};
    std::vector<std::uint8_t> sealed;  // at most MAX_FRAME
    bool operator==(const Candidates&) const = default;
};

using Control = std::variant<DiscoveryAsk, DiscoveryAnswer, Probe, Candidates>;
std::vector<std::uint8_t> encode_control(const Control& control);
// One control packet (first byte CONTROL) of at most MAX_FRAME bytes.
util::Result<Control> decode_control(std::span<const std::uint8_t> bytes);

// A list of at most MAX_ADDRESSES socket addresses: a count byte, then family (4/6), address, port.
void put_addresses(std::vector<std::uint8_t>& out, const std::vector<asio::ip::udp::endpoint>& addrs);
util::Result<std::vector<asio::ip::udp::endpoint>> read_addresses(std::span<const std::uint8_t> bytes, std::size_t& pos);

}  // namespace net::relay
