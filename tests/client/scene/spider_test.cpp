// The spider shadows' scale and pose.
#include <gtest/gtest.h>

#include <cmath>

#include "client/scene/spider.hpp"

namespace {

TEST(SpiderShadow, ScaleAndPose) {
    // The scale is the input over 8192, as 6144 / 8192 = 0.75, and height stays 1.
    EXPECT_EQ(client::spider::shadow_scale(8192), glm::vec3(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(client::spider::shadow_scale(6144), glm::vec3(0.75f, 1.0f, 0.75f));
    EXPECT_EQ(client::spider::shadow_scale(10240), glm::vec3(1.25f, 1.0f, 1.25f));
    instance::Spider s;
    s.pos = {100, 900, -300};
    s.base_y = 208;
    const engine::Transform t = client::spider::shadow_pose(s);
    // By z, 100 units make 1.0, so y is 200: from base_y 208, not pos.y 900.
    EXPECT_NEAR(t.translation.y, 2.0f, 1e-6f);
    EXPECT_NEAR(t.translation.z, -3.0f, 1e-6f);
    // A quaternion holds the half angle's sine.
    EXPECT_NEAR(std::fabs(t.rotation.y), std::sin(3.14159265f / 8.0f), 1e-3f);  // an eighth of a turn
}

}  // namespace
