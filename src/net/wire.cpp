/*
 * Turns session messages into bytes and back. encode writes the variant's index as a tag byte,
 * then the put overload for that type writes the fields; decode hands the tag to read, which takes
 * the fields in the same order. Lists of records are split into one column per field through
 * util::compact, and the scalar writers here produce the bytes of such a column holding one value.
 * The Reader remembers the first fault in `ok`, so read can run on without checking each field,
 * and decode refuses the message at the end. A change of field order or width must be made in both
 * put and read.
 */
#include "net/wire.hpp"

#include <cstring>

#include "util/compact.hpp"
#include "util/unicode.hpp"

namespace net::wire {
namespace {

namespace compact = util::compact;
using Out = std::vector<std::uint8_t>;

// Scalar fields are columns of one value; these write them without the general writers' buffers.
// They give the same bytes: one value never takes a minimum (that needs six).

std::size_t width_of(std::uint64_t v) { return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFull ? 4 : 8; }

// Writes the low `width` bytes of v, lowest first: 0x1234 at width 2 gives 34 12.
void put_le(Out& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u8(Out& out, std::uint8_t v) { out.push_back(v); }
void put_bool(Out& out, bool v) { out.push_back(v ? 1 : 0); }
void put_u16(Out& out, std::uint16_t v) { put_le(out, v, 2); }

// W is the column's width; a packing byte of 2h picks the width W >> h.
void put_uint(Out& out, std::uint64_t v, std::size_t W) {
    // For example, 300 in a 4-byte column needs 2 bytes, so one halving gives h = 1 and the output
    // is 02 2C 01. The value 5 in an 8-byte column takes three halvings and gives 06 05.
    const std::size_t w = std::min(width_of(v), W);
    std::size_t h = 0;
    for (std::size_t x = W; x > w; x /= 2) ++h;
    out.push_back(static_cast<std::uint8_t>(2 * h));
    put_le(out, v, w);
}
void put_u32(Out& out, std::uint32_t v) { put_uint(out, v, 4); }
void put_u64(Out& out, std::uint64_t v) { put_uint(out, v, 8); }
// A negative value has its top bit set and so needs all four bytes: -1 gives 00 FF FF FF FF,
// packing byte 0 for full width. Others shrink like unsigned values: 3 gives 04 03.
void put_i32(Out& out, std::int32_t v) {
    if (v < 0) {
        out.push_back(0);
        put_le(out, static_cast<std::uint32_t>(v), 4);
    } else {
        put_u32(out, static_cast<std::uint32_t>(v));
    }
}

// Lengths up to 254 take one byte. From 255 on, the byte 255 is a marker and the length follows as
// a u64 column of one value: 300 gives FF 04 2C 01. Reader::len undoes this.
void put_len(Out& out, std::uint64_t n) {
    if (n < 255) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(255);
        put_u64(out, n);
    }
}
// The length counts bytes, not characters, and the text follows as it is. The UTF-8 check is made
// on reading, so text that is not valid UTF-8 would be encoded here but refused by the receiver.
void put_text(Out& out, const std::string& s) {
    put_len(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}
void put_bytes(Out& out, std::span<const std::uint8_t> b) {
    put_len(out, b.size());
    compact::write_byte_column(b, out);
}
// No length is written ahead of it, since the reader asks for 32 bytes.
void put_id(Out& out, const Id& id) { compact::write_byte_column(id, out); }

template <class T>
void put_lengths(Out& out, const std::vector<T>& lists, auto size_of) {
    std::vector<std::uint64_t> lengths;
    lengths.reserve(lists.size());
    for (const auto& l : lists) lengths.push_back(size_of(l));
    compact::write_length_column(lengths, out);
}

// Splits the pads into four columns: the low 32 bits of all pads, then one byte column each for
// bits 32 to 39, 40 to 47 and 48 to 55. Bits 56 to 63 are not sent and read back as zero.
void put_pads(Out& out, std::span<const Pad> pads) {
    put_len(out, pads.size());
    // Nothing follows a count of zero; Reader::pads stops at the same point, so both sides must
    // keep this rule.
    if (pads.empty()) return;
    std::vector<std::uint32_t> buttons(pads.size());
    std::vector<std::uint8_t> analog(pads.size());
    for (std::size_t i = 0; i < pads.size(); ++i) buttons[i] = static_cast<std::uint32_t>(pads[i]);
    compact::write_int_column<std::uint32_t>(buttons, out);
    for (int shift = 32; shift <= 48; shift += 8) {
        for (std::size_t i = 0; i < pads.size(); ++i) analog[i] = static_cast<std::uint8_t>(pads[i] >> shift);
        compact::write_byte_column(analog, out);
    }
}

void put_retail(Out& out, const RetailBots& r) {
    put_bytes(out, r.characters);
    put_u16(out, r.difficulty);
    put_bool(out, r.cup);
}

// Rows are turned into columns: all ids, then all names, then all points. An empty list is its
// count alone, as Reader::rows expects.
void put_rows(Out& out, const std::vector<StandingsRow>& rows) {
    put_len(out, rows.size());
    if (rows.empty()) return;
    std::vector<compact::Array32> ids;
    std::vector<std::string> names;
    std::vector<std::uint32_t> points;
    for (const auto& r : rows) {
        ids.push_back(r.id);
        names.push_back(r.name);
        points.push_back(r.points);
    }
    compact::write_array_column(ids, out);
    compact::write_string_column(names, out);
    compact::write_int_column<std::uint32_t>(points, out);
}

// std::visit in encode picks among these overloads by the message's type. The order of the calls
// is the wire format: were host_version and guest_version swapped in the WrongSim writer but not
// in read, the message would still decode, with the two values exchanged.
void put(Out& out, const Hello& m) {
    put_u8(out, m.character);
    put_u32(out, m.seq);
    put_u32(out, m.sim_version);
    put_text(out, m.nickname);
    put_bool(out, m.watching);
}
void put(Out& out, const Rename& m) {
    put_u32(out, m.seq);
    put_text(out, m.nickname);
}
void put(Out& out, const WrongSim& m) {
    put_u32(out, m.host_version);
    put_u32(out, m.guest_version);
}
void put(Out& out, const RaceStart& m) {
    put_u32(out, m.race);
    put_u8(out, m.player);
    put_bytes(out, m.characters);
    put_u32(out, m.track);
    put_u64(out, m.map_hash);
    put_u8(out, m.laps);
    put_retail(out, m.retail_bots);
    // The members and their flags are two lists, each with a count of its own, so read takes two
    // counts as well.
    put_len(out, m.members.size());
    compact::write_array_column(m.members, out);
    put_len(out, m.member_flags.size());
    compact::write_bit_column(m.member_flags, out);
    put_u8(out, m.brain_bots);
}
void put(Out& out, const GuestFlag& m) { put_bool(out, m.unreachable); }
// The tag byte is the whole message; nothing follows it.
void put(Out&, const Loaded&) {}
void put(Out& out, const Go& m) { put_u32(out, m.race); }
void put(Out& out, const Pads& m) {
    put_u32(out, m.race);
    put_u32(out, m.first_tick);
    put_pads(out, m.pads);
    put_u32(out, m.ack_tick);
    put_i32(out, m.lead);
    put_len(out, m.acks.size());
    compact::write_int_column<std::uint32_t>(m.acks, out);
}
void put(Out& out, const BotPads& m) {
    put_u32(out, m.race);
    put_u8(out, m.slot);
    put_u32(out, m.first_tick);
    put_pads(out, m.pads);
}
void put(Out& out, const RaceRestart& m) {
    put_u32(out, m.race);
    put_u32(out, m.track);
    put_u64(out, m.map_hash);
    put_u8(out, m.laps);
    put_retail(out, m.retail_bots);
}
void put(Out& out, const TrackRequest& m) {
    put_u32(out, m.track);
    put_u64(out, m.map_hash);
}
void put(Out& out, const Track& m) {
    put_u32(out, m.track);
    put_u64(out, m.map_hash);
    put_bytes(out, m.bytes);
}
void put(Out& out, const NoTrack& m) {
    put_u32(out, m.track);
    put_u64(out, m.map_hash);
}
// Players and watchers are two separate lists, each a count and then its columns; watchers have no
// character column. An empty list writes only its count, and read skips the columns in the same
// case.
void put(Out& out, const Roster& m) {
    put_len(out, m.players.size());
    if (!m.players.empty()) {
        std::vector<compact::Array32> ids;
        std::vector<std::uint8_t> characters;
        std::vector<std::string> names;
        for (const auto& p : m.players) {
            ids.push_back(p.id);
            characters.push_back(p.character);
            names.push_back(p.nickname);
        }
        compact::write_array_column(ids, out);
        compact::write_byte_column(characters, out);
        compact::write_string_column(names, out);
    }
    put_len(out, m.watchers.size());
    if (!m.watchers.empty()) {
        std::vector<compact::Array32> ids;
        std::vector<std::string> names;
        for (const auto& w : m.watchers) {
            ids.push_back(w.id);
            names.push_back(w.nickname);
        }
        compact::write_array_column(ids, out);
        compact::write_string_column(names, out);
    }
    // One byte says whether a listing follows. Without one, the next byte is already lobby_flag.
    put_bool(out, m.listing.has_value());
    if (m.listing) {
        put_id(out, m.listing->realm.bytes());
        put_text(out, m.listing->name);
        put_text(out, m.listing->track);
    }
    put_bool(out, m.lobby_flag);
    put_u8(out, m.bot_difficulty);
    put_bool(out, m.bot_brain);
    put_u16(out, m.bots);
    put_u32(out, m.seq);
}
void put(Out& out, const Notice& m) { put_text(out, m.text); }
void put(Out& out, const Standings& m) {
    const CupStandings& s = m.standings;
    put_text(out, s.cup);
    put_u8(out, s.race);
    put_u8(out, s.races);
    put_rows(out, s.results);
    put_rows(out, s.totals);
    put_bool(out, s.next.has_value());
    if (s.next) {
        put_u32(out, s.next->seconds);
        put_text(out, s.next->track);
    }
}
void put(Out& out, const Say& m) { put_text(out, m.text); }
void put(Out& out, const Chat& m) {
    put_id(out, m.sender);
    put_text(out, m.text);
}
void put(Out& out, const TickHash& m) {
    put_u32(out, m.race);
    put_u32(out, m.tick);
    put_u64(out, m.hash);
}
void put(Out& out, const Reserved& m) {
    put_u32(out, m.number);
    put_bytes(out, m.bytes);
}
void put(Out& out, const Ping& m) { put_u64(out, m.time); }
void put(Out& out, const Pong& m) { put_u64(out, m.time); }
void put(Out& out, const SlotLeft& m) {
    put_u32(out, m.race);
    put_u8(out, m.slot);
}
// Serves both PadsToHost and PadsFromHost, which have the same fields; on the wire only the tag
// tells them apart.
void put(Out& out, const SlotPads& m) {
    put_u32(out, m.race);
    put_u8(out, m.slot);
    put_u32(out, m.tick);
    put_pads(out, m.pads);
}
void put(Out& out, const RaceStopped& m) { put_u32(out, m.race); }
void put(Out& out, const HandOver& m) { put_id(out, m.host); }
void put(Out&, const HandOverAck&) {}
void put(Out& out, const PadsMissing& m) {
    put_u32(out, m.race);
    put_u8(out, m.slot);
    put_u32(out, m.tick);
}

// Only a guess for the first allocation: if it is too small, the vector grows and the bytes stay
// the same. Track and Pads are singled out because their size follows their contents; a track of
// 1000 bytes reserves 1032.
std::size_t size_hint(const SessionMessage& m) {
    if (const auto* t = std::get_if<Track>(&m)) return t->bytes.size() + 32;
    if (const auto* p = std::get_if<Pads>(&m)) return p->pads.size() * 8 + 32;
    return 64;
}

// Reading: every getter leaves `ok` false on the first fault and the caller stops there.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> b) : in_(b) {}
    bool ok = true;
    bool at_end() const { return in_.at_end(); }

    std::uint8_t u8() { return byte(); }
    // Only the lowest bit counts, so 3 reads as true and 2 as false.
    bool boolean() { return (byte() & 1) != 0; }
    // Two plain bytes, low one first, with no packing byte ahead of them, unlike u32 and u64; this
    // matches put_u16.
    std::uint16_t u16() {
        const std::uint8_t* p = take(2);
        return p ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : 0;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(uint(4)); }
    std::uint64_t u64() { return uint(8); }
    // The same 32 bits read as signed, so FF FF FF FF becomes -1 again.
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }

    // One length: a small byte, or 255 and a u64 column of one value.
    std::uint64_t len() {
        const std::uint8_t s = byte();
        // A failed read gives 0 here, so a fault yields the length 0 and not a stray one.
        if (s < 255) return s;
        const std::uint64_t v = u64();
        if (v > compact::MAX_LENGTH_TOTAL) fail();
        return v;
    }
    // A length read and checked against its cap before anything is made for it.
    std::uint64_t count(std::uint64_t cap) {
        const std::uint64_t n = len();
        if (n > cap) fail();
        // Zero on a fault, so a caller that goes on with the count asks for nothing. `ok` still
        // tells this apart from a true zero.
        return ok ? n : 0;
    }
    std::string text() {
        const std::uint64_t n = count(Caps::text);
        const std::uint8_t* p = take(n);
        // Null means a fault, not an empty text: take(0) returns a pointer that is not null.
        if (!p) return {};
        // One text that is valid UTF-8 cannot begin with a continuation byte.
        if (!util::valid_utf8(std::span(p, static_cast<std::size_t>(n)))) return fail(), std::string();
        return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    std::vector<std::uint8_t> bytes(std::uint64_t cap) {
        const std::uint64_t n = count(cap);
        std::vector<std::uint8_t> out;
        if (ok && !compact::read_byte_column(in_, n, out)) fail();
        return out;
    }
    Id id() {
        Id out{};
        if (ok && !compact::read_byte_column(in_, 32, scratch_)) fail();
        // The copy needs all 32 bytes, which scratch_ holds only if the column was read, hence the
        // second look at `ok`. On a fault the id stays all zero.
        if (ok) std::memcpy(out.data(), scratch_.data(), 32);
        return out;
    }
    std::optional<PeerId> key() {
        const Id raw = id();
        if (!ok) return std::nullopt;
        // Unlike id(), this also requires that the 32 bytes make a PeerId; if they do not, the
        // whole message is refused.
        auto k = PeerId::from_bytes(raw);
        if (!k) return fail(), std::nullopt;
        return *k;
    }
    std::vector<std::uint8_t> byte_column(std::uint64_t n) {
        std::vector<std::uint8_t> out;
        if (ok && !compact::read_byte_column(in_, n, out)) fail();
        return out;
    }
    std::vector<std::uint8_t> bit_column(std::uint64_t n) {
        std::vector<std::uint8_t> out;
        if (ok && !compact::read_bit_column(in_, n, out)) fail();
        return out;
    }
    template <class T>
    std::vector<T> int_column(std::uint64_t n) {
        std::vector<T> out;
        if (ok && !compact::read_int_column<T>(in_, n, out)) fail();
        return out;
    }
    std::vector<Id> ids(std::uint64_t n) {
        std::vector<compact::Array32> out;
        if (ok && !compact::read_array_column(in_, n, out)) fail();
        return out;
    }
    std::vector<std::string> texts(std::uint64_t n) {
        std::vector<std::string> out;
        if (!ok) return out;
        // The column holds all lengths first and then the bytes of all texts joined together. The
        // lengths are checked against the cap before any text is copied.
        std::vector<std::uint64_t> lengths;
        std::uint64_t total = 0;
        if (!compact::read_length_column(in_, n, lengths, total)) return fail(), out;
        for (std::uint64_t l : lengths)
            if (l > Caps::text) return fail(), out;
        const std::uint8_t* p = take(total);
        if (!p) return out;
        // Checks the joined bytes in one pass. That alone would miss a character split between two
        // texts, which the loop below catches.
        if (!util::valid_utf8(std::span(p, static_cast<std::size_t>(total)))) return fail(), out;
        out.reserve(lengths.size());
        for (std::uint64_t l : lengths) {
            // A byte of the form 10xxxxxx continues a character. With lengths 1 and 1 over the
            // bytes C3 A9, the joined text is valid, but the second text would start with A9, so
            // the message is refused. An empty text has no first byte to test, and *p then belongs
            // to a later text or lies past the end.
            if (l > 0 && (*p & 0xC0) == 0x80) return fail(), out;
            out.emplace_back(reinterpret_cast<const char*>(p), static_cast<std::size_t>(l));
            p += l;
        }
        return out;
    }
    std::vector<Pad> pads() {
        const std::uint64_t n = count(Caps::pads);
        std::vector<Pad> out;
        if (!ok || n == 0) return out;
        const auto buttons = int_column<std::uint32_t>(n);
        const auto a = byte_column(n);
        const auto b = byte_column(n);
        const auto c = byte_column(n);
        // The four columns are sure to have n entries only while `ok` holds, and the loop below
        // indexes them all by the same i.
        if (!ok) return out;
        out.resize(static_cast<std::size_t>(n));
        // Puts each pad together again: buttons 1 with analog bytes 2, 3 and 4 gives
        // 0x0004030200000001.
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = Pad{buttons[i]} | Pad{a[i]} << 32 | Pad{b[i]} << 40 | Pad{c[i]} << 48;
        return out;
    }
    RetailBots retail() {
        RetailBots r;
        r.characters = bytes(Caps::retail_characters);
        r.difficulty = u16();
        r.cup = boolean();
        return r;
    }
    std::vector<StandingsRow> rows() {
        const std::uint64_t n = count(Caps::standings_rows);
        std::vector<StandingsRow> out;
        if (!ok || n == 0) return out;
        const auto raw = ids(n);
        auto names = texts(n);
        const auto points = int_column<std::uint32_t>(n);
        // After a fault the columns may differ in length, so no row is built from them.
        if (!ok) return out;
        out.reserve(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < raw.size(); ++i) out.push_back(StandingsRow{raw[i], std::move(names[i]), points[i]});
        return out;
    }

    void fail() { ok = false; }

private:
    const std::uint8_t* take(std::uint64_t n) {
        // Stands in for zero bytes, so that null from take means a fault and nothing else. It is
        // static because the pointer outlives the call; callers must not read through it as data.
        static constexpr std::uint8_t nothing = 0;
        if (!ok) return nullptr;
        if (n == 0) return &nothing;
        const std::uint8_t* p = in_.take(n);
        if (!p) fail();
        return p;
    }
    std::uint8_t byte() {
        const std::uint8_t* p = take(1);
        return p ? *p : 0;
    }
    // One value of an integer column of width W.
    std::uint64_t uint(std::size_t W) {
        // The highest packing byte allowed for this width: two for each halving down to one byte,
        // so 4 for a 4-byte column and 6 for an 8-byte one. A larger one would shift the width to
        // zero.
        std::size_t limit = 0;
        for (std::size_t x = W; x > 1; x /= 2) limit += 2;
        const std::uint8_t* head = take(1);
        if (!head) return 0;
        if (*head > limit) return fail(), 0;
        std::uint64_t minimum = 0;
        // An odd packing byte means that a minimum of full width W comes before the value and is
        // added to it. The writers here do not produce one, but the column format has it, so it is
        // read as well.
        if (*head & 1) {
            const std::uint8_t* m = take(W);
            if (!m) return 0;
            for (std::size_t i = 0; i < W; ++i) minimum |= std::uint64_t{m[i]} << (8 * i);
        }
        // Rounding up pairs each odd packing byte with the next even one. For W = 4, byte 0 gives
        // width 4, bytes 1 and 2 give 2, bytes 3 and 4 give 1.
        const std::size_t width = W >> ((*head + 1u) / 2u);
        const std::uint8_t* p = take(width);
        if (!p) return 0;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{p[i]} << (8 * i);
        v += minimum;
        // The sum wraps at the column's width: in a 4-byte column, minimum FFFFFFFF plus 2 gives
        // 1. Eight bytes wrap by themselves and are returned early, because a shift by 64 would be
        // undefined.
        return W == 8 ? v : v & ((std::uint64_t{1} << (8 * W)) - 1);
    }

    compact::Cursor in_;
    // Reused by id(), so that reading several ids does not allocate a buffer for each.
    std::vector<std::uint8_t> scratch_;
};

// The case numbers are the positions of the types in SessionMessage, as encode writes them, so a
// type put in the middle of the variant would renumber those after it. After a fault this still
// returns a message, partly filled; the caller must look at r.ok before using it.
std::optional<SessionMessage> read(Reader& r, std::uint8_t tag) {
    switch (tag) {
    case 0: {
        Hello m;
        m.character = r.u8();
        m.seq = r.u32();
        m.sim_version = r.u32();
        m.nickname = r.text();
        m.watching = r.boolean();
        return m;
    }
    case 1: {
        Rename m;
        m.seq = r.u32();
        m.nickname = r.text();
        return m;
    }
    case 2: {
        WrongSim m;
        m.host_version = r.u32();
        m.guest_version = r.u32();
        return m;
    }
    case 3: {
        RaceStart m;
        m.race = r.u32();
        m.player = r.u8();
        m.characters = r.bytes(Caps::characters);
        m.track = r.u32();
        m.map_hash = r.u64();
        m.laps = r.u8();
        m.retail_bots = r.retail();
        const std::uint64_t members = r.count(Caps::members);
        m.members = r.ids(members);
        const std::uint64_t flags = r.count(Caps::members);
        m.member_flags = r.bit_column(flags);
        m.brain_bots = r.u8();
        return m;
    }
    case 4: return GuestFlag{r.boolean()};
    case 5: return Loaded{};
    case 6: return Go{r.u32()};
    case 7: {
        Pads m;
        m.race = r.u32();
        m.first_tick = r.u32();
        m.pads = r.pads();
        m.ack_tick = r.u32();
        m.lead = r.i32();
        // The count is read and capped as a statement of its own, before the column it sizes.
        const std::uint64_t n = r.count(Caps::acks);
        m.acks = r.int_column<std::uint32_t>(n);
        return m;
    }
    case 8: {
        BotPads m;
        m.race = r.u32();
        m.slot = r.u8();
        m.first_tick = r.u32();
        m.pads = r.pads();
        return m;
    }
    case 9: {
        RaceRestart m;
        m.race = r.u32();
        m.track = r.u32();
        m.map_hash = r.u64();
        m.laps = r.u8();
        m.retail_bots = r.retail();
        return m;
    }
    case 10: {
        TrackRequest m;
        m.track = r.u32();
        m.map_hash = r.u64();
        return m;
    }
    case 11: {
        Track m;
        m.track = r.u32();
        m.map_hash = r.u64();
        m.bytes = r.bytes(Caps::track);
        return m;
    }
    case 12: {
        NoTrack m;
        m.track = r.u32();
        m.map_hash = r.u64();
        return m;
    }
    case 13: {
        Roster m;
        const std::uint64_t np = r.count(Caps::roster);
        if (np > 0) {
            const auto ids = r.ids(np);
            const auto characters = r.byte_column(np);
            auto names = r.texts(np);
            // The loop indexes three columns by one i, and they have equal lengths only if all
            // were read without a fault.
            if (r.ok)
                for (std::size_t i = 0; i < ids.size(); ++i) m.players.push_back({ids[i], characters[i], std::move(names[i])});
        }
        // Players and watchers share one cap: if it were 10, 4 players would leave room for 6
        // watchers. The subtraction cannot go below zero, since count returns at most the cap.
        const std::uint64_t nw = r.count(Caps::roster - np);
        if (nw > 0) {
            const auto ids = r.ids(nw);
            auto names = r.texts(nw);
            if (r.ok)
                for (std::size_t i = 0; i < ids.size(); ++i) m.watchers.push_back({ids[i], std::move(names[i])});
        }
        if (r.boolean()) {
            auto realm = r.key();
            std::string name = r.text();
            std::string track = r.text();
            // The key is missing only after a fault. The listing is then left out, and decode
            // refuses the message anyway.
            if (realm) m.listing = RosterListing{*realm, std::move(name), std::move(track)};
        }
        m.lobby_flag = r.boolean();
        m.bot_difficulty = r.u8();
        m.bot_brain = r.boolean();
        m.bots = r.u16();
        m.seq = r.u32();
        return m;
    }
    case 14: return Notice{r.text()};
    case 15: {
        Standings m;
        CupStandings& s = m.standings;
        s.cup = r.text();
        s.race = r.u8();
        s.races = r.u8();
        s.results = r.rows();
        s.totals = r.rows();
        if (r.boolean()) {
            NextRace next;
            next.seconds = r.u32();
            next.track = r.text();
            s.next = std::move(next);
        }
        return m;
    }
    case 16: return Say{r.text()};
    case 17: {
        Chat m;
        m.sender = r.id();
        m.text = r.text();
        return m;
    }
    case 18: {
        TickHash m;
        m.race = r.u32();
        m.tick = r.u32();
        m.hash = r.u64();
        return m;
    }
    case 19: {
        Reserved m;
        m.number = r.u32();
        m.bytes = r.bytes(Caps::reserved);
        return m;
    }
    case 20: return Ping{r.u64()};
    case 21: return Pong{r.u64()};
    case 22: {
        SlotLeft m;
        m.race = r.u32();
        m.slot = r.u8();
        return m;
    }
    case 23:
    case 24: {
        SlotPads m;
        m.race = r.u32();
        m.slot = r.u8();
        m.tick = r.u32();
        m.pads = r.pads();
        // Both tags carry the same fields, so the tag alone picks the type that is returned.
        if (tag == 23) return PadsToHost{std::move(m)};
        return PadsFromHost{std::move(m)};
    }
    case 25: return RaceStopped{r.u32()};
    case 26: return HandOver{r.id()};
    case 27: return HandOverAck{};
    case 28: {
        PadsMissing m;
        m.race = r.u32();
        m.slot = r.u8();
        m.tick = r.u32();
        return m;
    }
    default: return std::nullopt;
    }
}

}  // namespace

std::vector<std::uint8_t> encode(const SessionMessage& message) {
    Out out;
    out.reserve(size_hint(message));
    // The variant's index is the tag and must fit in one byte; decode compares it with VARIANTS.
    out.push_back(static_cast<std::uint8_t>(message.index()));
    std::visit([&](const auto& m) { put(out, m); }, message);
    return out;
}

std::optional<SessionMessage> decode(std::span<const std::uint8_t> bytes) {
    // An empty input has no tag to read, so it is tested before bytes[0] is touched.
    if (bytes.empty() || bytes[0] >= VARIANTS) return std::nullopt;
    Reader r(bytes.subspan(1));
    std::optional<SessionMessage> m = read(r, bytes[0]);
    // The one place where a fault in any field turns into a refusal. Bytes left over after the
    // last field refuse the message too, so a sender cannot append new fields to an existing type
    // without older readers rejecting it.
    if (!r.ok || !r.at_end()) return std::nullopt;
    return m;
}

}  // namespace net::wire
