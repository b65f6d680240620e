/*
 * Writes icon tables and icon group tables into a byte buffer, parses them back by offset and
 * compares the icons, or the exact error text. Good and broken tables share one buffer, so the
 * parser sees a large payload around the table under test. The offsets near the end of the buffer
 * depend on its final size, which is why that size is taken after the last write. The later checks
 * go through the entry points that find a table from a fixed word of the payload.
 */
#include <gtest/gtest.h>

#include "loader/icon.hpp"
#include "support/model_builder.hpp"

using loader::icon::Icon;
using loader::icon::IconGroup;
using support::IconGroupSpec;
using support::IconSpec;

namespace {

// The clut repeats the id, so an icon built from parts of two records does not compare equal. This
// is the form that gets written; icon() below builds the value expected back and has to keep the
// same name pattern and corners.
IconSpec icon_spec(std::uint32_t id, std::uint16_t tpage = 0x1F) {
    return {fmt::format("icon{}", id), id,
            support::Placement{.uv = {{{1, 2}, {3, 4}, {5, 6}, {7, 8}}}, .clut = static_cast<std::uint16_t>(id), .tpage = tpage}};
}

Icon icon(std::uint32_t id) {
    return {fmt::format("icon{}", id), id, {.uv = {{{1, 2}, {3, 4}, {5, 6}, {7, 8}}}, .clut = static_cast<std::uint16_t>(id), .tpage = 0x1F}};
}

std::vector<IconSpec> icon_specs(std::uint32_t count) {
    std::vector<IconSpec> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(icon_spec(i));
    return out;
}

}  // namespace

TEST(FormatsIcon, IconTables) {
    support::ByteWriter w;
    // The text keeps the first table away from offset 0, which the parser takes to mean that there
    // is no table.
    w.text("payload!");
    const std::uint32_t two = support::write_icon_table(w, {icon_spec(7), icon_spec(9)});
    const std::uint32_t none = support::write_icon_table(w, {});
    const std::uint32_t limit = support::write_icon_table(w, icon_specs(4096));
    const std::uint32_t bad_page = support::write_icon_table(w, {icon_spec(1), icon_spec(2, 0x200)});
    // One more than the 4096 icons accepted above, so the count itself is refused.
    const std::uint32_t over = static_cast<std::uint32_t>(w.size());
    w.u32(4097);
    w.u32(limit + 8);
    const std::uint32_t past = static_cast<std::uint32_t>(w.size());
    w.u32(2);
    w.u32(past - 32);  // the second record would start at the table itself and run off the end
    const std::uint32_t n = static_cast<std::uint32_t>(w.size());
    const auto& p = w.bytes;

    EXPECT_EQ(loader::icon::parse_icons(p, two), (std::vector<Icon>{icon(7), icon(9)}));
    // Offset 0 gives an empty list without reading anything, so it works even on an empty payload.
    EXPECT_EQ(loader::icon::parse_icons(p, 0), std::vector<Icon>{});
    EXPECT_EQ(loader::icon::parse_icons(std::vector<std::uint8_t>{}, 0), std::vector<Icon>{});
    EXPECT_EQ(loader::icon::parse_icons(p, none), std::vector<Icon>{});
    auto full = loader::icon::parse_icons(p, limit);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->size(), 4096u);
    EXPECT_EQ(full->back(), icon(4095));

    // At n - 4 the count word is the last word of the buffer and the pointer word after it is
    // missing. The count read there is the value past - 32, far above 4096, yet the error names
    // word n: both words are read before the count is judged. At n + 2 the count word itself is
    // already outside.
    const std::pair<std::uint32_t, std::string> errors[] = {
        {over, "implausible icon count 4097"},
        {bad_page, "implausible texture page 0x200"},
        {past, fmt::format("icon {:#x} is outside the payload", past)},
        {n - 4, fmt::format("icon word {:#x} is outside the payload", n)},
        {n + 2, fmt::format("icon word {:#x} is outside the payload", n + 2)},
    };
    for (const auto& [at, error] : errors) EXPECT_EQ(loader::icon::parse_icons(p, at).error(), error) << at;
}

TEST(FormatsIcon, IconGroupTables) {
    support::ByteWriter w;
    w.text("payload!");
    const std::uint32_t groups = support::write_icon_group_table(
        w, {IconGroupSpec{"font", 3, {icon_spec(5), icon_spec(4)}}, IconGroupSpec{"empty", -1, {}}});
    const std::uint32_t big_group = support::write_icon_group_table(w, {IconGroupSpec{"big", 0, icon_specs(257)}});
    const std::uint32_t full_group = support::write_icon_group_table(w, {IconGroupSpec{"full", 0, icon_specs(256)}});
    const std::uint32_t bad_page = support::write_icon_group_table(w, {IconGroupSpec{"bad", 0, {icon_spec(1, 0x3FF)}}});
    // A group table has its group count at +8 and the offset of its pointer table at +12. Here the
    // count is 257, one past the limit, and is refused before the zero pointer matters.
    const std::uint32_t too_many = static_cast<std::uint32_t>(w.size());
    w.zeros(8);
    w.u32(257);
    w.u32(0);
    const std::uint32_t group_past = static_cast<std::uint32_t>(w.size());
    w.zeros(8);
    w.u32(1);
    w.u32(group_past + 16);  // the pointer table: the next word
    w.u32(group_past + 20);  // one group, 4 bytes before the end
    w.u32(0);
    const std::uint32_t n = static_cast<std::uint32_t>(w.size());
    const auto& p = w.bytes;

    auto got = loader::icon::parse_icon_groups(p, groups);
    ASSERT_TRUE(got) << got.error();
    // The icons keep their stored order, 5 before 4, and a group without icons is still reported.
    EXPECT_EQ(*got, (std::vector<IconGroup>{{"font", 3, {icon(5), icon(4)}}, {"empty", -1, {}}}));
    EXPECT_EQ(loader::icon::parse_icon_groups(p, 0), std::vector<IconGroup>{});
    auto full = loader::icon::parse_icon_groups(p, full_group);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ((*full)[0].icons.size(), 256u);

    // For a table at n - 10 the first word missed is its count, at n - 10 + 8 = n - 2, where only
    // two bytes remain. A single group may hold 256 icons, far fewer than the 4096 of a plain icon
    // table.
    const std::pair<std::uint32_t, std::string> errors[] = {
        {big_group, "implausible icon count 257"},
        {too_many, "implausible icon group count 257"},
        {bad_page, "implausible texture page 0x3ff"},
        {group_past, fmt::format("icon group {:#x} is outside the payload", n - 4)},
        {n - 10, fmt::format("icon word {:#x} is outside the payload", n - 2)},
    };
    for (const auto& [at, error] : errors) EXPECT_EQ(loader::icon::parse_icon_groups(p, at).error(), error) << at;

    // The racer packs name their group table in their first word; levels their icon table at 60.
    support::ByteWriter pack;
    // The first word is reserved before the table is appended, then patched with the table's
    // offset.
    pack.u32(0);
    pack.put_u32(0, support::write_icon_group_table(pack, {IconGroupSpec{"tires", 0, {icon_spec(1)}}}));
    auto at_start = loader::icon::icon_groups_at_start(pack.bytes);
    ASSERT_TRUE(at_start) << at_start.error();
    EXPECT_EQ(*at_start, (std::vector<IconGroup>{{"tires", 0, {icon(1)}}}));
    // Three bytes cannot hold the first word, which is an error, while four zero bytes hold offset
    // 0 and mean an empty list.
    EXPECT_EQ(loader::icon::icon_groups_at_start(std::vector<std::uint8_t>(3)).error(),
              "icon word 0x0 is outside the payload");
    EXPECT_EQ(loader::icon::icons_at_start(std::vector<std::uint8_t>{1, 2}).error(), "icon word 0x0 is outside the payload");
    EXPECT_EQ(loader::icon::icons_at_start(std::vector<std::uint8_t>(4)), std::vector<Icon>{});

    support::ByteWriter level;
    level.zeros(64);
    level.put_u32(60, support::write_icon_table(level, {icon_spec(2)}));
    EXPECT_EQ(loader::icon::level_icons(level.bytes), std::vector<Icon>{icon(2)});
    EXPECT_EQ(loader::icon::level_icons(std::vector<std::uint8_t>(64)), std::vector<Icon>{});
    // The word at 60 needs bytes 60 to 63, so 64 bytes are just enough and 63 are not.
    EXPECT_EQ(loader::icon::level_icons(std::vector<std::uint8_t>(63)).error(), "icon word 0x3c is outside the payload");
}
