#pragma once
// Whether a point lies inside a hazard contact's volume: the one test karts, retail bots and mines
// all use, many times a frame, so it is inline.
#include <array>
#include <cstdint>

#include "util/int.hpp"
#include "vehicle/tick.hpp"

namespace instance {

namespace detail {

inline std::uint32_t square(std::int32_t v) { return static_cast<std::uint32_t>(v) * static_cast<std::uint32_t>(v); }

// One rotated coordinate of a box test: the point's row product plus the centre's, whose low 12
// bits are cleared first.
inline std::int32_t box_local(const math::Matrix& m, std::size_t j, const std::array<std::int16_t, 3>& p,
                       const std::array<std::int16_t, 3>& n) {
    const std::int64_t t = (std::int64_t{n[0]} * m.m[0][j] + std::int64_t{n[1]} * m.m[1][j] + std::int64_t{n[2]} * m.m[2][j]) &
                           ~std::int64_t{0xFFF};
    const std::int64_t s = std::int64_t{p[0]} * m.m[0][j] + std::int64_t{p[1]} * m.m[1][j] + std::int64_t{p[2]} * m.m[2][j];
    return static_cast<std::int32_t>((s + t) >> 12);
}

}  // namespace detail

// Whether `p` (level units) lies inside the contact's volume. Differences wrap as 32-bit
// integers; a box is turned about the level's y axis only.
inline bool in_trigger(const vehicle::Contact& c, const std::array<std::int32_t, 3>& p) {
    const std::int32_t dx = util::wsub(p[0], c.pos[0]);
    const std::int32_t dy = util::wsub(p[1], c.pos[1]);
    const std::int32_t dz = util::wsub(p[2], c.pos[2]);
    const std::uint32_t xz = detail::square(dx) + detail::square(dz);
    switch (c.shape.kind) {
        case vehicle::ContactShape::Kind::Sphere: return xz + detail::square(dy) < c.hit_radius;
        case vehicle::ContactShape::Kind::Cylinder: return dy >= -31 && xz < c.hit_radius;
        case vehicle::ContactShape::Kind::Column:
            return xz < c.hit_radius &&
                   util::wmul(dy, dy) < util::wmul(std::int32_t{4}, static_cast<std::int32_t>(c.hit_radius));
        case vehicle::ContactShape::Kind::Hitbox: {
            const vehicle::Hitbox& b = c.shape.box;
            const std::array<std::int16_t, 3> pp{static_cast<std::int16_t>(p[0]), static_cast<std::int16_t>(p[1]),
                                                 static_cast<std::int16_t>(p[2])};
            const std::array<std::int16_t, 3> nn{static_cast<std::int16_t>(util::wneg(c.pos[0])),
                                                 static_cast<std::int16_t>(util::wneg(c.pos[1])),
                                                 static_cast<std::int16_t>(util::wneg(c.pos[2]))};
            const std::int32_t lx = detail::box_local(b.matrix, 0, pp, nn);
            const std::int32_t lz = detail::box_local(b.matrix, 2, pp, nn);
            return b.min[0] < lx && lx < b.max[0] && b.min[2] < lz && lz < b.max[2] && b.min[1] <= dy && dy < b.max[1];
        }
    }
    return false;
}

}  // namespace instance
