// The opening fly-over: the camera flies along the level's eye path looking along its target path,
// both laid into the frame of the start grid, then eases into the chase camera over its last
// 30 frames.
#include <algorithm>
#include <optional>

#include "camera/camera.hpp"
#include "coll/search.hpp"
#include "math/fixed.hpp"
#include "util/int.hpp"

namespace camera::fly_in {

namespace {

using math::SVec3;
using util::shr;
using util::trunc;
using util::wadd;
using util::wmul;
using util::wsub;

std::int16_t i16(std::int32_t v) { return trunc<std::int16_t>(v); }

// The fraction f is in 4.12: 0 gives a, and 2048 between 100 and 200 gives 150.
SVec3 lerp(const loader::level::SVec3& a, const loader::level::SVec3& b, std::int32_t f) {
    const auto one = [f](std::int16_t from, std::int16_t to) {
        return i16(wadd<std::int32_t>(from, shr(wmul(wsub<std::int32_t>(to, from), f), 12)));
    };
    return {one(a.x, b.x), one(a.y, b.y), one(a.z, b.z)};
}

// The ground under a start slot, searched in eight 1280-unit probes down to 8,192 units below it.
std::int16_t ground_under(CameraState& cam, const loader::level::Level& level, const loader::level::SVec3& s) {
    coll::Scratchpad& sps = cam.collision.sps;
    sps.quad_block_coll.quad_flags_wanted = 0x3000;
    sps.quad_block_coll.quad_flags_ignored = 0;
    sps.quad_block_coll.search_flags = coll::SEARCH_HIGH_DETAIL;
    sps.did_touch_quadblock = 0;
    for (std::int32_t k = 1; k <= 8; ++k) {
        // The first probe spans 1024 below the slot to 256 above it, the last 8192 to 6912 below.
        // Neighbouring probes overlap by 256, so ground at a seam is not missed. The first touch
        // ends the search; with none, the slot's own height is used.
        const std::int16_t from = i16(wsub<std::int32_t>(s.y, 1024 * k));
        const std::int16_t to = i16(wadd<std::int32_t>(from, 1280));
        coll::search_segment(cam.collision, level, {s.x, from, s.z}, {s.x, to, s.z}, 0);
        if (sps.did_touch_quadblock != 0) return sps.quad_block_coll.hit_pos.y;
    }
    return s.y;
}

// A 12-bit angle difference as -2048 to 2047.
std::int32_t wrap_angle(std::int32_t d) { return ((d + 2048) & 0xFFF) - 2048; }

// Blends the short way round: from target 100 toward 4000 at half weight, the difference wraps to
// -196 and the result is 2, not a swing through 2050.
std::int16_t blend_angle(std::int32_t now, std::int32_t target, std::int32_t w) {
    return static_cast<std::int16_t>(wadd(target, shr(wmul(wrap_angle(wsub(now, target)), w), 12)) & 0xFFF);
}

}  // namespace

bool has_path(const loader::level::Level& level) {
    // These lengths cover the highest indices update reads, eye 149 and target 141.
    return level.extra_points && level.extra_points->target.size() >= TARGET_POINTS &&
           level.extra_points->eye.size() >= EYE_POINTS;
}

std::optional<std::int16_t> blend_weight(std::uint32_t frame) {
    // Tested before the subtraction, which is unsigned and would wrap.
    if (frame > LAST) return std::nullopt;
    const std::int32_t n = static_cast<std::int32_t>(LAST - frame);
    if (n > static_cast<std::int32_t>(BLEND_FRAMES)) return std::nullopt;
    const bool first_half = n >= 15;
    // Two quarter cosine arcs join into an S-curve: n = 30 gives 0, n = 15 gives 2048 and n = 0
    // gives 4096, slow at both ends.
    const std::int32_t q = first_half ? 1024 * (30 - n) / 15 : 1024 * n / 15;
    const std::int32_t c = math::sin_cos(q).second;
    return static_cast<std::int16_t>(first_half ? 2048 - c / 2 : 2048 + c / 2);
}

void update(CameraState& cam, const loader::level::Level& level, std::uint32_t frame) {
    if (frame > LAST || !has_path(level)) return;
    const auto& eye = level.extra_points->eye;
    const auto& target = level.extra_points->target;
    gte::Gte& gte = cam.collision.gte;

    const std::int32_t t = static_cast<std::int32_t>(std::min<std::uint32_t>(frame, 150));
    // Progress is truncated to 4.12 and then split into point and fraction. Frame 75 lands on
    // point 75 exactly, while frame 1 gives p 27 and so point 0 with fraction 4050.
    const std::int32_t p = t * 4096 / 150;
    const std::int32_t i = p * 150 / 4096;
    const std::int32_t f = (p * 150) % 4096;
    // Holding the index here, and the target's below, keeps the + 1 reads inside the lists once
    // the path has run out.
    const std::size_t ie = frame >= 150 ? 148 : static_cast<std::size_t>(i);
    const std::int32_t fe = frame >= 150 ? 0 : f;
    const std::size_t it = frame >= 142 ? 140 : static_cast<std::size_t>(i);
    const std::int32_t ft = frame >= 142 ? 0 : f;
    const SVec3 e = lerp(eye[ie], eye[ie + 1], fe);
    SVec3 tg = lerp(target[it], target[it + 1], ft);
    tg.y = i16(tg.y - 96);

    const loader::level::StartSlot& grid = level.starts[0];
    const math::Matrix m = math::matrix_from_angles(
        gte, {grid.rot.x, static_cast<std::int16_t>((grid.rot.y + 1024) & 0xFFF), grid.rot.z});
    const loader::level::SVec3 s1 = level.starts[1].pos, s2 = level.starts[2].pos;
    const std::int32_t g1 = ground_under(cam, level, s1);
    const std::int32_t g2 = ground_under(cam, level, s2);

    // The probes use the coprocessor too: the grid's frame goes back in before the products.
    math::load_rotation(gte, m);
    const SVec3 me = math::rotate(gte, e);
    const SVec3 mt = math::rotate(gte, tg);
    const std::int32_t dx = me.x - mt.x, dy = me.y - mt.y, dz = me.z - mt.z;
    const auto dist = static_cast<std::int32_t>(math::isqrt(static_cast<std::uint32_t>(wadd(wmul(dx, dx), wmul(dz, dz)))));
    // The path's origin is midway between start slots 1 and 2, 64 units above the mean of the
    // ground found under them. Slot 0 supplies only the rotation.
    const std::int32_t tx = me.x + s1.x + (s2.x - s1.x) / 2;
    const std::int32_t ty = me.y + g1 + (g2 - g1) / 2 + 64;
    const std::int32_t tz = me.z + s1.z + (s2.z - s1.z) / 2;
    const std::int32_t tp = 2048 - math::ratan2(dy, dist);
    const std::int32_t tyaw = math::ratan2(dx, dz);

    // The pose in cam must already be this frame's chase pose, as it is mixed in by weight w and
    // overwritten. Nothing here writes the weight before frame 135, so until then it is whatever
    // the state was given; 0 shows the path alone.
    const std::int32_t w = cam.blend;
    const auto mix = [w](std::int16_t now, std::int32_t to) {
        return i16(wadd(to, shr(wmul(wsub<std::int32_t>(now, to), w), 12)));
    };
    cam.pos = {mix(cam.pos.x, tx), mix(cam.pos.y, ty), mix(cam.pos.z, tz)};
    cam.pitch = blend_angle(cam.pitch, tp, w);
    cam.yaw = blend_angle(cam.yaw, tyaw, w);
    // The path has no roll of its own, so the chase roll fades in from 0.
    cam.roll = static_cast<std::int16_t>(shr(wmul(wrap_angle(cam.roll), w), 12) & 0xFFF);

    // Written after use, so it takes effect next frame: frame 165 leaves 4096, the full chase
    // pose.
    if (const std::optional<std::int16_t> next = blend_weight(frame)) cam.blend = *next;
}

}  // namespace camera::fly_in
