/*
 * Converts endpoint identities between raw bytes and text, and lets only valid keys through its
 * parsers. PeerAddr::parse splits its text at '@' and gives the first part to PeerId::parse, which
 * decodes hexadecimal or base-32 and ends in from_bytes, where is_valid_key decides. That check
 * keeps a small store of accepted keys, shared by threads under a mutex. Errors travel outwards as
 * texts, and the address parser adds which part was bad.
 */
#include "net/peer.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace net {

namespace {

constexpr char HEX[] = "0123456789abcdef";

std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(HEX[p[i] >> 4]);
        out.push_back(HEX[p[i] & 15]);
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper-case digits are not the text form
}

// RFC 4648 base-32 without padding; lower-case letters read as upper case.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a';
        else if (c >= '2' && c <= '7') v = c - '2' + 26;
        else return std::nullopt;
        // At most 7 bits are left from earlier letters, so acc never holds more than 12. "MY" has
        // the values 12 and 24, which make 0110011000: the top eight bits go out as 0x66 and two
        // zero bits stay.
        acc = (acc << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // A text whose length no byte count gives, or whose spare bits are set, is not base-32.
    const std::size_t rem = text.size() % 8;
    // At this point acc holds just the spare bits. "MZ" would leave 01 and otherwise decode to the
    // same byte as "MY".
    if (rem == 1 || rem == 3 || rem == 6 || acc != 0) return std::nullopt;
    return out;
}

bool sodium_ready() {
    // Runs once, even when several threads arrive together. A failure is kept too, and then each
    // key not already remembered is refused.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

// Whether a key is a point of the curve's main subgroup takes a scalar multiplication, about half a
// million instructions, and the same few keys come again in every roster, race start and
// handshake: the last ones found valid are remembered (validity is the bytes' alone).
bool is_valid_key(const std::uint8_t* bytes) {
    using Key = PeerId::Bytes;
    static std::mutex mutex;
    static std::array<Key, 64> known;
    // The first count slots are filled; next is the slot to write, which after 64 keys is the one
    // written longest ago.
    static std::size_t count = 0, next = 0;
    Key key;
    std::memcpy(key.data(), bytes, key.size());
    {
        // The lock is not held during the costly check below. Two threads may therefore check the
        // same new key at once and store it twice, which costs a slot but changes no answer.
        std::lock_guard lock(mutex);
        if (std::find(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(count), key) != known.begin() + static_cast<std::ptrdiff_t>(count))
            return true;
    }
    // Only valid keys are stored, so invalid ones pay for the full check each time and never push
    // a good one out.
    if (!sodium_ready() || crypto_core_ed25519_is_valid_point(bytes) != 1) return false;
    std::lock_guard lock(mutex);
    known[next] = key;
    next = (next + 1) % known.size();
    count = std::min(count + 1, known.size());
    return true;
}

util::Result<PeerId> PeerId::from_bytes(const Bytes& bytes) {
    if (!is_valid_key(bytes.data())) return util::fail("data is not a valid public key");
    return PeerId(bytes);
}

util::Result<PeerId> PeerId::from_bytes(const std::uint8_t* bytes, std::size_t n) {
    // The copy below reads SIZE bytes, so the length must be settled first; base-32 texts of any
    // length rely on this check.
    if (n != SIZE) return util::fail("invalid length");
    Bytes b;
    std::memcpy(b.data(), bytes, SIZE);
    return from_bytes(b);
}

util::Result<PeerId> PeerId::parse(std::string_view text) {
    Bytes b;
    // The length alone picks the form: 64 characters are never tried as base-32, in which 32 bytes
    // take 52 characters.
    if (text.size() == 2 * SIZE) {
        for (std::size_t i = 0; i < SIZE; ++i) {
            int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
            if (hi < 0 || lo < 0) return util::fail("failed to decode hex string");
            b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        return from_bytes(b);
    }
    auto decoded = base32_decode(text);
    if (!decoded) return util::fail("failed to decode base32 string");
    return from_bytes(decoded->data(), decoded->size());
}

std::string PeerId::text() const { return hex(bytes_.data(), SIZE); }

ShortKey ShortKey::of(const PeerId& id) {
    ShortKey k;
    std::memcpy(k.bytes.data(), id.bytes().data(), k.bytes.size());
    return k;
}

std::string ShortKey::text() const { return hex(bytes.data(), bytes.size()); }

util::Result<PeerAddr> PeerAddr::parse(std::string_view text) {
    const auto at = text.find('@');
    // Without an '@', at is npos and substr takes the whole text. The split is at the first '@',
    // so a later one stays in the URL.
    const std::string_view id_text = text.substr(0, at);
    auto id = PeerId::parse(id_text);
    if (!id) return util::fail("bad endpoint id '{}': {}", id_text, id.error());
    PeerAddr out{*id, std::nullopt};
    if (at != std::string_view::npos) {
        const std::string_view relay_text = text.substr(at + 1);
        auto url = parse_url(relay_text);
        if (!url) return util::fail("bad relay url '{}': {}", relay_text, url.error());
        out.relay = std::move(*url);
    }
    return out;
}

std::string PeerAddr::text() const { return relay ? id.text() + "@" + relay->text() : id.text(); }

PeerAddr local_peer_addr(const EndpointAddr& addr) {
    for (const auto& a : addr.addrs) {
        if (a.kind == TransportAddr::Kind::Relay) return PeerAddr{addr.id, a.relay};
    }
    return PeerAddr{addr.id, std::nullopt};
}

}  // namespace net
