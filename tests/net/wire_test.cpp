/*
 * Checks the message codec in both directions, from fixed bytes to random ones. Hand-worked
 * examples pin the exact bytes of whole messages and of the packed columns they are built from;
 * damaged buffers and counts above the caps must be refused; and every message type must survive
 * encoding and decoding. The last test then damages valid buffers at random and holds the decoder
 * to its own answers. Expected bytes are written as hex text, read by `hex`, and compared through
 * `show` so that a failure prints both sides readably.
 */
#include <gtest/gtest.h>

#include <random>

#include "keys.hpp"
#include "net/wire.hpp"
#include "util/compact.hpp"

namespace {

using namespace net::wire;
using Bytes = std::vector<std::uint8_t>;
using net::Pad;

// Reads two digits at a time and skips spaces between pairs, so `i` moves by one or by two. An
// empty text gives an empty buffer, which the tests of refused input use.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The last byte is followed by a space as well, so a literal compared with this directly must end
// in one, as "05 " does.
std::string show(const Bytes& b) {
    std::string s;
    for (std::uint8_t x : b) s += fmt::format("{:02X} ", x);
    return s;
}

// Buttons fill the low 32 bits, then a, b and c take one byte each from bit 32, 40 and 48: pad(16)
// is 0x0080808000000010. Each part is widened to Pad before its shift, as shifting a plain int
// that far is undefined.
Pad pad(std::uint32_t buttons, std::uint8_t a = 0x80, std::uint8_t b = 0x80, std::uint8_t c = 0x80) {
    return Pad{buttons} | Pad{a} << 32 | Pad{b} << 40 | Pad{c} << 48;
}

// The worked examples: whole messages and, through util::compact, single columns.
TEST(Wire, MessagesGiveTheirWorkedBytes) {
    // The first byte is the message's index in the variant, and multi-byte numbers are
    // little-endian behind a byte that names their packing. SlotLeft{7, 2} is tag 16, then 04 07
    // for the 7 and a bare 02 for the slot. In TickHash the 300 is 02 2C 01, two bytes, while the
    // hash is 00 and all eight. In BotPads the six 80 at the end are the byte fields of both pads,
    // kept apart from their buttons.
    const struct {
        SessionMessage m;
        const char* bytes;
    } cases[] = {
        {Loaded{}, "05"},
        {Go{7}, "06 04 07"},
        {HandOverAck{}, "1B"},
        {RaceStopped{7}, "19 04 07"},
        {Ping{1'000'000}, "14 02 40 42 0F 00"},
        {Notice{"hi"}, "0E 02 68 69"},
        {Say{"hi"}, "10 02 68 69"},
        {TickHash{3, 300, 0x0123456789ABCDEFull}, "12 04 03 02 2C 01 00 EF CD AB 89 67 45 23 01"},
        {SlotLeft{7, 2}, "16 04 07 02"},
        {SlotLeft{1, 2}, "16 04 01 02"},
        {PadsMissing{7, 2, 300}, "1C 04 07 02 02 2C 01"},
        {GuestFlag{true}, "04 01"},
        {GuestFlag{false}, "04 00"},
        {Hello{3, 0, 11, "Ann", false}, "00 03 04 00 04 0B 03 41 6E 6E 00"},
        {BotPads{1, 0, 100, {pad(0), pad(16)}}, "08 04 01 00 04 64 02 04 00 10 80 80 80 80 80 80"},
        {HandOver{}, "1A 0A 00 00 00 00"},
        {Pads{}, "07 04 00 04 00 00 04 00 04 00 00"},
        {Pads{0, 0, {}, 0, -1, {}}, "07 04 00 04 00 00 04 00 00 FF FF FF FF 00"},
        {Notice{std::string(300, 'a')}, ""},  // checked below: the long length form
    };
    for (const auto& c : cases) {
        if (!*c.bytes) continue;
        const Bytes want = hex(c.bytes);
        EXPECT_EQ(show(encode(c.m)), show(want)) << c.bytes;
        // Decodes the worked bytes, not what encode gave, so the reader is held to the format by
        // itself. A mistake shared by both sides would pass a plain round trip.
        const auto back = decode(want);
        ASSERT_TRUE(back.has_value()) << c.bytes;
        EXPECT_TRUE(*back == c.m) << c.bytes;
    }
    // A length up to 254 is one byte. From 255 on it is FF and then a packed integer: 300 is
    // 0x012C, so FF 04 2C 01. Only the head is compared, as 300 letters follow.
    const Bytes long_notice = encode(Notice{std::string(300, 'a')});
    EXPECT_EQ(show(Bytes(long_notice.begin(), long_notice.begin() + 5)), "0E FF 04 2C 01 ");
}

// Bytes have a packing of their own, so the element type picks the writer. `if constexpr` keeps
// the integer writer from being instantiated for them.
template <class T>
Bytes column(std::vector<T> values) {
    Bytes out;
    if constexpr (std::is_same_v<T, std::uint8_t>) util::compact::write_byte_column(values, out);
    else util::compact::write_int_column<T>(values, out);
    return out;
}

TEST(Wire, ColumnsGiveTheirWorkedBytes) {
    using u8 = std::vector<std::uint8_t>;
    // The form depends on the values and on their number. The bytes 16 to 20 stay as they are
    // behind 00, six bytes in all, but with 21 added the column shrinks to four: a first value and
    // the steps. The runs from 16, 1000, 300 and -3 rise by one each time and so all end in the
    // same 4E CF. Bits go lowest first: 1, 0, 1, 1, 0 is 0D.
    const std::pair<Bytes, const char*> cases[] = {
        {column(u8{9, 3}), "09 03"},
        {column(u8{1, 0, 1, 1, 0}), "0A 0D"},
        {column(u8{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), "02 10 32 54 76 98"},
        {column(u8{16, 17, 18, 19, 20}), "00 10 11 12 13 14"},
        {column(u8{16, 17, 18, 19, 20, 21}), "03 10 4E CF"},
        {column(u8{200, 201, 202, 200, 201, 202, 200}), "07 C8 66 02"},
        {column(u8(32, 0)), "0A 00 00 00 00"},
        {column(std::vector<std::uint32_t>{5}), "04 05"},
        {column(std::vector<std::uint32_t>{70'000}), "00 70 11 01 00"},
        {column(std::vector<std::uint32_t>{5, 70'000}), "00 05 00 00 00 70 11 01 00"},
        {column(std::vector<std::uint32_t>{1, 2, 3}), "04 06 39"},
        {column(std::vector<std::uint32_t>{5, 6, 7}), "04 02 65 07"},
        {column(std::vector<std::uint32_t>{1000, 1001, 1002, 1003, 1004, 1005}), "03 E8 03 00 00 04 4E CF"},
        {column(std::vector<std::uint16_t>{513}), "01 02"},
        {column(std::vector<std::uint16_t>{513, 514}), "00 01 02 02 02"},
        {column(std::vector<std::uint16_t>{300, 301, 302, 303, 304, 305}), "01 2C 01 04 4E CF"},
        {column(std::vector<std::uint64_t>{5}), "06 05"},
        {column(std::vector<std::uint64_t>{1'000'000}), "02 40 42 0F 00"},
        {column(std::vector<std::uint64_t>{0x0123456789ABCDEFull}), "00 EF CD AB 89 67 45 23 01"},
        {column(std::vector<std::uint64_t>{10, 20, 30, 40, 50, 60}), "06 00 0A 14 1E 28 32 3C"},
        {column(std::vector<std::int32_t>{7}), "04 07"},
        {column(std::vector<std::int32_t>{-1}), "00 FF FF FF FF"},
        {column(std::vector<std::int32_t>{-3, -2, -1, 0, 1, 2}), "03 FD FF FF FF 04 4E CF"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(show(got), show(hex(want))) << want;
    // Lengths have a short form of their own: a single one up to 254 takes one byte and no packing
    // byte. 254 and 255 stand on either side of the switch to the FF form.
    const std::pair<std::vector<std::uint64_t>, const char*> lengths[] = {
        {{3}, "03"}, {{0}, "00"}, {{254}, "FE"}, {{255}, "FF 06 FF"}, {{300}, "FF 04 2C 01"}, {{2, 0, 5}, "04 B6"},
    };
    for (const auto& [values, want] : lengths) {
        Bytes out;
        util::compact::write_length_column(values, out);
        EXPECT_EQ(show(out), show(hex(want))) << want;
    }
    Bytes bits;
    // A bit column has no packing byte in front, unlike the same kind of values in a byte column
    // above.
    util::compact::write_bit_column(Bytes{1, 0, 1}, bits);
    EXPECT_EQ(show(bits), "05 ");
}

TEST(Wire, RefusesDamagedBuffers) {
    // Many of these are one step from a valid message: 19 04 07 is RaceStopped{7}, and only the
    // packing byte 05 spoils it here. 1C by itself is the tag of PadsMissing with none of its
    // fields behind it. The texts have a correct length and fail on their content, but for the one
    // cut short.
    const char* cases[] = {
        "",                   // empty
        "1C",                 // tag 28
        "FF",                 // tag 255
        "05 00",              // a byte after Loaded
        "19 05 07 00 00",     // u32 packing byte 5
        "0E 02 68",           // a text cut short
        "0E 02 C3 28",        // not UTF-8
        "0E 03 ED A0 80",     // a surrogate
        "0E 02 C0 80",        // an overlong form
        "0E 01 80",           // a continuation byte first
        "14 07 00",           // u64 packing byte 7
        "0B 04 01 04 01 FF 00 00 00 00 00 00 00 FF",  // a length past the total cap
    };
    for (const char* c : cases) EXPECT_FALSE(decode(hex(c)).has_value()) << c;
    // Two texts of one byte each over C3 A9: valid as a whole, but the second begins inside a character.
    Bytes texts;
    // A string column is all its lengths and then the bytes of all texts joined, so checking the
    // joined bytes alone would let this one through.
    util::compact::write_length_column(std::vector<std::uint64_t>{1, 1}, texts);
    texts.push_back(0xC3);
    texts.push_back(0xA9);
    util::compact::Cursor cursor(texts);
    std::vector<std::string> out;
    EXPECT_FALSE(util::compact::read_string_column(cursor, 2, out));
    // The same bytes in a byte list pass.
    EXPECT_TRUE(decode(hex("13 04 00 02 C3 A9")).has_value());
}

// The caps hold before anything is made: one more than each cap is refused.
TEST(Wire, RefusesCountsAboveTheCaps) {
    const auto key = net_test::key_from_seed(1);
    // Sends both messages of a pair through encode and decode and says which came back. The
    // oversized one is encoded like the other, so the refusal is the decoder's.
    const auto over = [](auto make) {
        auto [fits, beyond] = make();
        return std::pair{decode(encode(fits)).has_value(), decode(encode(beyond)).has_value()};
    };
    // Each of these varies one count and keeps the rest small, so that no other cap can be the
    // cause of a refusal.
    const auto pads = [](std::size_t n) { return Pads{1, 0, std::vector<Pad>(n, pad(1)), 0, 0, {}}; };
    const auto acks = [](std::size_t n) { return Pads{1, 0, {}, 0, 0, std::vector<std::uint32_t>(n, 5)}; };
    const auto bot = [](std::size_t n) { return BotPads{1, 0, 0, std::vector<Pad>(n)}; };
    const auto relay = [](std::size_t n) { return PadsToHost{SlotPads{1, 0, 0, std::vector<Pad>(n)}}; };
    const auto text = [](std::size_t n) { return Notice{std::string(n, 'x')}; };
    const auto reserved = [](std::size_t n) { return Reserved{1, Bytes(n, 7)}; };
    // Flags go with members and are resized with them. Characters and retail bots have caps of
    // their own and are counted apart.
    const auto start = [](std::size_t members, std::size_t characters, std::size_t retail) {
        RaceStart m;
        m.members.resize(members);
        m.member_flags.resize(members);
        m.characters.resize(characters);
        m.retail_bots.characters.resize(retail);
        return m;
    };
    const auto roster = [](std::size_t players, std::size_t watchers) {
        Roster m;
        m.players.resize(players);
        m.watchers.resize(watchers);
        return m;
    };
    const auto standings = [&](std::size_t n) {
        Standings m;
        m.standings.totals.assign(n, StandingsRow{key.bytes(), "a", 1});
        return m;
    };
    // The largest count that fits, then one more. Players and watchers share one cap: 1000 and 24
    // make 1024 and pass, 1000 and 25 do not, though neither count is large by itself.
    const std::pair<SessionMessage, SessionMessage> cases[] = {
        {pads(120), pads(121)},
        {acks(8), acks(9)},
        {bot(120), bot(121)},
        {relay(120), relay(121)},
        {text(4096), text(4097)},
        {reserved(4096), reserved(4097)},
        {start(1024, 1, 0), start(1025, 1, 0)},
        {start(2, 64, 0), start(2, 65, 0)},
        {start(2, 2, 8), start(2, 2, 9)},
        {roster(1000, 24), roster(1000, 25)},
        {standings(256), standings(257)},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto [fits, beyond] = over([&] { return cases[i]; });
        EXPECT_TRUE(fits) << i;
        EXPECT_FALSE(beyond) << i;
    }
    // Starts one byte above the cap and drops that byte, so the second check is at exactly
    // Caps::track.
    Track big{1, 2, Bytes(Caps::track + 1, 0)};
    EXPECT_FALSE(decode(encode(big)).has_value());
    big.bytes.pop_back();
    EXPECT_TRUE(decode(encode(big)).has_value());
    // A listing with bytes that are not a key refuses the whole message; a standings row's key may
    // be a bot's, which is no key, so its 32 bytes pass as they are.
    const net::PeerId zero = net::PeerId::trusted({});
    ASSERT_FALSE(net::is_valid_key(zero.bytes().data()));
    const Standings bot_row{CupStandings{"c", 0, 1, {StandingsRow{zero.bytes(), "a", 1}}, {}, std::nullopt}};
    EXPECT_EQ(decode(encode(bot_row)), SessionMessage{bot_row});
    Roster listed;
    listed.listing = RosterListing{zero, "a", "b"};
    EXPECT_FALSE(decode(encode(listed)));
    // With a real key in the same roster it passes, so the key alone was the cause of the refusal.
    listed.listing->realm = key;
    EXPECT_TRUE(decode(encode(listed)));
}

// One sample of every variant; the random ones below vary them.
std::vector<SessionMessage> samples() {
    const auto a = net_test::key_from_seed(1), b = net_test::key_from_seed(2);
    CupStandings cup{"Cup", 1, 4, {{a.bytes(), "Ann", 10}, {b.bytes(), "", 6}}, {{b.bytes(), "Bo", 16}}, NextRace{8, "Ring"}};
    // The order must be that of the variant, as the round-trip test compares each index with its
    // place here, and a new message type needs its sample at its own place. Several values sit
    // where a narrower field would lose them: 0x10002 needs more than 16 bits, the Pong more than
    // 32, -4 a sign, and "héllo" has a character of two bytes.
    return {
        Hello{7, 3, 11, "Ann", true},
        Rename{4, "Bo"},
        WrongSim{11, 10},
        RaceStart{9, 1, {3, 4, 5}, 0x10002, 77, 3, RetailBots{{1, 2}, 2, true}, {a.bytes(), b.bytes(), a.bytes()}, {0, 1, 0}, 1},
        GuestFlag{true},
        Loaded{},
        Go{9},
        Pads{9, 100, {pad(1), pad(2, 0x7F), pad(0xFFFFFFFF, 0, 255, 3)}, 98, -4, {12, 13}},
        BotPads{9, 2, 50, {pad(5), pad(5)}},
        RaceRestart{10, 4, 5, 2, RetailBots{}},
        TrackRequest{6, 0xFFFFFFFFFFFFFFFFull},
        Track{6, 1, Bytes(300, 9)},
        NoTrack{6, 1},
        Roster{{{a.bytes(), 3, "Ann"}, {b.bytes(), 0, "Bo"}}, {{a.bytes(), "Cy"}}, RosterListing{b, "lobby", "Ring"}, true, 2, true, 5, 0x80000001},
        Notice{"Ann joined"},
        Standings{cup},
        Say{"héllo"},
        Chat{b.bytes(), "hi"},
        TickHash{9, 30, 0xDEADBEEF},
        Reserved{3, {1, 2, 3}},
        Ping{123},
        Pong{0xFFFFFFFFFFull},
        SlotLeft{9, 3},
        PadsToHost{SlotPads{9, 3, 40, {pad(1), pad(2)}}},
        PadsFromHost{SlotPads{9, 3, 41, {pad(3)}}},
        RaceStopped{9},
        HandOver{b.bytes()},
        HandOverAck{},
        PadsMissing{9, 3, 300},
    };
}

TEST(Wire, EveryVariantRoundTripsAndFailsOneByteOffItsLength) {
    const auto all = samples();
    // Fails as soon as a type is added without a sample, which would otherwise go untested.
    ASSERT_EQ(all.size(), VARIANTS);
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i].index(), i);
        const Bytes bytes = encode(all[i]);
        const auto back = decode(bytes);
        ASSERT_TRUE(back.has_value()) << i;
        EXPECT_TRUE(*back == all[i]) << i;
        // decode must use up the whole buffer: a spare zero at the end is refused even though the
        // message before it is complete.
        Bytes longer = bytes;
        longer.push_back(0);
        EXPECT_FALSE(decode(longer).has_value()) << i;
        // Loaded and HandOverAck are a tag and nothing else. One byte less leaves an empty buffer,
        // which has its own case among the refused ones.
        if (bytes.size() > 1) {
            EXPECT_FALSE(decode(Bytes(bytes.begin(), bytes.end() - 1)).has_value()) << i;
        }
    }
}

// Random values in every field: each round-trips; then random damage never breaks the decoder,
// and whatever it accepts encodes to bytes that decode to the same message.
TEST(Wire, RandomMessagesRoundTripAndMutationsStayWithinTheRules) {
    // A fixed seed, so a round that fails does so again on the next run.
    std::mt19937_64 rng(12345);
    const auto ids = std::vector{net_test::key_from_seed(1), net_test::key_from_seed(2), net_test::key_from_seed(3)};
    // Gives 0 to bound - 1. The bound must not be 0.
    auto u = [&](std::uint64_t bound) { return rng() % bound; };
    // Draws a range first and then a value in it, so that small numbers are as common as large
    // ones and the different packings all get used. Drawn evenly from 32 bits, nearly every value
    // would need four bytes.
    auto small = [&]() -> std::uint32_t {
        const std::uint32_t widths[] = {2, 16, 300, 70'000, 0xFFFFFFFF};
        return static_cast<std::uint32_t>(u(widths[u(5)]));
    };
    // Up to 11 characters, about one in eight of them the two-byte é. It is added whole, so the
    // text stays valid UTF-8.
    auto text = [&] {
        std::string s;
        for (std::size_t i = u(12); i > 0; --i) s += u(8) == 0 ? "é" : std::string(1, static_cast<char>('a' + u(26)));
        return s;
    };
    // 0 to 120 pads, which is the cap itself. One more would be refused and fail the round trip,
    // and the same holds for the 0 to 8 acks below.
    auto pads = [&] {
        std::vector<Pad> p(u(121));
        // One byte varies freely, one stays constant and one takes three values, so the columns
        // differ in how well they pack.
        for (auto& x : p) x = pad(small(), static_cast<std::uint8_t>(u(256)), 0x80, static_cast<std::uint8_t>(u(3)));
        return p;
    };
    auto id = [&] { return ids[u(3)].bytes(); };
    for (int round = 0; round < 400; ++round) {
        SessionMessage m;
        switch (u(8)) {
        case 0: {
            // Values above 0x7FFFFFFF turn negative in the cast, so the signed field is tried on
            // both sides of zero.
            Pads p{small(), small(), pads(), small(), static_cast<std::int32_t>(small()), {}};
            for (std::size_t i = u(9); i > 0; --i) p.acks.push_back(small());
            m = p;
            break;
        }
        case 1: m = BotPads{small(), static_cast<std::uint8_t>(u(8)), small(), pads()}; break;
        case 2: {
            Roster r;
            for (std::size_t i = u(9); i > 0; --i) r.players.push_back({id(), static_cast<std::uint8_t>(u(16)), text()});
            for (std::size_t i = u(4); i > 0; --i) r.watchers.push_back({id(), text()});
            if (u(2)) r.listing = RosterListing{ids[u(3)], text(), text()};
            r.bots = static_cast<std::uint16_t>(small());
            m = r;
            break;
        }
        case 3: {
            RaceStart s{small(), static_cast<std::uint8_t>(u(9)), {}, small(), rng(), static_cast<std::uint8_t>(u(9)), {}, {}, {}, 2};
            // One entry goes to each of the three lists per step, so they stay equally long.
            for (std::size_t i = u(10); i > 0; --i) {
                s.members.push_back(id());
                s.member_flags.push_back(static_cast<std::uint8_t>(u(2)));
                s.characters.push_back(static_cast<std::uint8_t>(u(16)));
            }
            m = s;
            break;
        }
        case 4: {
            CupStandings c{text(), static_cast<std::uint8_t>(u(4)), 4, {}, {}, std::nullopt};
            for (std::size_t i = u(8); i > 0; --i) c.results.push_back({ids[u(3)].bytes(), text(), small()});
            for (std::size_t i = u(8); i > 0; --i) c.totals.push_back({ids[u(3)].bytes(), text(), small()});
            if (u(2)) c.next = NextRace{small(), text()};
            m = Standings{c};
            break;
        }
        case 5: m = TickHash{small(), small(), rng()}; break;
        case 6: m = Chat{id(), text()}; break;
        // Only 7 is left for this branch. It brings in the types that have no case above, with
        // their fixed sample values.
        default: m = samples()[u(VARIANTS)]; break;
        }
        const Bytes bytes = encode(m);
        const auto back = decode(bytes);
        ASSERT_TRUE(back.has_value()) << round;
        ASSERT_TRUE(*back == m) << round;
        for (int k = 0; k < 20; ++k) {
            Bytes damaged = bytes;
            // Changes, inserts or removes one byte. The XOR value is 1 to 255, never 0, so the
            // byte really changes. An insert may also go at the very end, hence the size plus one.
            switch (u(3)) {
            case 0: damaged[u(damaged.size())] ^= static_cast<std::uint8_t>(1 + u(255)); break;
            case 1: damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(u(damaged.size() + 1)), static_cast<std::uint8_t>(u(256))); break;
            default: damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(u(damaged.size()))); break;
            }
            const auto taken = decode(damaged);
            // Refusal is a good answer to damage. If the bytes still make a message, it may be
            // another one than `m`, so it is compared with its own second decoding and not with
            // the original.
            if (!taken) continue;
            const auto again = decode(encode(*taken));
            ASSERT_TRUE(again.has_value() && *again == *taken) << round;
        }
    }
}

}  // namespace
