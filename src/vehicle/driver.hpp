#pragma once
// A kart's complete simulation state. The field lists below are the declared order of every record,
// which is also the order of the race's debug text that peers hash: never reorder, rename or
// retype a field without changing every peer.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/record.hpp"
#include "loader/level.hpp"
#include "math/types.hpp"

namespace vehicle {

using I16x2 = std::array<std::int16_t, 2>;
using I16x3 = std::array<std::int16_t, 3>;
using I16x4 = std::array<std::int16_t, 4>;
using I32x3 = std::array<std::int32_t, 3>;
using U16x8 = std::array<std::uint16_t, 8>;

// The physics state machine of the kart.
enum class PhysState : std::uint8_t {
    Driving = 0,
    SlamWall = 1,
    FreezeVShift = 2,
    PowerSlide = 3,
    SpinFirst = 4,
    SpinLast = 5,
    SpinStop = 6,
    MaskGrab = 7,
    PlantEaten = 8,
    RevEngine = 9,
    Tumble = 10,
};
std::string_view debug_name(PhysState s);

// How the last power slide ended.
enum class DriftEnd : std::uint8_t {
    SwitchWayLimit = 0,
    TooSlow = 1,
    WallScrape = 2,
    Brake = 3,
    ButtonReleased = 4,
};
std::string_view debug_name(DriftEnd e);

// The special body animation in progress (`matrix_array`). Its own `None` variant is part of the
// debug text (it is not an optional value); `Jump` carries the jump table number.
struct KartAnim {
    enum class Kind : std::uint8_t {
        None = 0,
        WheelieStart = 1,
        WheelieHold = 2,
        WheelieRecover = 3,
        CrashFall = 4,
        SquishRecover = 5,
        Blasted = 6,
        Jump = 7,
    };
    Kind kind = Kind::None;
    std::uint8_t value = 0;

    static constexpr KartAnim none() { return {}; }
    static constexpr KartAnim of(Kind k) { return {k, 0}; }
    static constexpr KartAnim jump(std::uint8_t table) { return {Kind::Jump, table}; }
    bool operator==(const KartAnim&) const = default;

    static constexpr bool debug_variant = true;
    static std::string_view kind_name(Kind k);
    template <class F>
    void visit_debug(F&& f) const {
        if (kind == Kind::Jump) f(kind_name(kind), value);
        else f(kind_name(kind));
    }
};

#define VEHICLE_TURBO_FIELDS(X)                                                                  \
    X(std::int16_t, fire_anim_index) X(std::int16_t, fire_size) X(std::int8_t, fire_disappear_countdown) \
    X(std::int16_t, fire_visibility_cooldown) X(std::uint16_t, alpha_scale) X(bool, hidden)          \
    X(std::int16_t, fire_audio_distort)
BRUMAK_RECORD(Turbo, VEHICLE_TURBO_FIELDS)

// One skid mark: its two edge points.
using MarkEdge = std::array<I16x3, 2>;
#define VEHICLE_MARK_FIELDS(X) X(MarkEdge, edge) X(std::uint8_t, flags)
BRUMAK_RECORD(Mark, VEHICLE_MARK_FIELDS)
// A ring of 8 frames of 4 marks each.
using Skidmarks = std::array<std::array<Mark, 4>, 8>;

#define VEHICLE_SHIELD_FIELDS(X)                                                                  \
    X(bool, blue) X(std::int16_t, duration) X(bool, holding) X(bool, pop_on_damage) X(bool, crash_attack) \
    X(bool, shoot) X(std::int32_t, grow_frame) X(std::optional<std::int32_t>, pop_frame)             \
    X(std::int16_t, highlight_rot_y) X(std::int16_t, highlight_timer) X(bool, highlight_hidden)       \
    X(std::uint16_t, alpha_scale) X(I16x2, scale) X(I16x2, highlight_scale)
BRUMAK_RECORD(Shield, VEHICLE_SHIELD_FIELDS)

#define VEHICLE_CLOUD_FIELDS(X)                                                                   \
    X(std::int16_t, time_ms) X(std::uint8_t, effect) X(I32x3, pos) X(I16x3, scale) X(std::uint32_t, born) \
    X(std::uint32_t, age) X(std::int16_t, rain_frames)
BRUMAK_RECORD(Cloud, VEHICLE_CLOUD_FIELDS)

#define VEHICLE_PLACED_FIELDS(X) X(I16x3, offset) X(std::optional<std::int16_t>, rot_y) X(std::int16_t, scale)
BRUMAK_RECORD(Placed, VEHICLE_PLACED_FIELDS)

#define VEHICLE_MASK_SHOWN_FIELDS(X)                                                              \
    X(Placed, head) X(Placed, beam) X(bool, world_space) X(std::uint16_t, beam_alpha) X(std::uint16_t, beam_frame)
BRUMAK_RECORD(MaskShown, VEHICLE_MASK_SHOWN_FIELDS)

#define VEHICLE_MASK_HEAD_FIELDS(X)                                                               \
    X(std::int16_t, duration) X(I16x3, pos) X(bool, fading) X(std::int16_t, rot_y) X(bool, world_space) \
    X(std::int16_t, scale) X(bool, good_guy) X(std::uint16_t, beam_frame) X(std::optional<MaskShown>, shown)
BRUMAK_RECORD(MaskHead, VEHICLE_MASK_HEAD_FIELDS)

#define VEHICLE_MASK_GRAB_FIELDS(X)                                                               \
    X(bool, whistle) X(bool, lifting_player) X(bool, still_falling) X(math::SVec3, angle_axis_normal_vec)
BRUMAK_RECORD(MaskGrab, VEHICLE_MASK_GRAB_FIELDS)

#define VEHICLE_REV_ENGINE_FIELDS(X)                                                              \
    X(std::int32_t, boost_meter) X(std::int32_t, fire_level) X(std::int16_t, over_rev_timer_ms)      \
    X(std::int16_t, release_cooldown_timer_ms) X(std::int16_t, empty_cooldown_timer_ms)              \
    X(std::uint8_t, charge_state) X(std::uint8_t, lockout_flags) X(bool, bool_mask_grab)
BRUMAK_RECORD(RevEngine, VEHICLE_REV_ENGINE_FIELDS)

// The plant that holds an eaten kart.
#define VEHICLE_PLANT_EATER_FIELDS(X) X(I32x3, pos) X(math::Matrix, matrix) X(bool, side)
BRUMAK_RECORD(PlantEater, VEHICLE_PLANT_EATER_FIELDS)

// A retail bot's reduced motion state.
#define VEHICLE_PHYSICS_FIELDS(X)                                                                 \
    X(std::int16_t, rot_xz) X(std::int16_t, drift_target) X(std::int16_t, mul_drift)                  \
    X(std::int16_t, simp_turn_state) X(std::int16_t, turbo_meter) X(std::int16_t, fire_level)         \
    X(std::int32_t, squish_cooldown) X(std::int32_t, speed_y) X(std::int32_t, speed_linear)           \
    X(math::Vec3, accel) X(math::Vec3, velocity)
BRUMAK_RECORD(Physics, VEHICLE_PHYSICS_FIELDS)

#define VEHICLE_BOT_DATA_FIELDS(X)                                                                \
    X(std::uint64_t, path) X(std::uint64_t, nav_frame) X(std::int32_t, nav_progress_remainder)       \
    X(std::uint32_t, flags) X(std::int32_t, accel) X(std::int16_t, damage_state) X(Physics, phys)     \
    X(math::Vec3, position_backup) X(I16x3, rot) X(std::int32_t, progress_cooldown)                   \
    X(std::int16_t, rot_y_608) X(std::uint8_t, checkpoint_index) X(loader::level::NavFrame, estimate)        \
    X(std::int16_t, weapon_cooldown) X(std::uint8_t, blast_bounce_count) X(bool, revving)
BRUMAK_RECORD(BotData, VEHICLE_BOT_DATA_FIELDS)

// The per-kart physics constants, filled from the racer's class.
#define VEHICLE_STATS_FIELDS(X)                                                                   \
    X(std::int16_t, gravity) X(std::int16_t, jump_force) X(std::int16_t, pedal_friction_perpendicular) \
    X(std::int16_t, pedal_friction_forward) X(std::int16_t, no_pedal_friction_perpendicular)         \
    X(std::int16_t, no_pedal_friction_forward) X(std::int16_t, brake_friction)                       \
    X(std::int16_t, drift_curve) X(std::int16_t, drift_friction) X(std::int16_t, accel_class_stat)   \
    X(std::int16_t, accel_reserves) X(std::int16_t, speed_class_stat)                                \
    X(std::int16_t, accel_speed_class_stat) X(std::int16_t, single_turbo_speed)                      \
    X(std::int16_t, sacred_fire_speed) X(std::int16_t, backward_speed) X(std::int16_t, mask_speed)   \
    X(std::int16_t, damaged_speed) X(std::uint8_t, turn_rate) X(std::uint8_t, backward_turn_rate)    \
    X(std::int16_t, turn_decrease_rate) X(std::int16_t, turn_input_delay) X(std::int16_t, pre_turbo) \
    X(std::int16_t, terminal_velocity) X(std::int16_t, terrain_friction_boost)                       \
    X(std::int8_t, steer_accel_stage4_first_frame) X(std::int8_t, steer_accel_stage2_first_frame)    \
    X(std::int8_t, steer_accel_stage2_frame_length) X(std::int16_t, steer_accel_stage1_max_steer)    \
    X(std::int16_t, steer_accel_stage1_min_steer) X(std::int16_t, steer_accel_turn_vel_scale)        \
    X(std::int16_t, steer_accel_turn_vel_limit) X(std::int16_t, model_rot_vel_max)                   \
    X(std::int16_t, model_rot_vel_min) X(std::uint8_t, model_turn_counter_steer_strength)            \
    X(std::uint8_t, model_turn_return_strength) X(std::uint8_t, model_turn_negative_return_strength) \
    X(std::uint8_t, model_turn_velocity_lerp) X(std::uint8_t, turn_resist_min)                       \
    X(std::uint8_t, turn_resist_max) X(std::int8_t, steer_vel_drift_switch_way)                      \
    X(std::int8_t, steer_vel_drift_standard) X(std::int8_t, drift_turn_base)                         \
    X(std::int8_t, drift_turn_startup_scale) X(std::uint8_t, drift_turn_ramp_frames)                 \
    X(std::uint8_t, drifting_frames_till_spinout) X(std::int16_t, drift_spin_rate_accel)             \
    X(std::int16_t, drift_spin_rate_decel) X(std::int16_t, drifting_camera_spin_rate)                \
    X(std::uint8_t, drift_camera_lerp_step) X(std::uint8_t, drift_release_turn_assist_frames)        \
    X(std::int16_t, meta_phys_33) X(std::int16_t, meta_phys_34)                                      \
    X(std::int16_t, drift_turn_same_direction_angle) X(std::int16_t, drift_turn_opposite_direction_angle) \
    X(std::int16_t, drift_turn_angle_scale) X(std::uint8_t, turbo_max_room)                          \
    X(std::uint8_t, turbo_low_room_warning) X(std::uint8_t, turbo_full_bar_reserve_gain)             \
    X(std::uint8_t, drift_boost_duration_frames) X(std::uint8_t, drift_boost_axis_kick_rate)         \
    X(std::int16_t, collision_weight) X(std::int16_t, slope_forward_speed_bonus)                     \
    X(std::int16_t, side_speed_clamp) X(std::int32_t, prototype_key)
BRUMAK_RECORD(Stats, VEHICLE_STATS_FIELDS)

inline constexpr std::size_t STATS_FIELD_COUNT = 65;
inline constexpr std::size_t CLASS_COUNT = 4;
inline constexpr std::size_t RACER_COUNT = 16;

// The class of each racer index.
inline constexpr std::array<std::uint8_t, RACER_COUNT> RACER_CLASS = {0, 0, 2, 1, 1, 2, 3, 3,
                                                                     1, 2, 3, 0, 2, 3, 0, 0};
// One row per `Stats` field in declared order, one cell per class; a field narrower than 32 bits
// takes the low bits of its cell.
extern const std::array<std::array<std::int32_t, CLASS_COUNT>, STATS_FIELD_COUNT> CLASS_TABLE;

// The stats of one class (0-3).
Stats class_stats(std::uint8_t klass);
// The four classes' stats: the values a kart's stats hold unless catch-up bends them (the state
// hash folds their text in one step).
std::span<const Stats> known_debug_values(const Stats*);

// Bits of `actions_flag_set`, one name per bit.
inline constexpr std::uint32_t ACTION_ON_GROUND = 0x00000001;
inline constexpr std::uint32_t ACTION_LANDED = 0x00000002;  // touched down this frame
inline constexpr std::uint32_t ACTION_JUMP_REQUESTED = 0x00000004;
// No target speed: the brake with the throttle axis idle, a refused reverse, a spin, a grab or a
// plant; brake friction applies and BOOST_NOT_BRAKING boosts are refused.
inline constexpr std::uint32_t ACTION_NO_TARGET = 0x00000008;
// The steering side: set when the steering turns positive, cleared when it turns negative.
inline constexpr std::uint32_t ACTION_STEER_SIDE = 0x00000010;
inline constexpr std::uint32_t ACTION_BRAKING = 0x00000020;     // the brake button is held
inline constexpr std::uint32_t ACTION_HIGH_JUMP = 0x00000040;   // in the air during a high jump
// A jolt (a hard hit on a surface, a landing, a take-off, one of the first drift boosts): no
// boost wheelie until the next boost starts.
inline constexpr std::uint32_t ACTION_NO_WHEELIE = 0x00000080;
inline constexpr std::uint32_t ACTION_WRONG_WAY = 0x00000100;
inline constexpr std::uint32_t ACTION_ITEM_BOOST = 0x00000200;
inline constexpr std::uint32_t ACTION_TOOK_OFF = 0x00000400;  // a jump took off this frame
inline constexpr std::uint32_t ACTION_BACK_SKID = 0x00000800;   // the back wheels slide
inline constexpr std::uint32_t ACTION_FRONT_SKID = 0x00001000;  // the front wheels slide
inline constexpr std::uint32_t ACTION_WALL = 0x00002000;
inline constexpr std::uint32_t ACTION_SPINNING = 0x00004000;  // spun or tumbling: no terrain side push
inline constexpr std::uint32_t ACTION_ITEM_USED = 0x00008000;
inline constexpr std::uint32_t ACTION_ECHO = 0x00010000;
inline constexpr std::uint32_t ACTION_REVERSING = 0x00020000;
inline constexpr std::uint32_t ACTION_IN_HOP = 0x00080000;  // in the air after a hop
inline constexpr std::uint32_t ACTION_RETAIL_BOT = 0x00100000;
inline constexpr std::uint32_t ACTION_TURBO = 0x00200000;
// A boost drives the kart though neither the gas button nor the throttle axis asks for speed.
inline constexpr std::uint32_t ACTION_DRIVEN_BY_BOOST = 0x00400000;
inline constexpr std::uint32_t ACTION_MASK = 0x00800000;
inline constexpr std::uint32_t ACTION_BEHIND_LINE = 0x01000000;
inline constexpr std::uint32_t ACTION_FINISHED = 0x02000000;
inline constexpr std::uint32_t ACTION_AT_BRANCH = 0x08000000;
inline constexpr std::uint32_t ACTION_BUMPED = 0x10000000;
// A reverse on the throttle axis was refused while steering to this side.
inline constexpr std::uint32_t ACTION_REVERSE_REFUSED_NEG = 0x20000000;
inline constexpr std::uint32_t ACTION_REVERSE_REFUSED_POS = 0x40000000;

inline constexpr std::uint32_t ACTION_ALL_SKID = ACTION_BACK_SKID | ACTION_FRONT_SKID;
// The bits that outlive the start of the next physics step; the others last one frame.
inline constexpr std::uint32_t ACTION_KEPT_EACH_FRAME = 0x7F1F83D5;

// Values of `kart_state`.
inline constexpr std::uint8_t KART_NORMAL = 0;
inline constexpr std::uint8_t KART_SLAMMED = 1;   // crashed into a wall
inline constexpr std::uint8_t KART_SLIDING = 2;   // power sliding
inline constexpr std::uint8_t KART_SPINNING = 3;
inline constexpr std::uint8_t KART_REVVING = 4;   // revving in place: at the start, or dropped by the mask
inline constexpr std::uint8_t KART_EATEN = 5;     // held by a plant or carried by the mask
inline constexpr std::uint8_t KART_TUMBLING = 6;
inline constexpr std::uint8_t KART_FROZEN = 9;    // held by the forward/backward rocking lock
inline constexpr std::uint8_t KART_STATE_10 = 10;  // entered by no step; a boost flame still ends in it

inline constexpr std::uint8_t NO_ITEM = 15;
inline constexpr std::uint8_t NO_CLOUD = 4;
inline constexpr std::uint8_t NO_TERRAIN = 10;
inline constexpr std::int16_t KART_SCALE = 3276;  // 0.8 in 4.12

// The quad block references are indices into the level's quad block list.
#define VEHICLE_DRIVER_FIELDS(X)                                                                  \
    X(std::uint8_t, driver_id) X(std::uint8_t, character) X(PhysState, phys_state)                   \
    X(std::uint8_t, kart_state) X(std::int8_t, simp_turn_state)                                      \
    X(math::Vec3, pos_curr) X(math::Vec3, velocity) X(math::Vec3, origin_to_center)                  \
    X(std::uint16_t, collision_flags) X(std::uint32_t, step_flag_set) X(std::uint32_t, actions_flag_set) \
    X(std::uint32_t, actions_flag_set_prev_frame)                                                    \
    X(std::optional<std::uint32_t>, curr_block_touching) X(std::optional<std::uint32_t>, under_driver) \
    X(std::optional<std::uint32_t>, last_valid)                                                      \
    X(math::SVec3, normal_vec_up) X(math::SVec3, axis_angle1_normal_vec) X(math::SVec3, sps_hit_pos) \
    X(math::SVec3, sps_normal_vec) X(math::SVec3, pos_wall_coll)                                     \
    X(std::int16_t, v_shift_count) X(std::int16_t, speed) X(std::int16_t, speed_approx)              \
    X(std::int16_t, base_speed) X(std::int16_t, fire_speed) X(std::int16_t, fire_speed_cap)          \
    X(std::int16_t, jump_height_curr) X(std::int32_t, x_speed) X(std::int32_t, y_speed)              \
    X(std::int32_t, z_speed) X(std::int16_t, speedometer_needle_value) X(std::int16_t, reserves)     \
    X(std::optional<Turbo>, turbo) X(std::int16_t, turbo_outside_timer)                              \
    X(Skidmarks, skidmarks) X(std::uint32_t, skidmark_enable_flags) X(std::uint8_t, skidmark_frame_index) \
    X(std::int16_t, turbo_meter_room_left) X(std::int16_t, wall_rub_timer)                           \
    X(std::int16_t, wall_rub_speed_limit) X(std::int16_t, engine_vol) X(std::int16_t, angle)         \
    X(std::int16_t, rot_curr_w) X(std::int16_t, turn_angle_curr) X(std::int16_t, turn_angle_lerp_vel) \
    X(std::int16_t, turn_wobble_angle) X(std::int16_t, turn_wobble_velocity)                         \
    X(std::int16_t, turn_wobble_timer) X(std::int16_t, amp_turn_state)                               \
    X(std::int16_t, num_frames_spent_steering) X(std::int16_t, rotation_spin_rate)                   \
    X(std::int16_t, veh_fire_audio_cooldown) X(std::int8_t, screen_offset_y)                         \
    X(std::int16_t, distance_from_ground) X(std::int16_t, reserved_0x40e)                            \
    X(std::int16_t, jump_squish_stretch) X(std::int16_t, jump_squish_stretch2)                       \
    X(std::uint8_t, anim_index) X(std::int16_t, anim_frame) X(std::int16_t, inst_scale_x)            \
    X(std::int16_t, inst_scale_y) X(std::int16_t, inst_scale_z) X(KartAnim, matrix_array)            \
    X(std::uint8_t, matrix_index) X(Stats, stats)                                                    \
    X(std::int8_t, num_pomrus) X(std::int32_t, pickup_pomru_collected)                               \
    X(std::int16_t, pickup_pomru_cooldown) X(std::int8_t, accel_const) X(std::int8_t, turn_const)    \
    X(std::int8_t, turbo_const) X(std::int16_t, clock_receive) X(std::uint8_t, clock_send)           \
    X(std::uint8_t, clock_flash) X(std::uint8_t, num_times_clock_weapon_used)                        \
    X(std::uint8_t, held_item_id) X(std::uint8_t, num_held_items) X(std::int16_t, item_roll_timer)   \
    X(std::int16_t, no_item_timer) X(std::uint8_t, num_times_hit_weapon_box) X(bool, bomb_thrown)    \
    X(std::optional<std::int16_t>, tnt_scale_y) X(bool, detonate_bomb)                               \
    X(std::int16_t, hazard_timer) X(std::uint8_t, rain_cloud_effect) X(std::int16_t, burn_timer)     \
    X(std::int16_t, squish_timer) X(std::int16_t, super_engine_timer)                                \
    X(std::int16_t, accel_tap_window_timer) X(std::int16_t, accel_tap_count)                         \
    X(std::int16_t, v_shift_start_guard_timer) X(std::int16_t, v_shift_window_timer)                 \
    X(std::int16_t, driver_rank) X(std::int16_t, damage_color_timer)                                 \
    X(std::int16_t, jump_ten_buffer) X(std::int16_t, jump_cooldown_ms)                               \
    X(std::int16_t, jump_coyote_timer_ms) X(std::int16_t, jump_forced_ms)                            \
    X(std::int16_t, jump_initial_vel_y) X(std::int16_t, jump_high_jump_timer_ms)                     \
    X(std::int16_t, jump_landing_boost) X(std::int16_t, jump_meter) X(std::int16_t, jump_meter_timer) \
    X(std::int16_t, number_of_jumps) X(std::uint8_t, forced_jump_type)                               \
    X(std::uint8_t, pending_damage_type) X(std::uint8_t, pending_damage_reason)                      \
    X(std::optional<std::uint8_t>, pending_damage_attacker) X(std::int32_t, invincible_timer)        \
    X(bool, collision_disabled) X(I32x3, inst_pos) X(bool, split_line) X(std::int16_t, wake_scale)   \
    X(std::uint8_t, wake_particles) X(std::uint8_t, mud_particles)                                   \
    X(std::int16_t, button_used_to_start_drift) X(std::int16_t, rot_curr_x)                          \
    X(std::int16_t, rot_curr_y) X(std::int16_t, rot_curr_z) X(I16x4, rot_prev) X(math::Vec3, pos_prev) \
    X(std::int16_t, jump_height_prev) X(std::int16_t, turn_angle_prev)                               \
    X(std::int16_t, turn_angle_lerp_target) X(math::Matrix, matrix_moving_dir)                       \
    X(math::Matrix, matrix_facing_dir) X(std::uint8_t, terrain_meta1) X(std::uint8_t, terrain_meta2) \
    X(std::uint8_t, current_terrain) X(std::int16_t, terrain_friction_timer)                         \
    X(std::int16_t, terrain_scaled_base_speed) X(math::SVec3, axis_angle2_normal_vec)                \
    X(math::SVec3, axis_angle3_normal_vec) X(math::SVec3, axis_angle4_normal_vec)                   \
    X(std::int8_t, normal_vec_id) X(std::int16_t, axis_rotation_x) X(std::int16_t, axis_rotation_y)  \
    X(std::int16_t, forward_dir) X(math::SVec3, forward_accel_vector)                                \
    X(std::int16_t, forward_accel_impulse) X(math::SVec3, accel) X(std::int16_t, wheel_rotation)     \
    X(std::uint8_t, bool_first_frame_since_rev_engine) X(std::int32_t, quad_block_height)            \
    X(std::uint32_t, distance_to_finish_checkpoint) X(std::uint32_t, distance_to_finish_curr)        \
    X(std::uint32_t, distance_driven_backwards) X(std::uint8_t, lap_index) X(std::int32_t, lap_time) \
    X(std::uint8_t, checkpoint_current_index) X(std::uint8_t, checkpoint_branch_choice_index)        \
    X(std::int16_t, time_until_drift_spinout) X(std::int16_t, previous_frame_mult_drift)             \
    X(std::int16_t, mult_drift) X(std::int16_t, no_input_timer)                                      \
    X(std::uint8_t, failed_boost_exhaust_timer) X(std::int16_t, num_frames_drifting)                 \
    X(std::int16_t, drift_boost_time_ms) X(std::int16_t, drift_total_time_ms)                        \
    X(std::int8_t, num_boosts_attempted) X(std::int8_t, num_boosts_success)                          \
    X(std::optional<DriftEnd>, last_drift_end) X(bool, init_pending) X(bool, pending_spin)           \
    X(bool, pending_tumble) X(bool, pending_eaten) X(std::optional<PlantEater>, plant_eating_me)     \
    X(std::optional<MaskHead>, mask) X(std::optional<Shield>, shield)                                \
    X(std::optional<bool>, shield_shot) X(std::optional<Cloud>, cloud)                               \
    X(std::vector<Cloud>, fading_clouds) X(MaskGrab, grab) X(RevEngine, rev)                         \
    X(U16x8, anim_num_frames) X(std::optional<BotData>, bot)

struct Driver {
    BRUMAK_RECORD_BODY(Driver, VEHICLE_DRIVER_FIELDS)

    // A racer at the start of a race: the class stats of `racer` (below 16) and every other field
    // at its starting value.
    static Driver make(std::uint8_t slot, std::uint8_t racer);
};

inline bool on_ground(const Driver& d) { return (d.actions_flag_set & ACTION_ON_GROUND) != 0; }
inline bool masked(const Driver& d) { return (d.actions_flag_set & ACTION_MASK) != 0; }
// A retail bot's kart, which queues fewer sounds.
inline bool muted(const Driver& d) { return (d.actions_flag_set & ACTION_RETAIL_BOT) != 0; }

// Plays the special animation `anim` from frame `index`; `KartAnim::none()` ends it.
inline void set_special(Driver& d, KartAnim anim, std::uint8_t index = 0) {
    d.matrix_array = anim;
    d.matrix_index = index;
}

inline constexpr std::size_t DRIVER_FIELD_COUNT = 176;

}  // namespace vehicle
