// The poses of the path-riding hazards between race frames.
#include <gtest/gtest.h>

#include <cmath>

#include "client/scene/path_hazards.hpp"

namespace {

using client::props::BodyPose;

instance::RecordedPath path() {
    return {{{0, 0, 0}, {0, 0, 0}}, {{100, 0, 0}, {0, 1024, 0}}, {{100, 0, 200}, {0, 2048, 0}}};
}

TEST(PathHazards, RollersBlendTowardTheNextPoint) {
    const std::vector<instance::RecordedPath> paths{path()};
    const instance::Roller r{{}, 1, 0, true};
    // Three points are visited 0 1 2 1 0: half way from point 1 to point 2 at t = 1.
    const BodyPose half = client::props::roller_pose(r, paths, 1, 0.5f);
    EXPECT_NEAR(half.translation.x, 1.0f, 1e-5f);
    EXPECT_NEAR(half.translation.z, 1.0f, 1e-5f);
    const BodyPose at2 = client::props::roller_pose(r, paths, 2, 0.0f);
    EXPECT_NEAR(at2.translation.z, 2.0f, 1e-5f);
    const BodyPose back = client::props::roller_pose(r, paths, 3, 1.0f);
    EXPECT_NEAR(back.translation.x, 0.0f, 1e-5f);
    EXPECT_NEAR(std::abs(glm::length(half.rotation)), 1.0f, 1e-5f);
}

TEST(PathHazards, DrumsCarryTheirOffsetAndNeedAPath) {
    const std::vector<instance::RecordedPath> paths{path()};
    const instance::Drum d{{}, 1, 2};
    const auto pose = client::props::drum_pose(d, paths, 0.25f);
    ASSERT_TRUE(pose);
    // From point 2 to point 0 (wrapping), moved by (273, 0, -272).
    EXPECT_NEAR(pose->translation.x, (100.0f * 0.75f + 273.0f) * 0.01f, 1e-5f);
    EXPECT_NEAR(pose->translation.z, (200.0f * 0.75f - 272.0f) * 0.01f, 1e-5f);
    EXPECT_FALSE(client::props::drum_pose(d, {}, 0.5f));
}

TEST(PathHazards, RotationBlendTakesTheShortWayAndPlainWhenAlmostEqual) {
    const glm::quat a{1.0f, 0.0f, 0.0f, 0.0f};
    const glm::quat quarter = glm::angleAxis(1.5707964f, glm::vec3(0, 1, 0));
    const glm::quat mid = client::props::blend_rotations(a, quarter, 0.5f);
    EXPECT_NEAR(glm::angle(mid), 0.7853982f, 1e-4f);
    // The same rotation written negated: the blend stays put.
    const glm::quat same = client::props::blend_rotations(quarter, -quarter, 0.5f);
    EXPECT_NEAR(std::abs(glm::dot(same, quarter)), 1.0f, 1e-6f);
}

}  // namespace
