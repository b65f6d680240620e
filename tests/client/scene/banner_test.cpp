// The start banner's colours taken from x and its wave.
#include <gtest/gtest.h>

#include "client/scene/banner.hpp"

namespace {

using client::banner::BannerWave;

// A banner part reading one frame vertex per command through slots 1.., then one re-use command.
loader::model::Lod banner_part(std::size_t colours, std::size_t reads) {
    loader::model::Lod lod;
    for (std::size_t i = 0; i < colours; ++i) lod.colours.push_back(0xAB000000u | static_cast<std::uint32_t>(i));
    // 0xFE00 sets all seven bits that colour_index reads, so these commands start at index 127 and
    // a lower index later proves the rewrite.
    for (std::size_t i = 0; i < reads; ++i) lod.commands.push_back(static_cast<std::uint32_t>((i + 1) << 16) | 0xFE00u);
    // Bit 26 marks the re-use; bit 27 is set so that the test can see it cleared.
    lod.commands.push_back((2u << 16) | (1u << 26) | (1u << 27) | 0xFE00u);  // slot 2 again
    lod.commands.push_back((9u << 16) | (1u << 26));                         // a slot never written
    lod.commands.push_back(0x1234u);                                         // not a vertex command
    return lod;
}

loader::model::Frame banner_frame(std::initializer_list<std::int32_t> xs) {
    loader::model::Frame f;
    f.offsets = {1000, 0, 50};
    for (const std::int32_t x : xs) f.vertices.push_back({x, 0, 0});
    return f;
}

std::uint32_t colour_index(std::uint32_t w) { return (w >> 9) & 0x7F; }

TEST(StartBanner, PreparesColoursFromX) {
    // Each call breaks one condition: 63 colours where 64 pass, no vertex reads, and five reads
    // from a frame of two vertices.
    EXPECT_FALSE(client::banner::prepare_banner(banner_part(63, 4), banner_frame({1003, 1004, 1255, 1256}), {}));
    EXPECT_FALSE(client::banner::prepare_banner(banner_part(64, 0), banner_frame({}), {}));
    EXPECT_FALSE(client::banner::prepare_banner(banner_part(64, 5), banner_frame({1003, 1004}), {}));

    // The index is ((x - x0) >> 2) & 63 with x0 = 1000: 1255 gives 255 >> 2 = 63, and 1256 gives
    // 64, which wraps to 0.
    const auto b = client::banner::prepare_banner(banner_part(70, 4), banner_frame({1003, 1004, 1255, 1256}), {});
    ASSERT_TRUE(b.has_value());
    const auto& cmd = b->model.commands;
    EXPECT_EQ(colour_index(cmd[0]), 0u);   // x0 + 3
    EXPECT_EQ(colour_index(cmd[1]), 1u);   // x0 + 4
    EXPECT_EQ(colour_index(cmd[2]), 63u);  // x0 + 255
    EXPECT_EQ(colour_index(cmd[3]), 0u);   // x0 + 256 wraps
    EXPECT_EQ(colour_index(cmd[4]), 1u);   // the value stored in slot 2
    EXPECT_EQ(cmd[4] & (1u << 27), 0u);
    EXPECT_EQ(colour_index(cmd[5]), 0u);
    EXPECT_EQ(cmd[6], 0x1234u);
    EXPECT_EQ(b->wave_count, 4u);
    EXPECT_EQ(b->origin_x, 1000);
    EXPECT_EQ(b->rest_z, 50);

    // Entry i is 128 + 64 sin(2 pi i / 32) cut to a whole number and copied to the three low
    // bytes: i = 4 gives 173.25, so 173.
    const std::uint32_t ramp[8] = {128, 140, 152, 163, 173, 181, 187, 190};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(b->model.colours[i], 0xAB000000u | ramp[i] * 0x010101u) << i;
        EXPECT_EQ(b->wave[i + 32], b->wave[i]);
    }
    EXPECT_EQ(b->model.colours[24] & 0xFF, 64u);
    EXPECT_EQ(b->model.colours[64], 0xAB000040u);  // colours past the ramp stay
}

TEST(StartBanner, WaveLiftsByTheScrolledRamp) {
    auto b = client::banner::prepare_banner(banner_part(64, 4), banner_frame({1000, 1032, 1224, 1100}), {});
    ASSERT_TRUE(b.has_value());
    BannerWave w = *b;
    ASSERT_TRUE(client::banner::wave_step(w, 63));
    EXPECT_FALSE(client::banner::wave_step(w, 63));  // the same tick twice changes nothing
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(w.model.colours[i], w.wave[i]);  // r = 0: unrotated
    // Signed height of a wave entry about 128. For d = 100 the index is 25 + 10 = 35, which
    // repeats entry 3, so 163 - 128 = 35 and z is 213.
    const auto sample = [&](std::int32_t d) {
        return static_cast<std::int32_t>(w.wave[((d >> 2) + 10) & 63] & 0xFF) - 128;
    };
    EXPECT_EQ(w.vertices[0][2], 50 + 128);  // d = 0
    EXPECT_EQ(w.vertices[1][2], 50 + 128 + ((32 * sample(32) * 4) >> 8));
    // The lift fades towards the ends: at d = 224 the factor is 1024 - 896 = 128, half of 256, so
    // a sample of 24 adds 12.
    EXPECT_EQ(w.vertices[2][2], 50 + 128 + (((1024 - 4 * 224) * sample(224)) >> 8));
    EXPECT_EQ(w.vertices[3][2], 50 + 128 + sample(100));

    // The colours now start one entry further on, so the last one wraps to wave[0].
    ASSERT_TRUE(client::banner::wave_step(w, 0));  // r = 1
    EXPECT_EQ(w.model.colours[0], w.wave[1]);
    EXPECT_EQ(w.model.colours[63], w.wave[0]);
}

}  // namespace
