/*
 * Builds small DRAM files in memory and checks how Dram::parse splits them into payload and
 * pointer slots. The first word gives the payload length, and its top bit means there is no
 * pointer map. Otherwise the word after the payload gives the map's length in bytes, followed by
 * one payload offset per slot. Malformed files must give an exact error, and a file from the
 * builder must come back unchanged.
 */
#include "loader/dram.hpp"

#include <gtest/gtest.h>

#include "support/dram_builder.hpp"

namespace {

using loader::dram::Dram;
using Bytes = std::vector<std::uint8_t>;

Bytes words(std::initializer_list<std::uint32_t> ws, std::size_t extra_zero_bytes = 0) {
    support::ByteWriter w;
    for (auto v : ws) w.u32(v);
    w.zeros(extra_zero_bytes);
    return w.bytes;
}

// Header word, then `payload_len` zero bytes, then the given trailing words.
Bytes file(std::uint32_t w0, std::size_t payload_len, std::initializer_list<std::uint32_t> tail) {
    // The header word and the real payload length are separate, so a case can claim 16 bytes and
    // supply 10. Nothing is padded: after a 15-byte payload the map starts unaligned at offset 19.
    support::ByteWriter w;
    w.u32(w0);
    w.zeros(payload_len);
    for (auto v : tail) w.u32(v);
    return w.bytes;
}

struct ErrorCase {
    const char* name;
    Bytes bytes;
    const char* error;
};

TEST(Dram, RejectsMalformedFiles) {
    // A slot needs four whole bytes in the payload: slot 12 of 15 would end at 16 and is refused.
    // For slot 0xfffffffc that end wraps to 0 in 32 bits, so a wrapped sum must not let it
    // through.
    const ErrorCase cases[] = {
        {"three bytes", Bytes{1, 2, 3}, "DRAM file truncated"},
        {"empty", Bytes{}, "DRAM file truncated"},
        {"payload past end", file(16, 10, {}), "DRAM pointer map offset is past end of file"},
        {"no map word", file(16, 16, {}), "DRAM pointer map header truncated"},
        {"map word cut", [] { auto b = file(16, 16, {}); b.insert(b.end(), {0, 0, 0}); return b; }(),
         "DRAM pointer map header truncated"},
        {"map longer than file", file(16, 16, {8, 0}), "DRAM pointer map runs past end of file"},
        {"slot at payload end", file(15, 15, {4, 13}), "pointer slot 0xc is outside the payload"},
        {"slot far out", file(16, 16, {8, 0, 0x1000}), "pointer slot 0x1000 is outside the payload"},
        {"slot near 4 GiB", file(16, 16, {4, 0xFFFF'FFFF}), "pointer slot 0xfffffffc is outside the payload"},
        {"huge length", file(0x7FFF'FFFF, 4, {0}), "DRAM pointer map offset is past end of file"},
        {"huge map", file(4, 4, {0xFFFF'FFFF}), "DRAM pointer map runs past end of file"},
    };
    for (const auto& c : cases) {
        auto r = Dram::parse(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(Dram, FileWithoutMapTakesEverythingAfterFirstWord) {
    auto four = Dram::parse(words({0x8000'0000u}));
    ASSERT_TRUE(four.has_value());
    EXPECT_TRUE(four->payload.empty());
    EXPECT_TRUE(four->pointer_slots.empty());
    EXPECT_FALSE(four->has_pointer_map);

    // The low bits claim 16 bytes; all 100 are payload.
    Bytes b = words({0x8000'0010u});
    // Each byte holds its own index, so the last one shows that nothing was dropped or shifted.
    for (int i = 0; i < 100; ++i) b.push_back(static_cast<std::uint8_t>(i));
    auto r = Dram::parse(b);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->payload.size(), 100u);
    EXPECT_EQ(r->payload[99], 99);
    EXPECT_FALSE(r->has_pointer_map);
    EXPECT_TRUE(r->slot_set.empty());
}

TEST(Dram, PointerMapIsReadWithLowBitsIgnored) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::uint32_t> slots;
    };
    // Both the map length and the slot words round down to a multiple of 4: length 7 gives one
    // slot and word 13 means offset 12. Words past the stated length are not slots.
    const Case cases[] = {
        {"empty map", file(8, 8, {0}), {}},
        {"m = 7 is one slot", file(16, 16, {7, 0}), {0}},
        {"slot word 13 is 12", file(16, 16, {4, 13}), {12}},
        {"duplicates and order kept", file(16, 16, {12, 8, 0, 8}), {8, 0, 8}},
        {"trailing bytes ignored", file(8, 8, {4, 4, 0xDEAD, 0xBEEF}), {4}},
    };
    for (const auto& c : cases) {
        auto r = Dram::parse(c.bytes);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_EQ(r->pointer_slots, c.slots) << c.name;
        EXPECT_TRUE(r->has_pointer_map) << c.name;
    }
}

TEST(Dram, BuilderRoundTripAndSlotSet) {
    support::DramBuilder b;
    b.payload.u32(0xAABBCCDD);
    b.pointer(0);
    // These two bytes end the payload at 10, so the next pointer has to be aligned up to 12.
    b.payload.u16(7);
    b.pointer(4);
    // Turns the word already at offset 0 into a pointer to 8. It is registered last, so
    // pointer_slots ends in 0 while slot_set is sorted.
    b.put_pointer(0, 8);
    auto r = Dram::parse(b.build());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->payload, b.payload.bytes);
    EXPECT_EQ(r->pointer_slots, (std::vector<std::uint32_t>{4, 12, 0}));
    EXPECT_EQ(r->slot_set, (std::vector<std::uint32_t>{0, 4, 12}));
    EXPECT_TRUE(r->is_slot(12));
    // 8 is where a pointer leads, not where one is stored.
    EXPECT_FALSE(r->is_slot(8));

    // A Dram rebuilt from its stored fields answers the same membership questions.
    Dram stored{r->payload, r->pointer_slots, {}, r->has_pointer_map};
    // is_slot answers from slot_set, not pointer_slots, so a Dram filled field by field needs
    // build_slot_set first.
    EXPECT_FALSE(stored.is_slot(4));
    stored.build_slot_set();
    EXPECT_EQ(stored.slot_set, r->slot_set);
    EXPECT_EQ(stored, *r);

    // The same payload without a map must come back with no map words left at its end.
    b.without_map = true;
    auto bare = Dram::parse(b.build());
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->payload, b.payload.bytes);
    EXPECT_FALSE(bare->has_pointer_map);
}

}  // namespace
