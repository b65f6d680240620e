/*
 * Checks the binary record of a map by encoding maps, decoding the bytes again and comparing the
 * results, with a few expected bytes written out by hand. The tests share one helper that encodes
 * and reports a failure. Together they pin down the byte layout, that decoding and encoding again
 * gives the same bytes, that input a byte too long or too short is refused, and that damaged or
 * oversized content fails with a fixed message.
 */
#include <gtest/gtest.h>

#include <functional>

#include "map/map.hpp"
#include "util/fnv1a.hpp"
#include "map_fixture.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace loader::level;

// A failed encoding is recorded without stopping the test, and the caller goes on with an empty
// vector.
Bytes encoded(const map::Map& m) {
    auto bytes = map::encode_record(m);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or(Bytes{});
}

TEST(MapRecord, BeginsWithNameAndHeaderColumns) {
    map::Map m;
    m.name = "abc";
    m.level.header.h260 = 0x1234;
    m.level.header.h264 = -2;
    m.level.header.h266 = 7;
    Bytes bytes = encoded(m);
    // The name is its length 3 and then its letters. Header values are stored low byte first:
    // 0x1234 as 34 12, and -2 as FE FF.
    const Bytes head = {0x03, 0x61, 0x62, 0x63, 0x02, 0x34, 0x12, 0xFE, 0xFF, 0x07, 0x00, 0x04, 0x00};
    ASSERT_GE(bytes.size(), head.size());
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + head.size()), head);
    // No audio: the variant column created last is the single byte 0.
    EXPECT_EQ(bytes.back(), 0x00);
}

TEST(MapRecord, NameLengths) {
    // The two lengths straddle a change of form: 254 still fits the single length byte, while from
    // 255 on that byte is 0xFF and the length follows it.
    for (std::size_t len : {254u, 255u}) {
        map::Map m;
        m.name = std::string(len, 'a');
        Bytes bytes = encoded(m);
        const Bytes head = len == 254 ? Bytes{0xFE, 'a'} : Bytes{0xFF, 0x06, 0xFF, 'a'};
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + head.size()), head) << len;
        EXPECT_EQ(map::decode_record(bytes)->name, m.name);
    }
}

TEST(MapRecord, RoundTripsAndStrictness) {
    const std::vector<std::pair<const char*, map::Map>> maps = {
        {"empty", map::Map{}},
        {"minimal level", test::fixture_map("__builtin__minimal", support::minimal_lev())},
        {"drivable level", test::fixture_map("drivable", support::drivable_lev())},
        {"every section", test::fixture_map("full", support::build_lev(test::full_lev_spec()).bytes, true)},
    };
    for (const auto& [name, m] : maps) {
        SCOPED_TRACE(name);
        Bytes bytes = encoded(m);
        auto back = map::decode_record(bytes);
        // Stops the whole test, later maps included, because the lines below dereference the
        // result.
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, m);
        // Encoding the decoded map must give the same bytes, since the hash is taken over the
        // record: equal maps need equal records.
        EXPECT_EQ(encoded(*back), bytes);
        EXPECT_EQ(*map::hash(*back), util::fnv1a64(bytes));
        Bytes longer = bytes;
        longer.push_back(0);
        EXPECT_FALSE(map::decode_record(longer));
        Bytes shorter(bytes.begin(), bytes.end() - 1);
        EXPECT_FALSE(map::decode_record(shorter));
    }
}

TEST(MapRecord, EmptyVramListHasOnlyItsLengthColumn) {
    map::Map m = test::fixture_map("x", support::minimal_lev());
    m.vram_images.clear();
    map::Map with = m;
    // The image has no pixels, so no texel bytes blur the difference: 4 * 2 + 1 = 9.
    with.vram_images.push_back(map::VramImage{0, 0, 0, 0, {}});
    // One image adds its four i16 columns (two bytes each, one value) and the pixels' lengths column.
    EXPECT_EQ(encoded(with).size(), encoded(m).size() + 9);
    EXPECT_TRUE(map::decode_record(encoded(m))->vram_images.empty());
}

TEST(MapRecord, BspOrderDecidesColumnOrder) {
    Level level = support::parse_lev(support::drivable_lev());
    // The same two nodes, leaf first and branch first.
    Level leaf_first = level;
    leaf_first.bsp = {level.bsp[1], level.bsp[0]};
    // Children name nodes by their position in the list, so the branch must follow its leaf to
    // index 0 after the swap.
    std::get<BspBranch>(leaf_first.bsp[1].kind).children[0].index = 0;
    map::Map a, b;
    a.level = level;
    b.level = leaf_first;
    Bytes ea = encoded(a), eb = encoded(b);
    EXPECT_EQ(ea.size(), eb.size());
    EXPECT_NE(ea, eb);
    EXPECT_EQ(map::decode_record(ea)->level, level);
    EXPECT_EQ(map::decode_record(eb)->level, leaf_first);
}

TEST(MapRecord, PackedColumnsLargerThanTheirBytesRead) {
    // A whole VRAM page of zero texels packs eight to a byte: its count far exceeds the bytes left.
    map::Map m;
    m.vram_images.push_back(map::VramImage{0, 0, 1024, 512, Bytes(2 * 1024 * 512, 0)});
    Bytes bytes = encoded(m);
    // The 1,048,576 zero bytes pack into 131,072, which leaves some room for the other columns.
    EXPECT_LT(bytes.size(), 140000u);
    auto back = map::decode_record(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
}

TEST(MapRecord, DecodedValuesStayWithinTheMemoryLimit) {
    // A million zero words pack eight to a byte: 128 KiB of input claim 4 MiB of models and
    // 8 MiB for their column.
    map::Map m;
    m.level.models.assign(std::size_t{1} << 20, 0);
    const Bytes bytes = encoded(m);
    EXPECT_LT(bytes.size(), 140000u);
    // The two claims add up to 12 MiB, which lies between the limits tried here: 8 MiB refuses the
    // record and 16 MiB lets it through.
    EXPECT_EQ(map::decode_record(bytes, 8u << 20).error(), "the track data is damaged");
    auto back = map::decode_record(bytes, 16u << 20);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->level.models.size(), m.level.models.size());
    // A track with every section stays far below the default limit.
    EXPECT_TRUE(map::decode_record(encoded(test::fixture_map("full", support::build_lev(test::full_lev_spec()).bytes, true))));
}

TEST(MapRecord, DecodedStructureIsChecked) {
    Level level = support::parse_lev(support::drivable_lev());
    struct Case {
        const char* name;
        std::function<void(map::Map&)> edit;
        std::string message;
    };
    // Each edit breaks one rule that encoding lets pass and decoding must catch. For example, a
    // 2x2 image needs 2 * 2 * 2 = 8 bytes of texels but gets 7, and node 0 becomes its own child.
    const std::vector<Case> cases = {
        {"BSP cycle", [](map::Map& m) { std::get<BspBranch>(m.level.bsp[0].kind).children[1] = {BspChild::Kind::Branch, 0}; },
         "BSP tree has a cycle through node 0"},
        {"vertex index", [](map::Map& m) { m.level.quad_blocks[0].vertex_indices[0] = 999; },
         "quad block 0 uses vertex 999, but the level has 81 vertices"},
        {"pointer slot", [](map::Map& m) { m.dram.pointer_slots.push_back(0x10000); }, "pointer slot 0x10000 is outside the payload"},
        {"texels", [](map::Map& m) { m.vram_images.push_back(map::VramImage{0, 0, 2, 2, Bytes(7, 0)}); },
         "VRAM image 2x2 does not hold 7 bytes of texels"},
    };
    for (const auto& c : cases) {
        // A fresh map for each case keeps one edit from hiding behind another's message.
        map::Map m = test::fixture_map("x", support::drivable_lev());
        c.edit(m);
        auto back = map::decode_record(encoded(m));
        ASSERT_FALSE(back) << c.name;
        EXPECT_EQ(back.error(), c.message) << c.name;
    }
    // A length claimed far beyond the input fails on the missing bytes.
    const Bytes huge_name = {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00};
    // This is the same message as for the memory limit, so the text does not tell the two causes
    // apart.
    EXPECT_EQ(map::decode_record(huge_name).error(), "the track data is damaged");
    // No map encodes to nothing, as even an empty name takes a length byte.
    EXPECT_FALSE(map::decode_record(Bytes{}));
}

}  // namespace
