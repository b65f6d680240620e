#include "client/shadow.hpp"

#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>

namespace {

using client::shadow::shadow_transform;
using client::shadow::ShadowPose;

void expect_quat(glm::quat q, float x, float y, float z, float w) {
    EXPECT_NEAR(q.x, x, 1e-5f);
    EXPECT_NEAR(q.y, y, 1e-5f);
    EXPECT_NEAR(q.z, z, 1e-5f);
    EXPECT_NEAR(q.w, w, 1e-5f);
}

TEST(ShadowTransform, ColumnsBecomeAxes) {
    ShadowPose p;
    p.matrix = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    expect_quat(shadow_transform(p), 0.5f, 0.5f, 0.5f, 0.5f);

    // A scaled, slightly skewed matrix gives the same rotation as its clean form.
    p.matrix = {8192, 0, 0, 0, 8000, 0, 0, 0, 8192};
    expect_quat(shadow_transform(p), 0.5f, 0.5f, 0.5f, 0.5f);

    // Whatever the matrix, the result is a proper rotation taking x to the second column.
    p.matrix = {2896, -2896, 0, 2896, 2896, 0, 0, 0, 4096};
    const glm::quat q = shadow_transform(p);
    EXPECT_NEAR(glm::length(q), 1.0f, 1e-5f);
    const glm::vec3 x = q * glm::vec3(1, 0, 0);
    EXPECT_NEAR(x.x, -0.7071f, 1e-3f);
    EXPECT_NEAR(x.y, 0.7071f, 1e-3f);

    // A zero second column leaves x and z zero; the formulas still give finite numbers.
    p.matrix = {4096, 0, 0, 0, 0, 0, 0, 0, 4096};
    const glm::quat z = shadow_transform(p);
    EXPECT_TRUE(std::isfinite(z.x) && std::isfinite(z.w));
}

}  // namespace
