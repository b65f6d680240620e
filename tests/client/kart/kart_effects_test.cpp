#include <gtest/gtest.h>

#include "client/scene/banner.hpp"
#include "client/kart/skid.hpp"

namespace {

using client::banner::BannerWave;

// A banner part reading one frame vertex per command through slots 1.., then one re-use command.
loader::model::Lod banner_part(std::size_t colours, std::size_t reads) {
    loader::model::Lod lod;
    for (std::size_t i = 0; i < colours; ++i) lod.colours.push_back(0xAB000000u | static_cast<std::uint32_t>(i));
    for (std::size_t i = 0; i < reads; ++i) lod.commands.push_back(static_cast<std::uint32_t>((i + 1) << 16) | 0xFE00u);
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
    EXPECT_FALSE(client::banner::prepare_banner(banner_part(63, 4), banner_frame({1003, 1004, 1255, 1256}), {}));
    EXPECT_FALSE(client::banner::prepare_banner(banner_part(64, 0), banner_frame({}), {}));
    EXPECT_FALSE(client::banner::prepare_banner(banner_part(64, 5), banner_frame({1003, 1004}), {}));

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
    const auto sample = [&](std::int32_t d) {
        return static_cast<std::int32_t>(w.wave[((d >> 2) + 10) & 63] & 0xFF) - 128;
    };
    EXPECT_EQ(w.vertices[0][2], 50 + 128);  // d = 0
    EXPECT_EQ(w.vertices[1][2], 50 + 128 + ((32 * sample(32) * 4) >> 8));
    EXPECT_EQ(w.vertices[2][2], 50 + 128 + (((1024 - 4 * 224) * sample(224)) >> 8));
    EXPECT_EQ(w.vertices[3][2], 50 + 128 + sample(100));

    ASSERT_TRUE(client::banner::wave_step(w, 0));  // r = 1
    EXPECT_EQ(w.model.colours[0], w.wave[1]);
    EXPECT_EQ(w.model.colours[63], w.wave[0]);
}

vehicle::Driver marking_driver(std::uint32_t flags) {
    vehicle::Driver d{};
    d.skidmark_frame_index = 2;
    d.skidmark_enable_flags = flags;
    for (std::size_t s = 0; s < 8; ++s) {
        for (std::size_t k = 0; k < 4; ++k) {
            const auto base = static_cast<std::int16_t>(100 * s + 10 * k);
            d.skidmarks[s][k].edge = {{{base, 0, 0}, {static_cast<std::int16_t>(base + 5), 0, 0}}};
        }
    }
    return d;
}

TEST(SkidMarks, RecordsByEnableFlags) {
    const glm::vec3 forward(0, 0, -1);  // looking along +z
    auto l = client::skid::mark_list(marking_driver(0x3), glm::vec3(0), forward);
    EXPECT_TRUE(l.shown);
    EXPECT_EQ(l.count, 0u);

    l = client::skid::mark_list(marking_driver(0x33), glm::vec3(0), forward);
    ASSERT_EQ(l.count, 4u);
    EXPECT_EQ(l.detail, 127);
    const std::uint8_t ages[4] = {0, 0, 1, 1};
    for (std::size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(l.records[r].age, ages[r]);
        EXPECT_EQ(l.records[r].k, r % 2);
    }
    EXPECT_EQ(l.records[0].older[0][0], 200);  // slot I
    EXPECT_EQ(l.records[0].newer[0][0], 100);  // slot I - 1
    EXPECT_EQ(l.records[2].older[0][0], 300);  // slot I + 1

    client::skid::MarkMesh mesh;
    client::skid::build_marks(l, 0, 1.0f, mesh);
    EXPECT_NEAR(mesh.colors[0].r, 127.0f / 128.0f * 3.0f, 1e-5f);
    EXPECT_NEAR(mesh.colors[8].r, 63.0f / 128.0f * 3.0f, 1e-5f);  // older edge one step back
    EXPECT_NEAR(mesh.colors[10].r, 127.0f / 128.0f * 3.0f, 1e-5f);
    EXPECT_NEAR(mesh.positions[0].x, 2.0f, 1e-5f);
    EXPECT_NEAR(mesh.positions[0].y, 0.04f, 1e-6f);
    EXPECT_NEAR(mesh.positions[10].x, 2.0f, 1e-5f);

    // Overstep 0: the newest quad slides back by the distance between the two older edges.
    client::skid::build_marks(l, 0, 0.0f, mesh);
    EXPECT_NEAR(mesh.positions[0].x, 3.0f, 1e-5f);
    EXPECT_NEAR(mesh.positions[10].x, 3.0f, 1e-5f);  // one step back: only its newer edge moves
    EXPECT_NEAR(mesh.positions[8].x, 3.0f, 1e-5f);
    EXPECT_NEAR(mesh.positions[2].x, 2.0f, 1e-5f);

    // Bright marks go only to the bright entity.
    vehicle::Driver bright = marking_driver(0x33);
    for (auto& s : bright.skidmarks) {
        for (auto& m : s) m.flags = 1;
    }
    l = client::skid::mark_list(bright, glm::vec3(0), forward);
    client::skid::build_marks(l, 0, 1.0f, mesh);
    EXPECT_EQ(mesh.colors[0].a, 0.0f);
    client::skid::build_marks(l, 1, 1.0f, mesh);
    EXPECT_NEAR(mesh.colors[0].r, 127.0f / 128.0f * 0.25f, 1e-5f);
}

TEST(SkidMarks, DetailByDepthAndDistance) {
    struct Case {
        std::int32_t depth;
        std::uint8_t detail;
    };
    for (const Case c : {Case{-50, 127}, Case{447, 127}, Case{448, 63}, Case{511, 63}, Case{512, 31}, Case{639, 31},
                         Case{640, 15}}) {
        EXPECT_EQ(client::skid::mark_detail(c.depth), c.detail) << c.depth;
    }
    const glm::vec3 forward(0, 0, -1);
    // The reference point is slot I - 1's first edge point: x = 100.
    EXPECT_FALSE(client::skid::mark_list(marking_driver(0x33), glm::vec3(100 - 1600, 0, 0), forward).shown);
    EXPECT_TRUE(client::skid::mark_list(marking_driver(0x33), glm::vec3(100 - 1500, 0, 0), forward).shown);
    EXPECT_FALSE(client::skid::mark_list(marking_driver(0x33), glm::vec3(100, 0, -640), forward).shown);
    client::skid::MarkMesh mesh;
    const auto far = client::skid::mark_list(marking_driver(0x33), glm::vec3(100, 0, -640), forward);
    client::skid::build_marks(far, 0, 1.0f, mesh);
    EXPECT_EQ(mesh.colors[0].a, 0.0f);
}

}  // namespace

#include "client/effects/weather.hpp"

namespace {

client::drive::Weather raining(std::uint32_t mode, std::uint32_t first, std::uint32_t second) {
    client::drive::Weather w;
    w.rain_extra = {first, second, mode};
    w.eye_prev = {0, 0, 0};
    w.eye = {1, 0, 0};
    client::drive::RainDrop d;
    d.visible = 1;
    d.tail = {0, 0, 0};
    d.head = {0, 100, 0};
    w.rain_prev = {d, d, d};
    d.tail = {200, 0, 0};
    d.head = {200, 100, 0};
    w.rain = {d, d, d};
    w.rain[1].head[0] = 200 + 1024;  // the previous head is 1224 away: no interpolation
    w.rain[1].tail[0] = 200 + 1024;
    w.rain[2].visible = 0;
    return w;
}

TEST(Rain, WidthAlphaAndInterpolation) {
    EXPECT_FLOAT_EQ(client::weather::rain_line_width(0x20, 960, 1.0f), 4.0f);
    EXPECT_FLOAT_EQ(client::weather::rain_line_width(0x20, 240, 1.0f), 2.0f);
    EXPECT_FLOAT_EQ(client::weather::rain_line_width(0x60, 960, 1.0f), 2.0f);
    EXPECT_FLOAT_EQ(client::weather::rain_line_width(0x00, 960, 1.0f), 2.0f);

    auto s = client::weather::rain_streaks(raining(0x60, 0xFF, 0x00FF00), 0.0f);
    ASSERT_EQ(s.size(), 2u);  // the inactive drop draws nothing
    EXPECT_FLOAT_EQ(s[0].from_color.a, 0.25f);
    EXPECT_FLOAT_EQ(s[0].to_color.a, 0.25f);
    s = client::weather::rain_streaks(raining(0x20, 100, 100), 0.0f);
    EXPECT_FLOAT_EQ(s[0].from_color.a, 0.95f);
    EXPECT_FLOAT_EQ(s[0].to_color.a, 0.95f);

    // t = 0: the previous step; t = 1: the current one; the head stretched by a quarter.
    EXPECT_NEAR(s[0].to.x, 0.0f, 1e-6f);
    EXPECT_NEAR(s[0].from.y, 1.25f, 1e-6f);
    s = client::weather::rain_streaks(raining(0x20, 100, 100), 1.0f);
    EXPECT_NEAR(s[0].to.x, 3.0f, 1e-5f);  // 200 units plus the reference's 1.0
    s = client::weather::rain_streaks(raining(0x20, 100, 100), 0.5f);
    EXPECT_NEAR(s[0].to.x, 1.5f, 1e-5f);
    EXPECT_NEAR(s[1].to.x, 12.24f * 1.0f + 0.5f, 1e-4f);  // the jumped drop: only its new place

    client::drive::Weather dry;
    EXPECT_TRUE(client::weather::rain_streaks(dry, 0.5f).empty());
}

}  // namespace

#include "client/scene/spider.hpp"

namespace {

TEST(SpiderShadow, ScaleAndPose) {
    EXPECT_EQ(client::spider::shadow_scale(8192), glm::vec3(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(client::spider::shadow_scale(6144), glm::vec3(0.75f, 1.0f, 0.75f));
    EXPECT_EQ(client::spider::shadow_scale(10240), glm::vec3(1.25f, 1.0f, 1.25f));
    instance::Spider s;
    s.pos = {100, 900, -300};
    s.base_y = 208;
    const engine::Transform t = client::spider::shadow_pose(s);
    EXPECT_NEAR(t.translation.y, 2.0f, 1e-6f);
    EXPECT_NEAR(t.translation.z, -3.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(t.rotation.y), std::sin(3.14159265f / 8.0f), 1e-3f);  // an eighth of a turn
}

}  // namespace
