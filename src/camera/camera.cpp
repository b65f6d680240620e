/*
 * Places a chase camera behind a kart once per frame and aims it. chase_update turns a smoothed
 * speed and a boost pull-back into a distance, rotates that into the kart's frame, probes the
 * ground below the resulting point to settle the height, and takes the angles from the line
 * between camera and look point. The smoothed values live in CameraState and feed the next frame,
 * so the order of reads and writes matters. Ground probe and rotations work on the collision
 * record held in that same state.
 */
#include "camera/camera.hpp"

#include <algorithm>

#include "coll/search.hpp"
#include "math/fixed.hpp"
#include "util/int.hpp"

namespace camera {

namespace {

using math::SVec3;
using math::Vec3;
using util::shr;
using util::trunc;
using util::wadd;
using util::wmul;
using util::wsub;

std::int16_t i16(std::int32_t v) { return trunc<std::int16_t>(v); }

// A sum of 12-bit angles, reduced to one turn.
std::int16_t turn(std::int32_t v) { return static_cast<std::int16_t>(v & 0xFFF); }

// Squared horizontal length in 32 bits, wrapping as the hardware's did, read back unsigned.
std::uint32_t square_xz(std::int32_t dx, std::int32_t dz) {
    return static_cast<std::uint32_t>(wadd(wmul(dx, dx), wmul(dz, dz)));
}

// The differences run from target to camera. A level view gives 2048; a camera as far above its
// target as it is away gives 2048 - 512 = 1536.
std::int16_t pitch_to(std::int32_t dy, std::int32_t dx, std::int32_t dz) {
    const auto dist = static_cast<std::int32_t>(math::isqrt(square_xz(dx, dz)));
    return i16(2048 - math::ratan2(dy, dist));
}

// Terrains whose surface the camera treats as height 0: water, sideslip, riverasphalt.
bool flat_terrain(std::uint8_t terrain) { return terrain == 4 || terrain == 13 || terrain == 14; }

constexpr std::uint16_t GROUND_IGNORED = 0x4100;

// The offset is the plant's matrix applied to (s, 0, 750), with 12 fraction bits shifted out; only
// its x and z are used, as the height is a fixed 192 above the plant. Setting plant_view keeps
// chase_update from placing the view again on later frames.
void place_plant_view(CameraState& cam, const vehicle::PlantEater& plant) {
    const std::int32_t s = plant.side ? -250 : 250;
    const auto& m = plant.matrix.m;
    const std::int32_t ox = shr(wadd(wmul<std::int32_t>(m[0][0], s), wmul<std::int32_t>(m[0][2], 750)), 12);
    const std::int32_t oz = shr(wadd(wmul<std::int32_t>(m[2][0], s), wmul<std::int32_t>(m[2][2], 750)), 12);
    cam.pos = {i16(wadd(plant.pos[0], ox)), i16(wadd(plant.pos[1], 192)), i16(wadd(plant.pos[2], oz))};
    cam.plant_view = 1;
    cam.yaw = i16(math::ratan2(ox, oz));
    cam.pitch = pitch_to(192, ox, oz);
    cam.roll = 0;
}

// Probes for ground straight below P; true when a usable quad block was touched, with its height.
std::optional<std::int32_t> probe_ground(CameraState& cam, const loader::level::Level& level, Vec3 p) {
    coll::Scratchpad& sps = cam.collision.sps;
    const std::int16_t x = i16(p.x), z = i16(p.z);
    // The probe runs from 256 above the point to 2048 below it: for y 1000, from 1256 down to
    // -1048. Narrowing to 16 bits can wrap one end past the other, hence the min and max for the
    // box.
    const std::int16_t low = i16(wsub(p.y, 2048)), high = i16(wadd(p.y, 256));
    sps.input1.pos = {x, low, z};
    sps.quad_block_coll.pos = {x, high, z};
    sps.quad_block_coll.hit_pos = {x, low, z};
    sps.bbox.min = {x, std::min(low, high), z};
    sps.bbox.max = {x, std::max(low, high), z};
    sps.quad_block_coll.quad_flags_wanted = 0x800;
    sps.quad_block_coll.quad_flags_ignored = 0;
    sps.quad_block_coll.search_flags = 0;
    sps.num_triangles_tested = 0;
    sps.did_touch_quadblock = 0;
    // The quad block touched last is tried first, and the box search runs only if it misses. The
    // bound check keeps a remembered index from reaching past this level's list.
    if (cam.last_hit_kind == HIT_QUAD && cam.last_hit_index < level.quad_blocks.size()) {
        coll::test_quad_block(cam.collision, level, cam.last_hit_index, false);
    }
    if (sps.did_touch_quadblock == 0) coll::search_box(cam.collision, level);
    if (sps.did_touch_quadblock == 0 || !sps.hit.quad) return std::nullopt;
    cam.last_hit_kind = HIT_QUAD;
    // Remembered before the flag test, so a block that is then refused is still the first one
    // tried next frame.
    cam.last_hit_index = *sps.hit.quad;
    const loader::level::QuadBlock& quad = level.quad_blocks[*sps.hit.quad];
    if ((quad.flags & GROUND_IGNORED) != 0) return std::nullopt;
    return flat_terrain(quad.terrain) ? 0 : std::int32_t{sps.quad_block_coll.hit_pos.y};
}

}  // namespace

bool level_has_camera_floor(const loader::level::Level&) { return false; }

std::int32_t chase_distance(std::int32_t f) {
    if (f <= 1024) return 179;
    if (f >= 5120) return 224;
    // At 3072 this gives 179 + (2048 * 45 >> 12) = 201; at 5120 the ramp would reach 224, so it
    // meets the upper limit without a jump.
    return 179 + shr(wmul(wsub(f, 1024), 45), 12);
}

void chase_update(CameraState& cam, const vehicle::Driver& kart, const loader::level::Level& level) {
    const Vec3 k{shr(kart.pos_curr.x, 8), shr(kart.pos_curr.y, 8), shr(kart.pos_curr.z, 8)};
    gte::Gte& gte = cam.collision.gte;

    if (kart.phys_state == vehicle::PhysState::PlantEaten) {
        if (kart.plant_eating_me && cam.plant_view == 0 && kart.no_input_timer <= 2879) {
            place_plant_view(cam, *kart.plant_eating_me);
        }
    } else {
        cam.plant_view = 0;
    }

    const std::int32_t speed = util::wabs<std::int32_t>(kart.speed_approx);
    if (cam.flags & FLAG_SNAP) {
        cam.follow_speed = speed;
    } else {
        // Rising, the followed speed closes a sixteenth of the gap per frame: from 0 toward 1600
        // it goes to 100. Falling, the new speed weighs only 1/256, so it drops faster: from 3200
        // toward 1600 it goes to 3006. Once at or below the speed, the rising case takes over
        // again.
        const std::int32_t u = cam.follow_speed > speed ? speed : wmul(speed, 16);
        cam.follow_speed = shr(wadd(wmul(cam.follow_speed, 240), u), 8);
    }

    // The added half turn makes local +z point behind the kart. The roll used here is last
    // frame's, since roll_follow is refreshed further down.
    const std::int32_t heading = wadd<std::int32_t>(wadd<std::int32_t>(kart.angle, kart.rot_curr_w), 2048);
    math::matrix_from_angles(gte, {-100, turn(heading), turn(wmul<std::int32_t>(cam.roll_follow, -2))});

    if ((cam.flags & FLAG_BOOST_KICK) && cam.boost_count < (kart.fire_speed_cap >> 4)) {
        cam.boost_count = kart.fire_speed_cap >> 4;
    }

    const std::int32_t base = chase_distance(cam.follow_speed);
    if (cam.boost_count != 0) {
        cam.boost_count = std::max(cam.boost_count - 32, 0);
        // Pull-back has 8 fraction bits: it grows 8 units a frame up to 96 while the boost count
        // drains, then shrinks 2 units a frame.
        cam.pull_back = std::min(cam.pull_back + 2048, 0x6000);
    } else if (cam.pull_back != 0) {
        cam.pull_back = std::max(cam.pull_back - 512, 0);
    }
    const std::int16_t distance = i16(shr(cam.pull_back, 8) + base);

    // Both products need the matrix just loaded, so they must come before the second
    // matrix_from_angles replaces it.
    const SVec3 back = math::rotate(gte, {0, 0, distance});
    const SVec3 up = math::rotate(gte, {0, 64, 0});
    const std::int32_t lx = wadd<std::int32_t>(k.x, up.x), lz = wadd<std::int32_t>(k.z, up.z);

    const std::int32_t facing = wadd<std::int32_t>(heading, kart.turn_angle_curr);
    math::matrix_from_angles(gte, {-100, turn(facing), 0});
    if (kart.actions_flag_set & vehicle::ACTION_SPINNING) {
        cam.look_ahead = static_cast<std::int16_t>(std::min(cam.look_ahead + 8, 0));
    } else {
        // Negative z lies ahead of the kart. The look point moves out to 32 units in steps of 8,
        // and back to 0 while the kart spins.
        cam.look_ahead = static_cast<std::int16_t>(std::max(cam.look_ahead - 8, -32));
    }
    const SVec3 ahead = math::rotate(gte, {0, 0, cam.look_ahead});

    cam.roll_follow = i16(shr(wadd(wmul<std::int32_t>(cam.roll_follow, 224), wmul<std::int32_t>(kart.rot_curr_z, 32)), 8));

    Vec3 p;
    if (kart.kart_state == vehicle::KART_EATEN) {
        // An eaten kart leaves the camera where it stands, which preserves the view set by
        // place_plant_view.
        p = {cam.pos.x, cam.pos.y, cam.pos.z};
    } else {
        p = {wadd<std::int32_t>(back.x, lx), wadd(wadd<std::int32_t>(back.y, 64), k.y), wadd<std::int32_t>(back.z, lz)};
    }
    if (kart.kart_state == vehicle::KART_EATEN || kart.kart_state == vehicle::KART_REVVING) {
        cam.height_from = 0;
        cam.height_blend = 0;
        cam.height = 0;
    }

    std::int32_t y;
    if (const std::optional<std::int32_t> ground = probe_ground(cam, level, p)) {
        y = std::max(p.y, wadd(*ground, 64));
        if (const std::int32_t n = cam.height_blend; n != 0) {
            // After a gap in the ground, eight frames ease from the held height to the probed one.
            // With y 500 and a held height of 440, n = 8 gives 440, n = 4 gives 470 and n = 1
            // gives 492.
            y = shr(wadd(wmul(8 - n, y), wmul(n, wadd<std::int32_t>(k.y, cam.height_from))), 3);
            cam.height_blend = static_cast<std::int16_t>(n - 1);
        }
        cam.height = i16(wsub(y, k.y));
    } else {
        cam.height_blend = 8;
        // Without ground the height above the kart may rise but not fall, so the camera does not
        // sink into a gap. It is stored relative to the kart and so follows the kart's own drop.
        if (p.y >= wadd<std::int32_t>(k.y, cam.height)) {
            cam.height = i16(wsub(p.y, k.y));
            cam.height_from = cam.height;
            y = p.y;
        } else {
            cam.height_from = cam.height;
            y = wadd<std::int32_t>(k.y, cam.height);
        }
    }

    const Vec3 look{wadd<std::int32_t>(ahead.x, lx), wadd<std::int32_t>(wadd<std::int32_t>(k.y, 112), ahead.y), wadd<std::int32_t>(ahead.z, lz)};
    if (level_has_camera_floor(level)) y = std::max(y, 64);

    if (kart.kart_state == vehicle::KART_EATEN) {
        cam.roll = static_cast<std::int16_t>(cam.roll - (cam.roll >> 3));
        // Pitch climbs 16 a frame and stops at exactly 2048, the level view; yaw stays as it was.
        if (cam.pitch < 2048) cam.pitch = static_cast<std::int16_t>(std::min<std::int16_t>(cam.pitch, 2032) + 16);
    } else {
        const std::int32_t dx = wsub(p.x, look.x), dz = wsub(p.z, look.z);
        cam.yaw = i16(math::ratan2(dx, dz));
        cam.pitch = pitch_to(wsub(y, look.y), dx, dz);
        cam.roll = static_cast<std::int16_t>(cam.roll_follow >> 1);
    }

    const Vec3 steady{p.x, y, p.z};
    const auto damp = [](std::int32_t prev, std::int32_t now, std::int32_t d) {
        // Absorbs jitter of up to 2 units per axis. If steady.x goes from 100 to 101 the offset
        // becomes -1 and the camera stays at 100; if it goes to 110 the offset stops at -2 and the
        // camera moves to 108.
        return std::clamp(wadd(wsub(prev, now), d), -2, 2);
    };
    cam.damp = {damp(cam.prev.x, steady.x, cam.damp.x), damp(cam.prev.y, steady.y, cam.damp.y),
                damp(cam.prev.z, steady.z, cam.damp.z)};
    if (kart.kart_state != vehicle::KART_EATEN) {
        cam.pos = {i16(wadd(steady.x, cam.damp.x)), i16(wadd(steady.y, cam.damp.y)), i16(wadd(steady.z, cam.damp.z))};
    }
    // Stored only after damp has read the previous value; it holds the undamped position.
    cam.prev = steady;
    cam.look_at = look;
    cam.flags &= ~(FLAG_SNAP | FLAG_BOOST_KICK);
}

void look_at_reset(CameraState& cam, math::Vec3 target) {
    // Camera minus target, as in chase_update, so both give the same angles for the same pose. The
    // follow state is left alone.
    const std::int32_t dx = wsub<std::int32_t>(cam.pos.x, target.x), dz = wsub<std::int32_t>(cam.pos.z, target.z);
    cam.yaw = i16(math::ratan2(dx, dz));
    cam.pitch = pitch_to(wsub<std::int32_t>(cam.pos.y, target.y), dx, dz);
    cam.roll = 0;
    cam.look_at = target;
}

}  // namespace camera
