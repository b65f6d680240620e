/*
 * Places a kart at its start: place_on_grid sets the collision options, finds the ground under the
 * start point and resets the driver's motion there. The search options must be set before
 * find_ground runs, and find_ground leaves the normals and last_valid in the driver, which
 * reset_on_ground does not touch.
 */
#include "vehicle/grid.hpp"

#include "coll/search.hpp"
#include "util/int.hpp"
#include "vehicle/pose.hpp"

namespace vehicle {

namespace {
constexpr std::int16_t GROUND_PROBE = 128;  // level units searched below and above a place
}  // namespace

void prepare_collision(coll::Collision& collision) {
    coll::QuadBlockColl& q = collision.sps.quad_block_coll;
    q.quad_flags_wanted = KART_QUAD_FLAGS_WANTED;
    q.quad_flags_ignored = KART_QUAD_FLAGS_IGNORED;
    q.search_flags = KART_SEARCH_FLAGS;
}

math::SVec3 find_ground(Driver& d, coll::Collision& collision, const loader::level::Level& level, math::SVec3 place) {
    const math::SVec3 from{place.x, util::wsub(place.y, GROUND_PROBE), place.z};
    const math::SVec3 to{place.x, util::wadd(place.y, GROUND_PROBE), place.z};
    coll::search_segment(collision, level, from, to, 0);
    const coll::Scratchpad& sps = collision.sps;
    math::SVec3 normal{0, 4096, 0};
    // Without a hit the kart ends up 128 units below the place asked for, and last_valid keeps its
    // old value.
    math::SVec3 ground = from;
    if (sps.did_touch_quadblock != 0) {
        normal = sps.hit.plane.normal;
        d.last_valid = sps.hit.quad;
        ground = sps.quad_block_coll.hit_pos;
    }
    d.axis_angle1_normal_vec = normal;
    d.axis_angle2_normal_vec = normal;
    d.axis_angle3_normal_vec = normal;
    d.axis_angle4_normal_vec = normal;
    return ground;
}

void reset_on_ground(Driver& d, math::SVec3 ground, std::int16_t lift, math::SVec3 rotation) {
    // Positions hold 256 steps per level unit, so ground 10 with lift 2 gives y = 3072. The ground
    // height leaves out the lift, and equal current and previous positions mean no movement.
    d.pos_curr = {ground.x * 256, (ground.y + lift) * 256, ground.z * 256};
    d.pos_prev = d.pos_curr;
    d.quad_block_height = ground.y * 256;

    d.rot_curr_x = rotation.x;
    d.rot_curr_y = rotation.y;
    d.rot_curr_z = rotation.z;
    d.angle = rotation.y;
    d.rot_prev = {rotation.x, rotation.y, rotation.z, 0};

    d.speed = 0;
    d.jump_height_curr = 0;
    d.jump_height_prev = 0;
    d.forward_accel_impulse = 0;
    d.turn_angle_curr = 0;
    d.turn_angle_lerp_vel = 0;
    d.jump_squish_stretch = 0;
    d.jump_landing_boost = 0;
    d.jump_meter_timer = 0;
    d.clock_receive = 0;
    set_special(d, KartAnim::none());
    d.under_driver.reset();

    d.anim_index = 0;
    d.anim_frame = steer_rest_frame(d);
    d.inst_scale_x = KART_SCALE;
    d.inst_scale_y = KART_SCALE;
    d.inst_scale_z = KART_SCALE;
}

void place_on_grid(Driver& d, coll::Collision& collision, const loader::level::Level& level, math::SVec3 start,
                   math::SVec3 rotation) {
    d.actions_flag_set |= ACTION_BEHIND_LINE;
    const loader::level::RestartPoint* first = level.checkpoint_node(0);
    // This has the same scale as the checkpoint distances that off_course compares it with: a w6
    // of 100 becomes 800. A level without node 0 starts at 0.
    d.distance_to_finish_checkpoint = first ? static_cast<std::uint32_t>(first->w6) * 8 : 0;

    prepare_collision(collision);
    reset_on_ground(d, find_ground(d, collision, level, start), 0, rotation);
    d.turn_angle_prev = 0;
    d.rot_curr_w = 0;
    d.actions_flag_set &= ~(ACTION_IN_HOP | ACTION_HIGH_JUMP);

    // The pose is taken after the reset, so it is computed from the new position, rotation and
    // animation fields.
    d.inst_pos = anim_pose(d).pos;
    d.init_pending = true;
}

}  // namespace vehicle
