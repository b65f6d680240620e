#include <gtest/gtest.h>

#include "loader/layout.hpp"
#include "support/dram_builder.hpp"
#include "support/model_builder.hpp"

using loader::texture::TextureLayout;
using loader::texture::TexturePlacement;

namespace {

support::Placement written_placement(std::uint8_t k, std::uint16_t tpage) {
    return {.uv = {{{k, 1}, {k, 2}, {k, 3}, {k, 4}}}, .clut = k, .tpage = tpage};
}
TexturePlacement placement(std::uint8_t k, std::uint16_t tpage) {
    return {.uv = {{{k, 1}, {k, 2}, {k, 3}, {k, 4}}}, .clut = k, .tpage = tpage};
}

// Appends a 48-byte layout of placements 1, 2, 3 and `low` (k = 4); returns its offset.
std::uint32_t write_layout(support::ByteWriter& w, std::uint16_t tpage1, std::uint16_t low_tpage) {
    const std::uint32_t at = static_cast<std::uint32_t>(w.size());
    support::write_placement(w, written_placement(1, 0x1F));
    support::write_placement(w, written_placement(2, tpage1));
    support::write_placement(w, written_placement(3, 0x1F));
    support::write_placement(w, written_placement(4, low_tpage));
    return at;
}

}  // namespace

TEST(FormatsLayout, LowPlacementAndPointerSlots) {
    support::DramBuilder b;
    b.payload.u64(0x2173747563796c);  // something before the first layout
    const std::uint32_t plain = write_layout(b.payload, 0x1F, 0x1F);
    const std::uint32_t slotted = write_layout(b.payload, 0x1F, 0x1F);
    b.slots.push_back(slotted + 36);  // the word at +36 is a pointer, whatever it holds
    const std::uint32_t low_bad = write_layout(b.payload, 0x1F, 0x200);
    const std::uint32_t bad = write_layout(b.payload, 0x200, 0x1F);
    // An animated texture: 12 bytes of its own record, then one pointer per frame.
    const std::uint32_t anim = static_cast<std::uint32_t>(b.payload.size());
    b.payload.zeros(12);
    for (std::uint32_t target : {plain, slotted, low_bad, bad}) b.pointer(target);
    const std::uint32_t n = static_cast<std::uint32_t>(b.payload.size());
    auto parsed = loader::dram::Dram::parse(b.build());
    ASSERT_TRUE(parsed) << parsed.error();

    const TextureLayout with_low{{placement(1, 0x1F), placement(2, 0x1F), placement(3, 0x1F)}, placement(4, 0x1F)};
    const TextureLayout without_low{{placement(1, 0x1F), placement(2, 0x1F), placement(3, 0x1F)}, std::nullopt};

    // A Dram decoded from a map file carries the slot list only; once its set is rebuilt it gives
    // the same answers as the parsed one.
    loader::dram::Dram decoded = *parsed;
    decoded.slot_set.clear();
    decoded.build_slot_set();
    for (const auto* dram : {&*parsed, &decoded}) {
        EXPECT_EQ(loader::texture::parse_layout(*dram, plain), with_low);
        EXPECT_EQ(loader::texture::parse_layout(*dram, slotted), without_low);
        EXPECT_EQ(loader::texture::parse_layout(*dram, low_bad), without_low);
        EXPECT_EQ(loader::texture::parse_layout(*dram, bad).error(), "implausible texture page 0x200");
        EXPECT_EQ(loader::texture::parse_layout(*dram, n - 47).error(),
                  fmt::format("texture group {:#x} is outside the payload", n - 47));

        EXPECT_EQ(loader::texture::layouts(*dram, anim, 0, 3), (std::vector{with_low, without_low, without_low}));
        EXPECT_EQ(loader::texture::layouts(*dram, anim, 1, 1), (std::vector{without_low}));
        EXPECT_EQ(loader::texture::layouts(*dram, anim, 2, 0), std::vector<TextureLayout>{});
        EXPECT_EQ(loader::texture::layouts(*dram, anim, 2, 2).error(), "implausible texture page 0x200");
        EXPECT_EQ(loader::texture::layouts(*dram, anim, 4, 1).error(),
                  fmt::format("texture pointer {:#x} is outside the payload", n));
    }
}
