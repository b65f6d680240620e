/*
 * Turns a kart's position and ground height into a shadow record, leaving the other fields
 * untouched when the kart is out of range.
 */
#include "vehicle/shadow.hpp"

#include "math/fixed.hpp"
#include "util/int.hpp"

namespace vehicle {

void ground_shadow(GroundShadow& s, const Driver& kart, gte::Gte gte) {
    const std::int32_t h = kart.quad_block_height;
    const std::int32_t b = util::shr(util::wsub(kart.pos_curr.y, h), 8);
    if (b < -9 || b > 255) {
        s.visible = 0;
        return;
    }
    s.matrix = math::matrix_from_normal(gte, kart.axis_angle3_normal_vec, kart.rot_curr_y);
    s.x = util::shr(kart.pos_curr.x, 8);
    s.y = util::shr(h, 8) + 3;
    s.z = util::shr(kart.pos_curr.z, 8);
    // With b = 64 the alpha is 192, and b = 255 still leaves 1.
    s.alpha = b > 0 ? 256 - b : 256;
    s.visible = 1;
}

}  // namespace vehicle
