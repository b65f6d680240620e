#pragma once
// The lobby directory's request and answer, one of each per bidirectional stream, in the compact
// column encoding.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/peer.hpp"
#include "util/result.hpp"

namespace net::realm {

// The most answer bytes a client reads; requests are capped the same way by the directory.
inline constexpr std::size_t MAX_ANSWER = 262'144;

struct LobbyInfo {
    std::string name;
    std::uint8_t players = 0;
    std::uint8_t max_players = 0;
    bool racing = false;
    std::string track;
    std::string version;
    bool operator==(const LobbyInfo&) const = default;
};

struct RealmRequest {
    // Variants 1 and 5 carry nothing and are never sent by this program.
    enum class Kind : std::uint8_t { Publish = 0, Reserved1 = 1, HandOver = 2, Claim = 3, Lobbies = 4, Reserved5 = 5 };
    Kind kind = Kind::Lobbies;
    LobbyInfo info;                     // Publish
    PeerId::Bytes new_host{};           // HandOver; raw, the receiver checks the key
    bool operator==(const RealmRequest&) const = default;
};

enum class RealmRefusal : std::uint8_t { Invalid = 0, TooFast = 1, Full = 2, NotListed = 3, NothingToClaim = 4 };
const char* refusal_name(RealmRefusal r);

struct ListedLobby {
    PeerId::Bytes host{};  // raw: a listing whose host is no valid key is left out by the client
    LobbyInfo info;
    bool operator==(const ListedLobby&) const = default;
};

struct RealmAnswer {
    enum class Kind : std::uint8_t { Done = 0, Refused = 1, Lobbies = 2 };
    Kind kind = Kind::Done;
    RealmRefusal refusal = RealmRefusal::Invalid;  // Refused
    std::vector<ListedLobby> lobbies;              // Lobbies
    bool operator==(const RealmAnswer&) const = default;
};

std::vector<std::uint8_t> encode(const RealmRequest& request);
std::vector<std::uint8_t> encode(const RealmAnswer& answer);
// Decoding takes exactly the bytes of one message: extra or missing bytes, a variant or refusal
// out of range, texts that are not UTF-8 or lengths that overflow fail the whole message.
util::Result<RealmRequest> decode_request(std::span<const std::uint8_t> bytes);
util::Result<RealmAnswer> decode_answer(std::span<const std::uint8_t> bytes);

}  // namespace net::realm
