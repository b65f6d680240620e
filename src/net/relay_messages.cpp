/*
 * Encodes and decodes the relay's stream messages, the control packets and the signed address
 * records. Encoders append fields to a byte vector, with integers in little-endian order. Decoders
 * read the same fields through a Cursor whose first failure sticks, so they can read on and test
 * once at the end; bytes left over are a failure too. Signatures cover a context string followed
 * by the body, and verifying rebuilds those bytes from the decoded fields. Decoding itself does
 * not check a signature: that takes a separate call to verify_record or verify_login.
 */
#include "net/relay_messages.hpp"

#include <sodium.h>

#include <cstring>

#include "util/bytes.hpp"

namespace net::relay {

namespace {

// A cursor over untrusted bytes: every read checks what is left first.
struct Cursor {
    // Only a view: the bytes must outlive the cursor.
    std::span<const std::uint8_t> b;
    // Never beyond b.size(), or left() would wrap round to a huge number.
    std::size_t pos = 0;
    bool ok = true;
    std::size_t left() const { return b.size() - pos; }
    // Once ok is false it stays false. With 3 bytes left, u64() returns 0 and does not move, and a
    // u8() after it returns 0 as well although a byte is there. A zero from a read therefore means
    // nothing until ok has been tested.
    bool need(std::size_t n) {
        if (!ok || left() < n) ok = false;
        return ok;
    }
    std::uint8_t u8() { return need(1) ? b[pos++] : 0; }
    std::uint16_t u16() {
        if (!need(2)) return 0;
        const auto v = util::load_le<std::uint16_t>(b.data() + pos);
        pos += 2;
        return v;
    }
    std::uint64_t u64() {
        if (!need(8)) return 0;
        const auto v = util::load_le<std::uint64_t>(b.data() + pos);
        pos += 8;
        return v;
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> arr() {
        std::array<std::uint8_t, N> a{};
        // The comma puts the advance under the same condition as the copy, so a failed read leaves
        // pos in place.
        if (need(N)) std::memcpy(a.data(), b.data() + pos, N), pos += N;
        return a;
    }
    std::optional<PeerId> id() {
        const auto a = arr<32>();
        if (!ok) return std::nullopt;
        // Bytes that are no valid id fail the whole cursor, just like missing bytes.
        auto p = PeerId::from_bytes(a);
        if (!p) ok = false;
        return p ? std::optional<PeerId>(*p) : std::nullopt;
    }
    // Ids of frames are only compared with ids checked at login (the relay's table, the
    // endpoint's connections), so an invalid one matches nothing; checking the point of every
    // frame's id would cost more than forwarding it.
    PeerId unchecked_id() { return PeerId::trusted(arr<32>()); }
    // The rest, at most `max` bytes.
    std::vector<std::uint8_t> rest(std::size_t max) {
        // Too long a rest is refused, not cut. On success nothing is left, so this must be the
        // last read of a message.
        if (!ok || left() > max) {
            ok = false;
            return {};
        }
        std::vector<std::uint8_t> v(b.begin() + static_cast<std::ptrdiff_t>(pos), b.end());
        pos = b.size();
        return v;
    }
};

// The parameter type fixes the width whatever the caller passes: put16 of 443 writes BB 01.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) { util::put_le(out, v); }
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) { util::put_le(out, v); }
void put(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Types with the top bit set come from the relay; the others are sent to it.
enum Type : std::uint8_t {
    T_LOGIN = 1,
    T_SEND = 2,
    T_PUBLISH = 3,
    T_LOOKUP = 4,
    T_GREETING = 0x81,
    T_LOGGED_IN = 0x82,
    T_FRAME = 0x83,
    T_FOUND = 0x84,
    T_REFUSED = 0x85,
};

// An ask is as long as the longest answer, so a forged source gets no more bytes than it sent.
constexpr std::size_t ASK_PADDING = 20;

enum ControlType : std::uint8_t { C_ASK = 'D', C_ANSWER = 'd', C_PROBE = 'P', C_PROBE_ANSWER = 'p', C_CANDIDATES = 'C' };

// A family byte of 4 or 6, the address and the port: 7 bytes for IPv4, 19 for IPv6.
void put_endpoint(std::vector<std::uint8_t>& out, const asio::ip::udp::endpoint& e) {
    if (e.address().is_v4()) {
        out.push_back(4);
        put(out, e.address().to_v4().to_bytes());
    } else {
        out.push_back(6);
        put(out, e.address().to_v6().to_bytes());
    }
    put16(out, e.port());
}

std::optional<asio::ip::udp::endpoint> read_endpoint(Cursor& c) {
    const std::uint8_t family = c.u8();
    if (family == 4) {
        const auto a = c.arr<4>();
        const auto port = c.u16();
        if (c.ok) return asio::ip::udp::endpoint(asio::ip::address_v4(a), port);
    } else if (family == 6) {
        const auto a = c.arr<16>();
        const auto port = c.u16();
        if (c.ok) return asio::ip::udp::endpoint(asio::ip::address_v6(a), port);
    }
    // Reached by an unknown family as well as by an endpoint that is cut short.
    c.ok = false;
    return std::nullopt;
}

std::vector<asio::ip::udp::endpoint> read_endpoints(Cursor& c) {
    const std::size_t n = c.u8();
    // A count over the limit fails the list before an endpoint is read. The result may be partial
    // after a failure, so callers must look at c.ok.
    if (n > MAX_ADDRESSES) c.ok = false;
    std::vector<asio::ip::udp::endpoint> out;
    for (std::size_t i = 0; c.ok && i < n; ++i) {
        if (auto e = read_endpoint(c)) out.push_back(*e);
    }
    return out;
}

// Reads one record from the cursor and leaves what follows it; callers that expect nothing more
// test left() themselves. The fields come in the order that record_body and encode_record write
// them.
std::optional<AddressRecord> read_record(Cursor& c) {
    const std::size_t start = c.pos;
    AddressRecord r;
    auto id = c.id();
    r.sequence = c.u64();
    const std::size_t url_len = c.u16();
    // need() has to pass before the text is taken, because the assign below reads the buffer
    // directly.
    if (url_len > MAX_URL || !c.need(url_len)) {
        c.ok = false;
        return std::nullopt;
    }
    r.home.assign(reinterpret_cast<const char*>(c.b.data() + c.pos), url_len);
    c.pos += url_len;
    r.addresses = read_endpoints(c);
    r.signature = c.arr<SIGNATURE>();
    if (!c.ok || !id || c.pos - start > MAX_RECORD) {
        c.ok = false;
        return std::nullopt;
    }
    // An empty home is allowed. Any other must come out of parse_url spelled exactly as it went
    // in, so a URL that parses but is written differently is refused.
    if (!r.home.empty()) {
        auto url = parse_url(r.home);
        if (!url || url->text() != r.home) {
            c.ok = false;
            return std::nullopt;
        }
    }
    r.id = *id;
    return r;
}

// libsodium expands the 32-byte seed into its longer secret key, which already contains the public
// key, so pk is thrown away. This returns no error, which is why sign() takes the value without a
// test.
util::Result<std::vector<std::uint8_t>> ed25519_secret(const std::array<std::uint8_t, 32>& seed) {
    std::vector<std::uint8_t> sk(crypto_sign_SECRETKEYBYTES);
    std::array<std::uint8_t, 32> pk;
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    return sk;
}

std::array<std::uint8_t, SIGNATURE> sign(std::span<const std::uint8_t> context_and_body, const std::array<std::uint8_t, 32>& seed) {
    auto sk = *ed25519_secret(seed);
    std::array<std::uint8_t, SIGNATURE> sig{};
    crypto_sign_detached(sig.data(), nullptr, context_and_body.data(), context_and_body.size(), sk.data());
    // sodium_memzero is not optimised away, as a plain fill of memory about to be freed could be.
    sodium_memzero(sk.data(), sk.size());
    return sig;
}

std::vector<std::uint8_t> with_context(std::string_view context, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> v(context.begin(), context.end());
    put(v, body);
    return v;
}

}  // namespace

void put_addresses(std::vector<std::uint8_t>& out, const std::vector<asio::ip::udp::endpoint>& addrs) {
    // Surplus addresses are dropped without an error, and the count is that of the ones written,
    // so read_endpoints accepts the list. The count is one byte, so MAX_ADDRESSES must stay below
    // 256.
    const std::size_t n = std::min(addrs.size(), MAX_ADDRESSES);
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) put_endpoint(out, addrs[i]);
}

// Reads a list from the middle of a buffer. pos must lie within bytes on entry; it moves past the
// list on success and stays put on failure.
util::Result<std::vector<asio::ip::udp::endpoint>> read_addresses(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    Cursor c{bytes, pos};
    auto v = read_endpoints(c);
    if (!c.ok) return util::fail("a broken address list");
    pos = c.pos;
    return v;
}

// The part of a record that its signature covers, which is everything but the signature.
// sign_record and verify_record both build it here, so a change of order or width makes existing
// signatures fail.
std::vector<std::uint8_t> record_body(const AddressRecord& r) {
    std::vector<std::uint8_t> out;
    put(out, r.id.bytes());
    put64(out, r.sequence);
    // A longer home is cut, and the signature then covers the cut text.
    const std::size_t n = std::min(r.home.size(), MAX_URL);
    put16(out, static_cast<std::uint16_t>(n));
    out.insert(out.end(), r.home.begin(), r.home.begin() + static_cast<std::ptrdiff_t>(n));
    put_addresses(out, r.addresses);
    return out;
}

std::vector<std::uint8_t> encode_record(const AddressRecord& r) {
    auto out = record_body(r);
    put(out, r.signature);
    return out;
}

util::Result<AddressRecord> decode_record(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > MAX_RECORD) return util::fail("an address record of {} bytes is too long", bytes.size());
    Cursor c{bytes};
    auto r = read_record(c);
    if (!r || c.left() != 0) return util::fail("a broken address record");
    return std::move(*r);
}

// The key is the record's own id, so success shows that the holder of that id's key signed these
// fields. Whether the sequence is newer than a known one is not looked at here.
bool verify_record(const AddressRecord& r) {
    const auto signed_bytes = with_context(RECORD_CONTEXT, record_body(r));
    return crypto_sign_verify_detached(r.signature.data(), signed_bytes.data(), signed_bytes.size(), r.id.bytes().data()) == 0;
}

// Must come after the last change to the record: the signature covers every other field.
void sign_record(AddressRecord& r, const std::array<std::uint8_t, 32>& seed) {
    r.signature = sign(with_context(RECORD_CONTEXT, record_body(r)), seed);
}

// The relay's challenge is the signed body, so the signature fits only a login to that challenge.
std::array<std::uint8_t, SIGNATURE> sign_login(const std::array<std::uint8_t, CHALLENGE>& challenge,
                                                const std::array<std::uint8_t, 32>& seed) {
    return sign(with_context(LOGIN_CONTEXT, challenge), seed);
}

// The challenge must be the one sent to this client in the greeting; the login message does not
// carry it.
bool verify_login(const Login& login, const std::array<std::uint8_t, CHALLENGE>& challenge) {
    const auto signed_bytes = with_context(LOGIN_CONTEXT, challenge);
    return crypto_sign_verify_detached(login.signature.data(), signed_bytes.data(), signed_bytes.size(), login.id.bytes().data()) == 0;
}

std::vector<std::uint8_t> encode(const Message& message) {
    // Room for every message but the long frames in one allocation; g++ 12 at -O3 also stops taking
    // the growth of a one-byte vector here for a write out of bounds.
    std::vector<std::uint8_t> out;
    out.reserve(128);
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Greeting>) {
                out.push_back(T_GREETING);
                put(out, m.challenge);
                put16(out, m.discovery);
                put16(out, m.second);
            } else if constexpr (std::is_same_v<T, Login>) {
                out.push_back(T_LOGIN);
                put(out, m.id.bytes());
                put(out, m.signature);
            } else if constexpr (std::is_same_v<T, LoggedIn>) {
                out.push_back(T_LOGGED_IN);
            } else if constexpr (std::is_same_v<T, Send> || std::is_same_v<T, Frame>) {
                // Both have the same layout, but the peer is the receiver in a Send and the sender
                // in a Frame.
                out.push_back(std::is_same_v<T, Send> ? T_SEND : T_FRAME);
                put(out, m.peer.bytes());
                put(out, std::span(m.payload).first(std::min(m.payload.size(), MAX_FRAME)));
            } else if constexpr (std::is_same_v<T, Publish>) {
                out.push_back(T_PUBLISH);
                put(out, encode_record(m.record));
            } else if constexpr (std::is_same_v<T, Lookup>) {
                out.push_back(T_LOOKUP);
                put(out, m.id.bytes());
            } else if constexpr (std::is_same_v<T, Found>) {
                out.push_back(T_FOUND);
                put(out, m.id.bytes());
                // This byte tells "no record" apart from a record that follows.
                out.push_back(m.record ? 1 : 0);
                if (m.record) put(out, encode_record(*m.record));
            } else if constexpr (std::is_same_v<T, Refused>) {
                out.push_back(T_REFUSED);
                out.insert(out.end(), m.text.begin(), m.text.begin() + static_cast<std::ptrdiff_t>(std::min(m.text.size(), MAX_REFUSAL)));
            }
        },
        message);
    return out;
}

std::vector<std::uint8_t> encode_framed(const Message& message) {
    const auto body = encode(message);
    std::vector<std::uint8_t> out;
    out.reserve(body.size() + 4);
    // The length counts the body without its own four bytes: a LoggedIn goes out as 01 00 00 00
    // 82.
    util::put_le(out, static_cast<std::uint32_t>(body.size()));
    put(out, body);
    return out;
}

util::Result<Message> decode(std::span<const std::uint8_t> body) {
    if (body.size() > MAX_MESSAGE) return util::fail("a relay message of {} bytes is too long", body.size());
    Cursor c{body};
    const std::uint8_t type = c.u8();
    // Stays empty when a case cannot build its message. Some cases fill it even after a short
    // read, so the closing test needs c.ok as well as m.
    std::optional<Message> m;
    switch (type) {
    case T_GREETING: {
        Greeting g;
        g.challenge = c.arr<CHALLENGE>();
        g.discovery = c.u16();
        g.second = c.u16();
        m = g;
        break;
    }
    case T_LOGIN: {
        auto id = c.id();
        auto sig = c.arr<SIGNATURE>();
        if (id) m = Login{*id, sig};
        break;
    }
    case T_LOGGED_IN: m = LoggedIn{}; break;
    case T_SEND:
    case T_FRAME: {
        // This optional is always filled; it is c.ok that tells whether the 32 bytes were there.
        auto id = std::optional<PeerId>(c.unchecked_id());
        auto payload = c.rest(MAX_FRAME);
        if (id && c.ok) {
            if (type == T_SEND) m = Send{*id, std::move(payload)};
            else m = Frame{*id, std::move(payload)};
        }
        break;
    }
    case T_PUBLISH: {
        if (c.left() > MAX_RECORD) return util::fail("an address record of {} bytes is too long", c.left());
        if (auto r = read_record(c)) m = Publish{std::move(*r)};
        break;
    }
    case T_LOOKUP: {
        if (auto id = c.id()) m = Lookup{*id};
        break;
    }
    case T_FOUND: {
        auto id = c.id();
        const std::uint8_t present = c.u8();
        if (present > 1) c.ok = false;
        Found f;
        if (present == 1) {
            if (c.left() > MAX_RECORD) return util::fail("an address record of {} bytes is too long", c.left());
            // A broken record also clears c.ok, so it cannot pass for the answer "no record".
            f.record = read_record(c);
        }
        if (id && c.ok) {
            f.id = *id;
            // A record of another peer leaves m empty and fails the message, so a lookup is not
            // answered with somebody else's addresses.
            if (!f.record || f.record->id == f.id) m = std::move(f);
        }
        break;
    }
    case T_REFUSED: {
        auto text = c.rest(MAX_REFUSAL);
        if (c.ok) m = Refused{std::string(text.begin(), text.end())};
        break;
    }
    default: return util::fail("an unknown relay message {}", type);
    }
    if (!m || !c.ok || c.left() != 0) return util::fail("a broken relay message {}", type);
    return std::move(*m);
}

std::vector<std::uint8_t> encode_control(const Control& control) {
    std::vector<std::uint8_t> out;
    out.reserve(128);  // as in encode
    out.push_back(CONTROL);
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, DiscoveryAsk>) {
                out.push_back(C_ASK);
                put64(out, m.nonce);
                // The ask comes to 1 + 1 + 8 + 20 = 30 bytes. The longest answer, with an IPv6
                // endpoint, is 1 + 1 + 8 + 19 = 29.
                out.resize(out.size() + ASK_PADDING, 0);
            } else if constexpr (std::is_same_v<T, DiscoveryAnswer>) {
                out.push_back(C_ANSWER);
                put64(out, m.nonce);
                put_endpoint(out, m.seen);
            } else if constexpr (std::is_same_v<T, Probe>) {
                out.push_back(m.answer ? C_PROBE_ANSWER : C_PROBE);
                put(out, m.from.bytes());
                put(out, m.nonce);
                // Cut to the same 64 bytes that decode_control allows; a longer one would be
                // refused there.
                put(out, std::span(m.sealed).first(std::min<std::size_t>(m.sealed.size(), 64)));
            } else if constexpr (std::is_same_v<T, Candidates>) {
                out.push_back(C_CANDIDATES);
                put(out, m.nonce);
                // The 26 bytes are the control byte, the type and the 24-byte nonce, so the whole
                // packet stays within MAX_FRAME, which decode_control tests first.
                put(out, std::span(m.sealed).first(std::min(m.sealed.size(), MAX_FRAME - 26)));
            }
        },
        control);
    return out;
}

util::Result<Control> decode_control(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > MAX_FRAME) return util::fail("a control packet of {} bytes is too long", bytes.size());
    Cursor c{bytes};
    if (c.u8() != CONTROL) return util::fail("not a control packet");
    const std::uint8_t type = c.u8();
    std::optional<Control> m;
    switch (type) {
    case C_ASK: {
        m = DiscoveryAsk{c.u64()};
        // The padding must be present but its content is not looked at. need() clears c.ok when it
        // is short, which fails the packet below.
        if (c.need(ASK_PADDING)) c.pos += ASK_PADDING;
        break;
    }
    case C_ANSWER: {
        const auto nonce = c.u64();
        if (auto e = read_endpoint(c)) m = DiscoveryAnswer{nonce, *e};
        break;
    }
    case C_PROBE:
    case C_PROBE_ANSWER: {
        Probe p;
        p.answer = type == C_PROBE_ANSWER;
        auto id = c.id();
        p.nonce = c.arr<24>();
        p.sealed = c.rest(64);
        if (id && c.ok) {
            p.from = *id;
            m = std::move(p);
        }
        break;
    }
    case C_CANDIDATES: {
        Candidates k;
        k.nonce = c.arr<24>();
        // A looser limit than the encoder's is enough, as the size of the whole packet was tested
        // on entry.
        k.sealed = c.rest(MAX_FRAME);
        if (c.ok) m = std::move(k);
        break;
    }
    default: return util::fail("an unknown control packet");
    }
    // Also refuses trailing bytes, so an ask is accepted at exactly 30 bytes.
    if (!m || !c.ok || c.left() != 0) return util::fail("a broken control packet");
    return std::move(*m);
}

}  // namespace net::relay
