/*
 * Turns a driver's fixed-point state into the float transform a frame draws. kart_pose joins a
 * rotation rebuilt from the 4.12 matrix with position and scale, and from_kart stores that pose as
 * both steps of a KartMotion. display_pose then blends the two stored steps without reading the
 * driver, so the motion must be filled first.
 */
#include "client/common/pose.hpp"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>

#include "vehicle/pose.hpp"

namespace client::kart {
namespace {

glm::vec3 column(const math::Matrix& m, std::size_t j) {
    return {static_cast<float>(m.m[0][j]) / 4096.0f, static_cast<float>(m.m[1][j]) / 4096.0f,
            static_cast<float>(m.m[2][j]) / 4096.0f};
}

// The negated test also catches a NaN length, so zero, NaN and infinite lengths all give the zero
// vector.
glm::vec3 normalise_or_zero(glm::vec3 v) {
    const float len = glm::length(v);
    if (!(len > 0.0f) || !std::isfinite(len)) return glm::vec3(0.0f);
    return v / len;
}

// In each branch s is four times the component taken as largest, and the others are divided by it.
// A half turn about y has the columns (-1,0,0), (0,1,0), (0,0,-1): the trace is -1, y.y wins, s is
// 4 and the y component is 1.
glm::quat quat_of_columns(glm::vec3 x, glm::vec3 y, glm::vec3 z) {
    // The usual conversion from the largest of trace and diagonal, which stays accurate near a half
    // turn where the trace alone would divide by almost nothing.
    const float trace = x.x + y.y + z.z;
    glm::quat q;
    if (trace > 0.0f) {
        const float s = std::sqrt(trace + 1.0f) * 2.0f;
        q = glm::quat(0.25f * s, (y.z - z.y) / s, (z.x - x.z) / s, (x.y - y.x) / s);
    } else if (x.x > y.y && x.x > z.z) {
        const float s = std::sqrt(1.0f + x.x - y.y - z.z) * 2.0f;
        q = glm::quat((y.z - z.y) / s, 0.25f * s, (y.x + x.y) / s, (z.x + x.z) / s);
    } else if (y.y > z.z) {
        const float s = std::sqrt(1.0f + y.y - x.x - z.z) * 2.0f;
        q = glm::quat((z.x - x.z) / s, (y.x + x.y) / s, 0.25f * s, (z.y + y.z) / s);
    } else {
        const float s = std::sqrt(1.0f + z.z - x.x - y.y) * 2.0f;
        q = glm::quat((x.y - y.x) / s, (z.x + x.z) / s, (z.y + y.z) / s, 0.25f * s);
    }
    const float len = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    if (!(len > 0.0f) || !std::isfinite(len)) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return glm::quat(q.w / len, q.x / len, q.y / len, q.z / len);
}

glm::quat product(glm::quat a, glm::quat b) { return a * b; }

}  // namespace

glm::quat slerp_short(glm::quat a, glm::quat b, float f) {
    float d = a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
    if (d < 0.0f) {
        // A quaternion and its negative are the same rotation, so this only picks the shorter way
        // round.
        b = glm::quat(-b.w, -b.x, -b.y, -b.z);
        d = -d;
    }
    const float g = 1.0f - f;
    if (d > 0.9999999f) {
        const glm::quat q(g * a.w + f * b.w, g * a.x + f * b.x, g * a.y + f * b.y, g * a.z + f * b.z);
        const float len = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
        return glm::quat(q.w / len, q.x / len, q.y / len, q.z / len);
    }
    // Half the angle of the turn from a to b. For a quarter turn at f = 0.5, d is 0.707, theta 45
    // degrees and both weights 0.383 / 0.707 = 0.541.
    const float theta = std::acos(std::min(d, 1.0f));
    const float s = std::sin(theta);
    const float wa = std::sin(g * theta) / s;
    const float wb = std::sin(f * theta) / s;
    return glm::quat(wa * a.w + wb * b.w, wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z);
}

glm::quat fixed_basis_to_quat(const math::Matrix& m) {
    const glm::vec3 up = column(m, 1);
    const glm::vec3 forward = column(m, 2);
    if (glm::length(up) == 0.0f || glm::length(forward) == 0.0f) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    // Up keeps its direction and forward is bent square to it. The matrix's first column is not
    // read, so a mirrored basis still gives a proper rotation.
    const glm::vec3 x = normalise_or_zero(glm::cross(up, forward));
    const glm::vec3 y = normalise_or_zero(up);
    const glm::vec3 z = normalise_or_zero(glm::cross(x, y));
    return quat_of_columns(x, y, z);
}

engine::Transform kart_pose(const vehicle::Driver& driver) {
    const vehicle::Pose pose = vehicle::anim_pose(driver);
    engine::Transform t;
    t.rotation = fixed_basis_to_quat(pose.matrix);
    t.translation = glm::vec3(static_cast<float>(pose.pos[0]) * 0.01f, static_cast<float>(pose.pos[1]) * 0.01f,
                              static_cast<float>(pose.pos[2]) * 0.01f);
    const float c1 = glm::length(column(pose.matrix, 0));
    const float c2 = glm::length(column(pose.matrix, 1));
    const float c3 = glm::length(column(pose.matrix, 2));
    // A y scale of zero or below passes and ends at the 0.001 floor; such an x or z leaves the
    // default scale.
    if (driver.inst_scale_x > 0 && driver.inst_scale_z > 0 && c1 > 0.0f && c2 > 0.0f && c3 > 0.0f) {
        // 3276 is the normal size, so a kart at rest gets its column lengths unchanged.
        t.scale = glm::vec3(std::max(c1 * static_cast<float>(driver.inst_scale_x) / 3276.0f, 0.001f),
                            std::max(c2 * static_cast<float>(driver.inst_scale_y) / 3276.0f, 0.001f),
                            std::max(c3 * static_cast<float>(driver.inst_scale_z) / 3276.0f, 0.001f));
    }
    return t;
}

bool kart_hidden(const vehicle::Driver& driver) {
    if (driver.phys_state == vehicle::PhysState::PlantEaten) return true;
    return driver.bot && (driver.bot->flags & 0x2u) != 0 && driver.bot->damage_state == 5;
}

KartMotion KartMotion::from_kart(const race::KartSim& kart) {
    const vehicle::Driver& d = kart.driver;
    KartMotion m;
    m.curr = kart_pose(d);
    // Equal ends keep the pose still at every fraction until a further step is stored.
    m.prev = m.curr;
    vehicle::ground_shadow(m.shadow, d, kart.collision.gte);
    m.prev_shadow = m.shadow;
    m.scale = {d.inst_scale_x, d.inst_scale_y, d.inst_scale_z};
    m.anim = d.anim_index;
    m.prev_anim = d.anim_index;
    m.frame = d.anim_frame;
    m.prev_frame = d.anim_frame;
    m.wheel_rotation = d.wheel_rotation;
    m.hazard_timer = d.hazard_timer;
    m.hidden = kart_hidden(d);
    m.burning = d.burn_timer != 0;
    return m;
}

engine::Transform KartMotion::display_pose(float f) const {
    const float g = 1.0f - f;
    // Each offset is applied to its own step before the blend: rotations multiply from the left,
    // translations add, scales multiply. Without offsets, x going from 10 to 14 at f = 0.25 shows
    // 7.5 + 3.5 = 11.
    const glm::quat a = product(prev_offset.rotation, prev.rotation);
    const glm::quat c = product(offset.rotation, curr.rotation);
    engine::Transform t;
    t.rotation = slerp_short(a, c, f);
    t.translation = g * (prev.translation + prev_offset.translation) + f * (curr.translation + offset.translation);
    t.scale = g * (prev.scale * prev_offset.scale) + f * (curr.scale * offset.scale);
    return t;
}

}  // namespace client::kart
