/*
 * Checks how a driver's skid marks become a list of records and then a coloured mesh. A synthetic
 * driver goes through mark_list, which decides visibility, detail and records, and build_marks
 * turns that list into vertices for one of two entities at a given overstep. The fixture puts slot
 * and k into each x coordinate, so an expected number shows which edge was read.
 */
#include <gtest/gtest.h>

#include "client/kart/skid.hpp"

namespace {

vehicle::Driver marking_driver(std::uint32_t flags) {
    vehicle::Driver d{};
    d.skidmark_frame_index = 2;
    d.skidmark_enable_flags = flags;
    for (std::size_t s = 0; s < 8; ++s) {
        for (std::size_t k = 0; k < 4; ++k) {
            // Slot 2 with k 1 gives 210, and its edge runs from x 210 to 215.
            const auto base = static_cast<std::int16_t>(100 * s + 10 * k);
            d.skidmarks[s][k].edge = {{{base, 0, 0}, {static_cast<std::int16_t>(base + 5), 0, 0}}};
        }
    }
    return d;
}

TEST(SkidMarks, RecordsByEnableFlags) {
    const glm::vec3 forward(0, 0, -1);  // looking along +z
    // The low two bits alone leave the list shown but empty; records need 0x30 as well.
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
    // Each record takes four vertices, older edge first, so vertex 8 opens record 2. Its detail
    // 127 is halved to 63.
    EXPECT_NEAR(mesh.colors[8].r, 63.0f / 128.0f * 3.0f, 1e-5f);  // older edge one step back
    EXPECT_NEAR(mesh.colors[10].r, 127.0f / 128.0f * 3.0f, 1e-5f);
    EXPECT_NEAR(mesh.positions[0].x, 2.0f, 1e-5f);
    EXPECT_NEAR(mesh.positions[0].y, 0.04f, 1e-6f);
    EXPECT_NEAR(mesh.positions[10].x, 2.0f, 1e-5f);

    // Overstep 0: the newest quad slides back by the distance between the two older edges.
    client::skid::build_marks(l, 0, 0.0f, mesh);
    // The older edges lie at 200 and 300, so the slide is 100 units, or 1.0 in the mesh: 2.0
    // becomes 3.0.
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
    // The cases sit on both sides of each threshold; a negative depth keeps full detail.
    for (const Case c : {Case{-50, 127}, Case{447, 127}, Case{448, 63}, Case{511, 63}, Case{512, 31}, Case{639, 31},
                         Case{640, 15}}) {
        EXPECT_EQ(client::skid::mark_detail(c.depth), c.detail) << c.depth;
    }
    const glm::vec3 forward(0, 0, -1);
    // The reference point is slot I - 1's first edge point: x = 100.
    EXPECT_FALSE(client::skid::mark_list(marking_driver(0x33), glm::vec3(100 - 1600, 0, 0), forward).shown);
    EXPECT_TRUE(client::skid::mark_list(marking_driver(0x33), glm::vec3(100 - 1500, 0, 0), forward).shown);
    // Only 640 units away, well inside the 1500 accepted sideways, so depth along the view hides
    // this one.
    EXPECT_FALSE(client::skid::mark_list(marking_driver(0x33), glm::vec3(100, 0, -640), forward).shown);
    client::skid::MarkMesh mesh;
    const auto far = client::skid::mark_list(marking_driver(0x33), glm::vec3(100, 0, -640), forward);
    client::skid::build_marks(far, 0, 1.0f, mesh);
    EXPECT_EQ(mesh.colors[0].a, 0.0f);
}

}  // namespace
