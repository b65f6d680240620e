/*
 * Places the four wheels of a kart and turns each into a camera-facing quad. wheel_quads derives
 * track, height and wheelbase in fixed-point integers from the scale, builds an axle vector per
 * wheel from steering and wobble, then switches to floats for the world position and the view. The
 * angle between axle and view selects the picture through picture_for, and their cross products
 * span the quad.
 */
#include "render/wheels.hpp"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "math/fixed.hpp"
#include "util/int.hpp"

namespace render::wheels {
namespace {

// Upper index of each picture's range.
constexpr std::array<std::uint8_t, 17> PICTURE_LAST{0, 12, 24, 36, 48, 59, 70, 80, 89, 98, 105, 112, 117, 121, 124, 126, 128};

// A zero-length vector makes r infinite and an overflowing one makes it 0; both return zero, so no
// NaN reaches the corners.
glm::vec3 normalise_or_zero(glm::vec3 v) {
    const float r = 1.0f / std::sqrt(glm::dot(v, v));
    if (!std::isfinite(r) || !(r > 0.0f)) return glm::vec3(0.0f);
    return v * r;
}

// Casting an out-of-range float to an integer is undefined, so the limits are tested first.
// 2147483647.0f is really 2^31 as a float, hence >= rather than >.
std::int32_t round_saturate(float v) {
    if (std::isnan(v)) return 0;
    const float r = std::round(v);
    if (r >= 2147483647.0f) return 2147483647;
    if (r <= -2147483648.0f) return -2147483647 - 1;
    return static_cast<std::int32_t>(r);
}

std::uint32_t trunc_saturate(float v) {
    if (std::isnan(v) || v <= 0.0f) return 0;
    if (v >= 4294967295.0f) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::uint8_t picture_for(std::uint32_t index) {
    // Takes the first range whose upper end reaches the index: 12 gives 1, 13 gives 2. The last
    // end equals the clamp, so the loop finds a match.
    index = std::min<std::uint32_t>(index, PICTURE_INDEX_MAX);
    for (std::uint8_t p = 0; p < PICTURE_LAST.size(); ++p) {
        if (index <= PICTURE_LAST[p]) return p;
    }
    return 16;
}

float pull_factor(glm::vec3 position, glm::vec3 camera, float half, bool near) {
    const glm::vec3 d = position - camera;
    const float sq = glm::dot(d, d);
    // Returns before the division when the camera sits on the wheel or the distance is NaN.
    if (!(sq > 0.0f) || !near) return 1.0f;
    return std::max(1.0f + (half * -1.5f) / std::sqrt(sq), 0.1f);
}

std::array<WheelQuad, 4> wheel_quads(glm::quat rotation, glm::vec3 translation, const std::optional<WheelMotion>& motion,
                                     glm::vec3 camera, std::int32_t size) {
    // The values a scale of 3276 yields below: 3276 * 144 >> 12 = 115 and 3276 * 64 >> 12 = 51.
    std::int32_t c = 115, h = 51, sz = 3276;
    std::int32_t steer = 0, hazard = 0;
    if (motion) {
        const std::int32_t sx = round_saturate(static_cast<float>(motion->scale[0]) * motion->offset_scale.x);
        const std::int32_t sy = round_saturate(static_cast<float>(motion->scale[1]) * motion->offset_scale.y);
        sz = round_saturate(static_cast<float>(motion->scale[2]) * motion->offset_scale.z);
        c = util::shr(util::wmul(sx, 144), 12);
        h = util::shr(util::wmul(sy, 64), 12);
        steer = motion->steer;
        hazard = motion->hazard;
    }
    const std::int32_t zf = util::shr(util::wmul(sz, 199), 12);
    const std::int32_t zr = util::shr(util::wmul(util::wneg(sz), 96), 12);

    // Steering has 1024 steps per turn and the table angle 4096, so 256 becomes 1024, a quarter
    // turn.
    const auto [sin_a, cos_a] = math::sin_cos(util::wmul(steer, 4) & 0xFFF);
    const bool odd = (hazard & 1) != 0;
    const std::uint32_t s = odd ? 6 : 9;
    // Odd timer values wobble more (shift 6 instead of 9) and use another phase step: 3 gives 192,
    // 4 gives 128. The unsigned cast keeps the shift of a negative timer defined.
    const std::int32_t b = static_cast<std::int32_t>(static_cast<std::uint32_t>(hazard) << (odd ? 6 : 5)) & 0xFF0;
    constexpr std::array<std::int32_t, 4> PHASE{0, 2048, 1024, 3072};

    std::array<WheelQuad, 4> out{};
    const glm::vec3 kart_x = rotation * glm::vec3(1.0f, 0.0f, 0.0f);
    const float r = half_size(size);
    for (std::size_t w = 0; w < 4; ++w) {
        const auto [ws, wc] = math::sin_cos(b + PHASE[w]);
        const std::int32_t wy = util::shr(std::int32_t{wc}, s);
        const std::int32_t wz = util::shr(std::int32_t{ws}, s);
        const bool right = w == 0 || w == 2;
        const std::int32_t px = right ? c : -c;
        const std::int32_t pz = w < 2 ? zf : zr;
        glm::vec3 q;
        // The 4096 terms outweigh the track, so an unsteered axle points inwards: towards -x on
        // the right, +x on the left.
        switch (w) {
            case 0: q = glm::vec3(c - cos_a, wy, zf + sin_a + wz); break;
            case 1: q = glm::vec3(cos_a - c, wy, zf - sin_a + wz); break;
            case 2: q = glm::vec3(c - 4096, wy, zr + wz); break;
            default: q = glm::vec3(4096 - c, wy, zr + wz); break;
        }
        const glm::vec3 p(static_cast<float>(px) * 0.25f * 0.01f, static_cast<float>(h) * 0.25f * 0.01f,
                          static_cast<float>(pz) * 0.25f * 0.01f);
        WheelQuad& quad = out[w];
        quad.position = rotation * p + translation;
        const glm::vec3 axle = rotation * q;
        const glm::vec3 view = normalise_or_zero(camera - quad.position);
        // Both vectors are perpendicular to the view. With the axle exactly along the view they
        // are zero and the quad shrinks to a point.
        const glm::vec3 a = normalise_or_zero(glm::cross(axle, view));
        const glm::vec3 bb = normalise_or_zero(glm::cross(a, view));
        const float d = glm::dot(axle, view);
        // An axle of length 4096 pointing at the viewer gives 4096 >> 5 = 128, the top index.
        quad.picture = picture_for(std::min<std::uint32_t>(trunc_saturate(std::fabs(d)) >> 5, PICTURE_INDEX_MAX));
        // Corners (a, b) per side; the left wheels mirror the picture and it flips with the sign of d.
        static constexpr std::array<std::array<float, 2>, 4> RIGHT_NEG{{{-1, 1}, {-1, -1}, {1, 1}, {1, -1}}};
        static constexpr std::array<std::array<float, 2>, 4> RIGHT_POS{{{-1, -1}, {-1, 1}, {1, -1}, {1, 1}}};
        static constexpr std::array<std::array<float, 2>, 4> LEFT_NEG{{{1, 1}, {1, -1}, {-1, 1}, {-1, -1}}};
        static constexpr std::array<std::array<float, 2>, 4> LEFT_POS{{{1, -1}, {1, 1}, {-1, -1}, {-1, 1}}};
        const bool negative = d < 0.0f;
        const auto& table = right ? (negative ? RIGHT_NEG : RIGHT_POS) : (negative ? LEFT_NEG : LEFT_POS);
        for (std::size_t k = 0; k < 4; ++k) quad.corners[k] = quad.position + r * (table[k][0] * a + table[k][1] * bb);
        const float side = right ? 1.0f : -1.0f;
        // Near means the camera is on the outer side of this wheel.
        quad.near = glm::dot(camera - quad.position, side * kart_x) > 0.0f;
    }
    return out;
}

}  // namespace render::wheels
