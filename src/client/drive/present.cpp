/*
 * Advances the camera, the rain, the confetti and the shown view by one stepped race frame.
 * present_frame sets the order: camera_stage comes first, because rain_step, the confetti and
 * view_of all read where the camera ended up. Its snap result goes on to the rain, which then
 * drops its previous eye and streaks. The state lives in Drive, largely as previous and current
 * values for blending, and race_setup must run before a race's first frame to renew it.
 */
#include "client/drive/present.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "client/drive/drive.hpp"
#include "math/fixed.hpp"
#include "util/int.hpp"

namespace client::drive {

Weather Weather::from_header(const loader::level::LevelHeader& h) {
    Weather w;
    w.rain_amount = h.h260;
    w.rain_target = h.h264;
    w.rain_step = h.h266;
    w.drift_a = h.h268;
    w.drift_b = h.h272;
    w.drift_step_a = h.h276;
    w.drift_step_b = h.h280;
    w.rain_extra = {h.h292, h.h296, h.h300};
    return w;
}

namespace present {

namespace {

using util::wadd;
using util::wsub;

std::int32_t sar(std::uint32_t v, std::uint32_t n) { return util::shr(static_cast<std::int32_t>(v), n); }

std::array<float, 3> world(const math::SVec3& p) {
    return {static_cast<float>(p.x) * 0.01f, static_cast<float>(p.y) * 0.01f, static_cast<float>(p.z) * 0.01f};
}

// `amount` moves toward `target` by at most `step`; a step of 0 (or below) leaves it.
std::int32_t approach(std::int32_t amount, std::int32_t target, std::int32_t step) {
    if (step <= 0) return amount;
    // The 64-bit difference cannot overflow. From 10 toward 25 by 8 the amount goes to 18, and
    // then, with only 7 left, straight to 25.
    const std::int64_t diff = std::int64_t{target} - amount;
    if (diff <= step && diff >= -step) return target;
    return diff > 0 ? wadd(amount, step) : wsub(amount, step);
}

}  // namespace

// x = -1 and y = 5 pack to 0x0004FFFF. The cleared bit 16 catches a carry out of x: adding 1 gives
// 0x00050000, and the packed mask brings it back to 0x00040000, y untouched.
std::uint32_t packed_position(const camera::CameraState& cam) {
    return (static_cast<std::uint32_t>(static_cast<std::uint16_t>(cam.pos.x))) |
           ((static_cast<std::uint32_t>(static_cast<std::uint16_t>(cam.pos.y)) & 0xFFFEu) << 16);
}

// The state is a queue of eight bytes s0-s7, a's low byte first. Each call appends s0+s2+s5,
// s1+s3+s6 and s2+s4+s7, modulo 256, and drops the three oldest. The starting state gives 0x95,
// 0xB9 and 0x59.
std::array<std::uint8_t, 3> Rng::step() {
    const std::uint32_t c = (b << 24) | (a >> 8);
    const std::uint32_t d = ((b >> 8) << 24) | (c >> 8);
    const std::uint32_t g1 = (c >> 8) + a + (b >> 8);
    const std::uint32_t e = (b >> 8) | (g1 << 24);
    const std::uint32_t g2 = (d >> 8) + c + (e >> 8);
    const std::uint32_t r = (e >> 8) | (g2 << 24);
    const std::uint32_t a2 = (((e >> 8) & 0xFFu) << 24) | (d >> 8);
    const std::uint32_t g3 = (a2 >> 8) + d + (r >> 8);
    a = a2;
    b = (r >> 8) | (g3 << 24);
    return {static_cast<std::uint8_t>(g1), static_cast<std::uint8_t>(g2), static_cast<std::uint8_t>(g3)};
}

void rain_step(Weather& w, const camera::CameraState& cam, const loader::level::Level& level, bool snapped) {
    const bool restart = snapped || !w.anchored;
    if (cam.last_hit_kind == camera::HIT_QUAD && cam.last_hit_index < level.quad_blocks.size()) {
        const loader::level::QuadBlock& q = level.quad_blocks[cam.last_hit_index];
        w.rain_target = 4 * q.b57;
        w.rain_step = 4 * q.b58;
    }
    const std::uint32_t p = packed_position(cam);
    const std::int32_t pz = cam.pos.z;
    // Moving the anchor here makes dp and dz zero, so a jump leaves no streak stretched by the
    // camera's move.
    if (restart) {
        w.anchor_xy = p;
        w.anchor_z = pz;
        w.anchored = true;
    }
    const std::array<float, 3> eye = world(cam.pos);
    w.eye_prev = restart ? eye : w.eye;
    w.eye = eye;
    std::swap(w.rain_prev, w.rain);
    if (restart) w.rain_prev.clear();

    const auto [sy, cy] = math::sin_cos(cam.yaw);
    w.rain_amount = approach(w.rain_amount, w.rain_target, w.rain_step);
    const std::uint32_t a0 = w.drift_a;
    const std::int32_t b0 = w.drift_b;
    w.drift_a = packed_add(a0, w.drift_step_a);
    w.drift_b = wadd(b0, w.drift_step_b);
    const std::uint32_t dp = p - w.anchor_xy;
    const std::int32_t dz = wsub(pz, w.anchor_z);
    w.anchor_xy = p;
    w.anchor_z = pz;

    const std::int32_t n = std::max(w.rain_amount, 0);
    w.rain.clear();
    w.rain.reserve(static_cast<std::size_t>(n));
    // Slides the 2048-unit cell with the yaw: a sine of 0 puts x at -1024 to 1023 from the camera,
    // a sine of 4096 at -2048 to -1.
    const auto sx = static_cast<std::uint32_t>((sy >> 2) + 1024);
    const std::int32_t cz = (cy >> 2) + 1024;
    const std::uint32_t wrap_origin = sx | 0x04000000u;
    // Half the drift step; the mask clears bits 15 and 16, where the shift has put y's lowest
    // bits.
    const std::uint32_t half_a = packed_add(a0, static_cast<std::uint32_t>(sar(w.drift_step_a, 1)) & 0xFFFE7FFFu);
    const std::int32_t half_b = wadd(b0, util::shr(w.drift_step_b, 1));
    // An eighth of the camera's move, shifted separately per half so that each keeps its sign and
    // y's bits stay out of x.
    const std::uint32_t dp8 = (static_cast<std::uint32_t>(sar(dp, 3)) & 0xFFFE0000u) |
                              static_cast<std::uint16_t>(static_cast<std::int16_t>(dp & 0xFFFFu) >> 3);
    const std::uint32_t x1 = packed_add(packed_sub(w.drift_a, p), sx);
    // The tail is the drift half a step on from the old one, seen from an eighth of the camera's
    // move back.
    const std::uint32_t x2 = packed_add(packed_sub(half_a, packed_sub(p, dp8)), sx);
    const std::int32_t z1 = wadd(wsub(w.drift_b, pz), cz);
    const std::int32_t z2 = wadd(wadd(wsub(half_b, pz), util::shr(dz, 3)), cz);
    Rng rng;
    for (std::int32_t i = 0; i < n; ++i) {
        const auto g = rng.step();
        const auto o = static_cast<std::uint32_t>(static_cast<std::uint16_t>(8 * static_cast<std::int8_t>(g[0]))) |
                       (static_cast<std::uint32_t>(8 * static_cast<std::int8_t>(g[1])) << 16);
        const std::int32_t oz = 8 * g[2];
        const std::uint32_t q1 = ((x1 + o) & 0x07FE07FFu) - wrap_origin;
        const std::uint32_t q2 = ((x2 + o) & 0x07FE07FFu) - wrap_origin;
        const std::int32_t e1 = wadd(z1, oz) & 0x7FF;
        const std::int32_t e2 = wadd(z2, oz) & 0x7FF;
        RainDrop drop;
        // Both ends must wrap alike, or the streak would cross the whole cell: with z sums of 2050
        // and 2040 the ends become 2 and 2040, -2038 apart instead of 10, and the drop is hidden.
        if (q1 - q2 == x1 - x2 && e1 - e2 == wsub(z1, z2)) {
            drop.visible = 1;
            drop.tail = {static_cast<std::int16_t>(q2 & 0xFFFFu), sar(q2, 16) & ~1, e2 - cz};
            drop.head = {static_cast<std::int16_t>(q1 & 0xFFFFu), sar(q1, 16) & ~1, e1 - cz};
        }
        // Hidden drops are stored too, so that index i means the same drop in rain and rain_prev.
        w.rain.push_back(drop);
    }
}

CameraPose view_of(const camera::CameraState& cam) {
    constexpr float TURN = 2.0f * std::numbers::pi_v<float>;
    CameraPose v;
    v.eye = world(cam.pos);
    const float theta = static_cast<float>(cam.yaw & 0xFFF) / 4096.0f * TURN;
    const float psi = static_cast<float>((2048 - cam.pitch) & 0xFFF) / 4096.0f * TURN;
    // Angles have 4096 parts a turn: yaw 1024 and pitch 2048 give the direction (1, 0, 0), so the
    // look point lies 2.56 toward -x.
    const std::array<float, 3> dir = {std::sin(theta) * std::cos(psi), std::sin(psi), std::cos(theta) * std::cos(psi)};
    for (std::size_t i = 0; i < 3; ++i) v.look[i] = v.eye[i] - 2.56f * dir[i];
    v.roll = static_cast<float>(cam.roll) / 4096.0f;
    return v;
}

bool camera_stage(Drive& drive, FinishView& finish, const StageFrame& f, const loader::level::Level& level) {
    camera::CameraState& cam = drive.camera;
    const race::Race& r = *f.race;
    if (f.local && *f.local < f.karts->size()) {
        const race::KartFrame& mine = (*f.karts)[*f.local];
        if (mine.bytes.physics != 0) cam.flags |= camera::FLAG_SNAP;
        const bool boost = std::any_of(mine.events.begin(), mine.events.end(),
                                       [](const vehicle::SoundCommand& s) { return s.kind() == 6; });
        if (boost) cam.flags |= camera::FLAG_BOOST_KICK;
    }
    if (f.followed_changed) cam.flags |= camera::FLAG_SNAP;

    // Following slot 7 among four karts gives 3. The list must not be empty, or the size minus one
    // wraps; present_frame checks that.
    const std::uint32_t k = std::min<std::uint32_t>(f.followed, static_cast<std::uint32_t>(r.karts.size() - 1));
    if (!f.local) {
        finish = {};
    } else {
        const bool finished = (r.karts.at(*f.local).driver.actions_flag_set & vehicle::ACTION_FINISHED) != 0;
        // Only the first finished frame starts the count; seen then blocks a restart while the
        // flag holds, so a view cut short below does not return.
        if (finished && finish.seen == 0) finish.countdown = 60;
        finish.seen = finished ? 1 : 0;
        if (!finished || f.camera_step != 0 || k != *f.local) finish.countdown = 0;
    }
    bool snapped;
    if (finish.countdown != 0) {
        --finish.countdown;
        const math::Vec3& at = r.karts[k].driver.pos_curr;
        camera::look_at_reset(cam, {at.x >> 8, (at.y >> 8) + 64, at.z >> 8});
        // Leaves the snap pending for the first chase frame afterwards, while the standing camera
        // itself reports no jump.
        cam.flags |= camera::FLAG_SNAP;
        snapped = false;
    } else {
        snapped = (cam.flags & camera::FLAG_SNAP) != 0;
        camera::chase_update(cam, r.karts[k].driver, level);
    }
    // Comes after the chase, so the fly-in has the last word on the camera.
    if (r.countdown_start != 0 && f.frame <= camera::fly_in::LAST && camera::fly_in::has_path(level)) {
        camera::fly_in::update(cam, level, f.frame);
    }
    return snapped;
}

void present_frame(Drive& drive, const StageFrame& f, const loader::level::Level& level) {
    if (!f.race || !f.karts || f.race->karts.empty()) return;
    // The particles (spawned from the karts' effect records and stepped) run here first; they
    // belong to the particle stage, which joins the drive stages on its own.
    const bool snapped = camera_stage(drive, drive.finish, f, level);
    rain_step(drive.weather, drive.camera, level, snapped);
    const std::array<std::int16_t, 3> eye{drive.camera.pos.x, drive.camera.pos.y, drive.camera.pos.z};
    bool won = false;
    if (f.local && *f.local < f.race->karts.size()) {
        const vehicle::Driver& me = f.race->karts[*f.local].driver;
        won = (me.actions_flag_set & vehicle::ACTION_FINISHED) != 0 && me.driver_rank == 0;
    }
    render::confetti::make_confetti(drive.weather.confetti, f.confetti, won, eye, drive.camera.yaw);
    drive.camera_previous = drive.camera_current;
    drive.camera_current = view_of(drive.camera);
}

void freeze(Drive& drive) {
    Weather& w = drive.weather;
    w.eye_prev = w.eye;
    drive.camera_previous = drive.camera_current;
    // A copy rather than the swap of rain_step, since both lists must now hold the same drops.
    w.rain_prev = w.rain;
    render::confetti::hold(w.confetti);
}

void race_setup(Drive& drive, const loader::level::Level& level) {
    drive.weather = Weather::from_header(level.header);
    drive.finish = {};
    drive.camera = camera::CameraState{};
    drive.camera.flags = camera::FLAG_SNAP;
}

}  // namespace present
}  // namespace client::drive
