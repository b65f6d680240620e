/*
 * Builds a kart's starting state and turns three small enums into text. Driver::make looks up the
 * racer's class, and class_stats reads that class's column of CLASS_TABLE from top to bottom to
 * fill a Stats record, field by field. That only works while the table's rows and the Stats field
 * list stay in the same order. known_debug_values runs the same fill for each class once and keeps
 * the results. Out-of-range classes, racers and enum values end in util::panic.
 */
#include "vehicle/driver.hpp"

#include <type_traits>

#include "util/int.hpp"
#include "util/panic.hpp"

namespace vehicle {

// Overloaded on the enum type, so a caller gets the right name table from the argument alone.
std::string_view debug_name(PhysState s) {
    switch (s) {
        case PhysState::Driving: return "Driving";
        case PhysState::SlamWall: return "SlamWall";
        case PhysState::FreezeVShift: return "FreezeVShift";
        case PhysState::PowerSlide: return "PowerSlide";
        case PhysState::SpinFirst: return "SpinFirst";
        case PhysState::SpinLast: return "SpinLast";
        case PhysState::SpinStop: return "SpinStop";
        case PhysState::MaskGrab: return "MaskGrab";
        case PhysState::PlantEaten: return "PlantEaten";
        case PhysState::RevEngine: return "RevEngine";
        case PhysState::Tumble: return "Tumble";
    }
    // The switch has no default, so a compiler can warn when a new state lacks a name. Only a byte
    // that matches no enumerator, for example one cast from bad data, gets here.
    util::panic("invalid physics state");
}

std::string_view debug_name(DriftEnd e) {
    switch (e) {
        case DriftEnd::SwitchWayLimit: return "SwitchWayLimit";
        case DriftEnd::TooSlow: return "TooSlow";
        case DriftEnd::WallScrape: return "WallScrape";
        case DriftEnd::Brake: return "Brake";
        case DriftEnd::ButtonReleased: return "ButtonReleased";
    }
    util::panic("invalid drift end");
}

// KartAnim::visit_debug passes this string on alone, or together with the table number for Jump.
// The names end up in the debug text that peers hash, so respelling one makes builds disagree
// about identical karts.
std::string_view KartAnim::kind_name(Kind k) {
    switch (k) {
        case Kind::None: return "None";
        case Kind::WheelieStart: return "WheelieStart";
        case Kind::WheelieHold: return "WheelieHold";
        case Kind::WheelieRecover: return "WheelieRecover";
        case Kind::CrashFall: return "CrashFall";
        case Kind::SquishRecover: return "SquishRecover";
        case Kind::Blasted: return "Blasted";
        case Kind::Jump: return "Jump";
    }
    util::panic("invalid kart animation");
}

// clang-format off
const std::array<std::array<std::int32_t, CLASS_COUNT>, STATS_FIELD_COUNT> CLASS_TABLE = {{
    {900, 900, 900, 900},            // gravity
    {4596, 4596, 4596, 4596},        // jump_force
    {350, 350, 350, 350},            // pedal_friction_perpendicular
    {120, 120, 120, 120},            // pedal_friction_forward
    {425, 425, 425, 425},            // no_pedal_friction_perpendicular
    {120, 120, 120, 120},            // no_pedal_friction_forward
    {260, 260, 260, 260},            // brake_friction
    {120, 120, 120, 120},            // drift_curve
    {120, 120, 120, 120},            // drift_friction
    {480, 544, 448, 512},            // accel_class_stat
    {1152, 1152, 1152, 1152},        // accel_reserves
    {13140, 13520, 13900, 12950},    // speed_class_stat
    {14640, 15020, 15400, 14450},    // accel_speed_class_stat
    {2048, 2048, 2048, 2048},        // single_turbo_speed
    {4096, 4096, 4096, 4096},        // sacred_fire_speed
    {5120, 5120, 5120, 5120},        // backward_speed
    {3900, 3900, 3900, 3900},        // mask_speed
    {4096, 4096, 4096, 4096},        // damaged_speed
    {28, 26, 24, 30},                // turn_rate
    {48, 48, 48, 48},                // backward_turn_rate
    {4080, 9080, 5666, 7252},        // turn_decrease_rate
    {5000, 4500, 4000, 5500},        // turn_input_delay
    {1000, 750, 500, 1250},          // pre_turbo
    {20480, 20480, 20480, 20480},    // terminal_velocity
    {256, 256, 256, 256},            // terrain_friction_boost
    {64, 64, 64, 64},                // steer_accel_stage4_first_frame
    {4, 4, 4, 4},                    // steer_accel_stage2_first_frame
    {8, 8, 8, 8},                    // steer_accel_stage2_frame_length
    {3072, 3072, 3072, 3072},        // steer_accel_stage1_max_steer
    {0, 0, 0, 0},                    // steer_accel_stage1_min_steer
    {128, 128, 128, 128},            // steer_accel_turn_vel_scale
    {0, 0, 0, 0},                    // steer_accel_turn_vel_limit
    {350, 350, 350, 350},            // model_rot_vel_max
    {450, 450, 450, 450},            // model_rot_vel_min
    {30, 30, 30, 30},                // model_turn_counter_steer_strength
    {20, 20, 20, 20},                // model_turn_return_strength
    {60, 60, 60, 60},                // model_turn_negative_return_strength
    {10, 10, 10, 10},                // model_turn_velocity_lerp
    {32, 32, 32, 32},                // turn_resist_min
    {224, 224, 224, 224},            // turn_resist_max
    {-10, -10, -10, -10},            // steer_vel_drift_switch_way
    {22, 22, 22, 22},                // steer_vel_drift_standard
    {14, 10, 5, 18},                 // drift_turn_base
    {100, 100, 100, 100},            // drift_turn_startup_scale
    {60, 60, 60, 60},                // drift_turn_ramp_frames
    {60, 60, 60, 60},                // drifting_frames_till_spinout
    {3000, 3000, 3000, 3000},        // drift_spin_rate_accel
    {500, 500, 500, 500},            // drift_spin_rate_decel
    {384, 384, 384, 384},            // drifting_camera_spin_rate
    {16, 16, 16, 16},                // drift_camera_lerp_step
    {15, 15, 15, 15},                // drift_release_turn_assist_frames
    {8192, 8192, 8192, 8192},        // meta_phys_33
    {8192, 8192, 8192, 8192},        // meta_phys_34
    {300, 300, 300, 300},            // drift_turn_same_direction_angle
    {-128, -128, -128, -128},        // drift_turn_opposite_direction_angle
    {768, 768, 768, 768},            // drift_turn_angle_scale
    {30, 30, 30, 30},                // turbo_max_room
    {15, 15, 15, 15},                // turbo_low_room_warning
    {60, 60, 60, 60},                // turbo_full_bar_reserve_gain
    {15, 15, 15, 15},                // drift_boost_duration_frames
    {36, 36, 36, 36},                // drift_boost_axis_kick_rate
    {256, 256, 300, 200},            // collision_weight
    {5120, 5120, 5120, 5120},        // slope_forward_speed_bonus
    {2560, 2560, 2560, 2560},        // side_speed_clamp
    {15, 15, 15, 15},                // prototype_key
}};
// clang-format on

Stats class_stats(std::uint8_t klass) {
    // Must come before the fill, because operator[] on the row does no bounds check of its own.
    if (klass >= CLASS_COUNT) util::panic("racer class out of range");
    Stats s;
    std::size_t row = 0;
    // The visitor hands over each field by reference in declared order. The name argument is
    // ignored, so a value is matched to its field by position only.
    Stats::for_each_field(s, [&](const char*, auto& field) {
        using T = std::remove_cvref_t<decltype(field)>;
        // T is the field's own type without reference or const, so the 32-bit cell is narrowed to
        // that width. A new cell has to fit its field: 224 fits the 8-bit turn_resist_max, but 300
        // would be cut to 44.
        field = util::trunc<T>(CLASS_TABLE[row][klass]);
        // Advances once per field. A row added, dropped or moved without the same change in the
        // field list would shift every later stat without any error.
        ++row;
    });
    return s;
}

// The pointer is unnamed and never read; its type alone selects this overload.
std::span<const Stats> known_debug_values(const Stats*) {
    // Built on the first call and kept for the rest of the program, so the returned span never
    // dangles.
    static const std::array<Stats, CLASS_COUNT> classes = [] {
        std::array<Stats, CLASS_COUNT> c{};
        for (std::size_t k = 0; k < CLASS_COUNT; ++k) c[k] = class_stats(static_cast<std::uint8_t>(k));
        return c;
    }();
    return classes;
}

Driver Driver::make(std::uint8_t slot, std::uint8_t racer) {
    // Guards the unchecked RACER_CLASS lookup below. The slot is stored without a check.
    if (racer >= RACER_COUNT) util::panic("racer index out of range");
    Driver d;
    d.driver_id = slot;
    d.character = racer;
    // Racer 3 maps to class 1, for example, and so starts with speed_class_stat 13520 and
    // turn_rate 26.
    d.stats = class_stats(RACER_CLASS[racer]);
    // 4096 is 1.0 in 4.12, so both normals start as unit vectors along positive y.
    d.axis_angle1_normal_vec = {0, 4096, 0};
    d.axis_angle2_normal_vec = {0, 4096, 0};
    d.num_frames_spent_steering = 10000;
    // The same scale on all three axes, so the kart starts undistorted.
    d.inst_scale_x = KART_SCALE;
    d.inst_scale_y = KART_SCALE;
    d.inst_scale_z = KART_SCALE;
    // The "none" markers from here on are nonzero (15, 4 and 10), so they must be set explicitly;
    // a zeroed field would not mean "none".
    d.held_item_id = NO_ITEM;
    d.rain_cloud_effect = NO_CLOUD;
    d.terrain_meta1 = NO_TERRAIN;
    d.terrain_meta2 = NO_TERRAIN;
    d.current_terrain = NO_TERRAIN;
    return d;
}

}  // namespace vehicle
