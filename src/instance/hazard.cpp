/*
 * Moves the level's hazards on by one frame and collects what they offer the rest of the race in a
 * shared tick: contacts, sounds, loops, sparks, flames and spits. step empties that tick, walks
 * the lists in a fixed order and raises instance_frame last. Each update keeps its timers and
 * flags in its own record, so a hazard's next frame follows from that record and the few inputs
 * passed in. Rollers hold no progress at all and take their place from instance_frame. Plants can
 * also be driven from outside through bite, which runs an extra update at once.
 */
#include "instance/hazard.hpp"

#include <algorithm>
#include <array>

#include "math/fixed.hpp"
#include "util/int.hpp"
#include "util/panic.hpp"

namespace instance::hazard {

namespace {

using util::wadd;
using util::wsub;
using vehicle::Contact;
using vehicle::ContactShape;
using vehicle::DamageKind;
using vehicle::MineContact;
using vehicle::Tick;
using Shape = ContactShape::Kind;

constexpr std::int32_t FIREBALL_DROP = 1088;
// Falls by 32 a frame, so a fireball starts again every 90 frames.
constexpr std::int16_t FIREBALL_CYCLE = 2880;
constexpr std::int32_t FLAME_BURNING = 45;
constexpr std::int32_t FLAME_CYCLE_END = 106;
// Counted in steps of 32: 30 frames of rest at each end of the turtle's movement.
constexpr std::int32_t TURTLE_REST = 960;
// Equal to the first entry of SPIDER_HEIGHTS, so the end of a climb and the start of a drop meet
// at the same height; change both together.
constexpr std::int32_t SPIDER_DROP = 1216;
constexpr std::int32_t SEAL_STEPS = 45;
// Counted down by 32 a frame, which gives 60 frames.
constexpr std::int32_t DOOR_HOLD = 1920;
// The walk grows by 32 and must exceed this, so a leg ends at 1280, after 40 frames.
constexpr std::int32_t ARMADILLO_WALK = 1279;

// The spider's height above its rest over its drop; entries past the table are 0.
constexpr std::array<std::int32_t, 26> SPIDER_HEIGHTS = {1216, 1081, 934, 774, 614, 456, 313, 185, 89, 23};

// Corners in the hazard's own axes; box() adds the matrix of the individual hazard to a copy, so
// these shared constants stay unchanged.
const vehicle::Hitbox FLAME_BOX_MIN_MAX{{}, {-64, -64, 0}, {64, 128, 320}};
const vehicle::Hitbox PLANT_BOX_MIN_MAX{{}, {-64, -64, 0}, {64, 128, 480}};

void contact(Tick& tick, const I32x3& pos, DamageKind damage, std::uint32_t r2, std::int32_t sound, bool voice,
             ContactShape shape, MineContact mines, std::uint64_t instance) {
    tick.contacts.push_back({pos, damage, r2, sound, voice, shape, mines, instance});
}

void sound(Tick& tick, std::uint8_t id, const I32x3& pos) { tick.sounds.push_back({id, pos}); }
void loop(Tick& tick, std::uint64_t instance, std::uint8_t id, const I32x3& pos) {
    tick.loops.push_back({instance, {id, pos}});
}

ContactShape box(const vehicle::Hitbox& size, const math::Matrix& m) {
    vehicle::Hitbox b = size;
    b.matrix = m;
    return ContactShape::hitbox(b);
}

math::Matrix from_angles(gte::Gte& gte, const I16x3& a) { return math::matrix_from_angles(gte, {a[0], a[1], a[2]}); }

// Frames outside the table, negative ones included, give height 0, as do table entries 10 to 25.
std::int32_t spider_height(std::int32_t frame) {
    return frame >= 0 && frame < static_cast<std::int32_t>(SPIDER_HEIGHTS.size()) ? SPIDER_HEIGHTS[static_cast<std::size_t>(frame)]
                                                                                 : 0;
}

// Whether a counter of animation `phase` has run past its frame count after a step.
bool past(std::int32_t frame, std::uint32_t count) { return frame >= static_cast<std::int64_t>(count); }

// Advances the plant's frame within its phase; true when the pass ended (the frame restarts).
bool plant_advance(Plant& p) {
    // With 10 frames in the phase, a start at 0 returns true on the tenth call. A phase with 0
    // frames ends its pass on every call.
    p.frame = static_cast<std::int16_t>(p.frame + 1);
    if (!past(p.frame, p.anim_frames[p.phase])) return false;
    p.frame = 0;
    p.loops = static_cast<std::uint8_t>(p.loops + 1);
    return true;
}

// Clearing the pass count matters because update compares it with a limit; a count left from the
// last phase would end the new one early. Callers that want another start frame set it after this
// call.
void plant_phase(Plant& p, std::uint8_t phase) {
    p.phase = phase;
    p.frame = 0;
    p.loops = 0;
}

void plant_contact(const Plant& p, Tick& tick, MineContact mines) {
    contact(tick, p.pos, DamageKind::Eat, 0, 0, false, box(PLANT_BOX_MIN_MAX, p.matrix), mines, p.instance);
}

// The radius serves as the body's kind: karts (24) and mines with 6 or 39 count for a door, mines
// with 70 or 71 do not.
bool door_actor(std::int16_t radius) { return radius == 6 || radius == 24 || radius == 29 || radius == 39; }

}  // namespace

std::int16_t turn_toward(std::int32_t a, std::int32_t t, std::int32_t s) {
    // The distance going upward on the circle, 0 to 4095. From 4000 to 100 it is 196, so a step of
    // 256 lands on 100; from 0 to 2048 with a step of 128 it goes down to 3968.
    const std::int32_t d = wsub(t, a) & 0xFFF;
    std::int32_t r = 0;
    if (d < 2048) r = d < s ? t : wadd(a, s);
    else r = 4096 - d < s ? t : wsub(a, s);
    return static_cast<std::int16_t>(r & 0xFFF);
}

namespace armadillo {

void update(Armadillo& a, Tick& tick, gte::Gte& gte) {
    // A delayed armadillo returns before its contact, so it can't be hit until the delay has run
    // out.
    if (a.delay != 0) {
        a.delay = static_cast<std::int16_t>(a.delay - 1);
        return;
    }
    bool walks = !a.turning;
    if (a.turning) {
        a.angles[1] = turn_toward(a.angles[1], a.target_yaw, 256);
        a.matrix = from_angles(gte, a.angles);
        // Both the yaw and the turning animation must be finished. Half a turn at 256 a frame
        // takes 8 frames; with a longer animation it waits, already facing back.
        if (a.angles[1] == (a.target_yaw & 0xFFF) && past(a.frame + 1, a.anim_frames[0])) {
            // Facing back: it rolls off the other way in this frame.
            a.vel = {static_cast<std::int16_t>(-a.vel[0]), static_cast<std::int16_t>(-a.vel[1])};
            a.rolling = 1;
            a.turning = false;
            a.frame = 1;
            sound(tick, 112, a.pos);
            walks = true;
        } else {
            a.frame = static_cast<std::int16_t>(a.frame + 1);
        }
    } else {
        a.frame = static_cast<std::int16_t>(past(a.frame + 1, a.anim_frames[1]) ? 0 : a.frame + 1);
    }
    if (walks) {
        // The frame that ends a turn walks too. Each leg is therefore 40 steps of vel, and
        // negating vel at the turn brings it back over the same distance.
        a.walk = static_cast<std::int16_t>(a.walk + 32);
        a.pos = {wadd(a.pos[0], std::int32_t{a.vel[0]}), a.pos[1], wadd(a.pos[2], std::int32_t{a.vel[1]})};
        if (a.walk > ARMADILLO_WALK) {
            // Cleared so that the next leg has the same length as this one.
            a.walk = 0;
            a.rolling = 0;
            a.target_yaw = static_cast<std::int16_t>((a.angles[1] + 2048) & 0xFFF);
            a.turning = true;
            a.frame = 1;
        }
    }
    // Offered while walking and while turning, at the position after this frame's move.
    contact(tick, a.pos, DamageKind::Spin, 9216, 113, false, ContactShape::of(Shape::Sphere), MineContact::IfNoDriver,
            a.instance);
}

}  // namespace armadillo

void fireball(Fireball& f, Tick& tick) {
    if (f.delay != 0) {
        f.delay = static_cast<std::int16_t>(std::max(f.delay - 32, 0));
    } else {
        const std::int32_t old_y = f.pos[1];
        const std::int32_t bottom = wsub(f.base_y, FIREBALL_DROP);
        // Decided by the height before the move, so the frame that falls below the bottom still
        // burns and the fireball goes quiet from the next one on.
        const bool active = old_y >= bottom;
        std::int16_t spark_speed = 0;
        if (active) {
            f.pos[1] = wadd(f.pos[1], std::int32_t{f.vel_y});
            // From a launch at 200 the steps are 200, 190, down to 10, a rise of 2100 above the
            // bottom in 20 frames. It is back at the bottom after frame 41, passes it in frame 42
            // and then waits for the timer.
            f.vel_y = static_cast<std::int16_t>(std::max(f.vel_y - 10, -200));
            // Taken from the speed already reduced for the next frame. The clamp keeps it within
            // 16 bits: 80 gives -30720, while 90 would give -34560 and is held at -32767.
            spark_speed = static_cast<std::int16_t>(std::clamp(-f.vel_y * 384, -32767, 32767));
        }
        // Kept before the timer can send the fireball back to the bottom, so sparks and contact
        // stay where this frame's move ended.
        const I32x3 moved = f.pos;
        f.timer = static_cast<std::int16_t>(f.timer - 32);
        if (f.timer <= 0) {
            f.pos[1] = bottom;
            f.vel_y = 200;
            f.timer = FIREBALL_CYCLE;
        }
        if (active) {
            tick.sparks.push_back({moved, old_y, spark_speed});
            contact(tick, moved, DamageKind::Burn, 65536, 0, false, ContactShape::of(Shape::Sphere), MineContact::IfNoDriver,
                    f.instance);
        }
    }
    // The timer holds the full cycle right after a restart, so this sounds with each launch.
    if (f.timer == FIREBALL_CYCLE) sound(tick, 129, f.pos);
}

void flame_jet(FlameJet& j, std::uint32_t instance_frame, Tick& tick) {
    if (j.delay != 0) {
        j.delay = wsub(j.delay, 1);
        return;
    }
    std::int32_t p = j.phase;
    // After the first cycle the phase runs from 1 to 106: 1 to 44 burn and 45 to 106 are quiet,
    // 106 frames in all.
    if (p < FLAME_BURNING) {
        loop(tick, j.instance, 104, j.pos);
        tick.flames.push_back({j.pos, j.dir, instance_frame});
        contact(tick, j.pos, DamageKind::Burn, 0, 0, false, box(FLAME_BOX_MIN_MAX, j.matrix), MineContact::IfNoDriver,
                j.instance);
    } else if (p >= FLAME_CYCLE_END) {
        // The wrapping frame itself emits nothing; it stores 1, and burning resumes in the next
        // frame.
        p = 0;
    }
    j.phase = p + 1;
}

void minecart(Minecart& c, std::span<const math::SVec3> path, Tick& tick, gte::Gte& gte) {
    if (path.empty()) return;
    c.anim_frame = static_cast<std::int16_t>(past(c.anim_frame + 1, c.anim_frames[0]) ? 0 : c.anim_frame + 1);
    std::int32_t k = 0;
    // Each segment takes steps 1 to 8, and step 8 stands exactly on its end point.
    if (c.step < 8) {
        c.step = static_cast<std::int16_t>(c.step + 1);
        k = c.step;
    } else {
        c.step = 1;
        k = 1;
        c.point_index += 1;
        if (c.point_index >= path.size()) {
            // point_index names the end of the current segment, so a new lap begins at 1 with
            // path[0] as its start. The cart jumps there from the last point. With a single point
            // the index stays 0 and the segment has no length.
            c.point_index = std::min<std::uint64_t>(1, path.size() - 1);
            c.from = path[0];
            c.pos = {path[0].x, path[0].y, path[0].z};
        } else {
            c.from = c.to;
        }
        c.to = path[c.point_index];
        c.delta = {wsub(c.from.x, c.to.x), wsub(c.from.y, c.to.y), wsub(c.from.z, c.to.z)};
        // Each square can reach 2^30 and the sum 2^31, which fits an unsigned 32-bit value but not
        // a signed one.
        const auto sq = [](std::int16_t v) { return static_cast<std::uint32_t>(std::int32_t{v} * v); };
        const std::uint32_t len = math::isqrt(sq(c.delta.x) + sq(c.delta.z));
        c.target_angles[0] = static_cast<std::int16_t>(math::ratan2(c.delta.y, static_cast<std::int32_t>(len)));
        // delta points from the end back to the start, so half a turn is taken off to face the way
        // of travel.
        c.target_angles[1] = static_cast<std::int16_t>(math::ratan2(c.delta.x, c.delta.z) - 2048);
        // After the jump to the start of the path the cart takes its new heading at once instead
        // of swinging round to it.
        if (c.point_index == 1) c.angles = c.target_angles;
    }
    // Worked out from the segment's start each frame, so rounding doesn't build up: from 100 to 20
    // the delta is 80, and step 3 gives 100 - 30 = 70.
    c.pos = {c.from.x - k * c.delta.x / 8, c.from.y - k * c.delta.y / 8, c.from.z - k * c.delta.z / 8};
    // At 32 a frame a segment can turn the cart by 256 at most; a sharper bend carries on into the
    // next segments.
    c.angles[1] = turn_toward(c.angles[1], c.target_angles[1], 32);
    c.angles[0] = turn_toward(c.angles[0], c.target_angles[0], 32);
    c.matrix = from_angles(gte, c.angles);
    loop(tick, c.instance, 114, c.pos);
    contact(tick, c.pos, DamageKind::Squish, 65536, 0, false, ContactShape::of(Shape::Cylinder), MineContact::Ignored,
            c.instance);
}

void turtle(Turtle& t) {
    // While it rests the animation and sunk keep their values; the rest is the same length up or
    // down.
    if (t.timer < TURTLE_REST) {
        t.timer += 32;
        return;
    }
    if (t.rising) {
        if (past(t.anim_frame + 1, t.anim_frames[0])) {
            t.rising = false;
            // sunk is cleared only when the rising animation has ended, so the turtle counts as
            // sunk for the whole way up.
            t.sunk = 0;
            t.timer = 0;
        } else {
            t.anim_frame = static_cast<std::int16_t>(t.anim_frame + 1);
        }
    } else {
        // Set from the first frame of going down, before the animation has moved.
        t.sunk = 1;
        if (t.anim_frame <= 1) {
            t.rising = true;
            t.timer = 0;
        } else {
            t.anim_frame = static_cast<std::int16_t>(t.anim_frame - 1);
        }
    }
}

void spider(Spider& s, Tick& tick) {
    if (s.delay != 0) {
        s.delay = static_cast<std::int16_t>(s.delay - 1);
        return;
    }
    const auto shadow = [&s] {
        // Grows from 6144 at frame 0 through 8192 at frame 5 to 10240 at frame 10; later frames
        // leave the scale as it was.
        if (s.anim_frame <= 10) s.scale = 6144 + s.anim_frame * 4096 / 10;
    };
    // Five passes of animation 1 are spent waiting. idle_loops then stays at 5 for the whole drop
    // or climb, which is what selects the branches below.
    if (s.idle_loops < 5) {
        if (past(s.anim_frame + 1, s.anim_frames[1])) {
            s.anim_frame = 0;
            s.idle_loops = static_cast<std::uint8_t>(s.idle_loops + 1);
            if (s.idle_loops == 5) {
                s.at_rest = 0;
                if (s.dropping) sound(tick, 122, s.pos);
                else s.anim_frame = static_cast<std::int16_t>(static_cast<std::int32_t>(s.anim_frames[0]) - 1);
            }
        } else {
            s.anim_frame = static_cast<std::int16_t>(s.anim_frame + 1);
        }
    } else if (s.dropping) {
        if (past(s.anim_frame + 1, s.anim_frames[0])) {
            s.idle_loops = 0;
            s.at_rest = 1;
            s.dropping = false;
        } else {
            s.anim_frame = static_cast<std::int16_t>(s.anim_frame + 1);
        }
        // The table is read forward here, so the spider falls from 1216 above base_y to base_y by
        // frame 10.
        s.pos[1] = wadd(s.base_y, spider_height(s.anim_frame));
        shadow();
    } else {
        s.anim_frame = static_cast<std::int16_t>(s.anim_frame - 1);
        if (s.anim_frame <= 0) {
            s.anim_frame = 0;
            s.idle_loops = 0;
            s.at_rest = 1;
            s.dropping = true;
            // Set directly because the climb ends at frame 0, where the table gives the same
            // height.
            s.pos[1] = wadd(s.base_y, SPIDER_DROP);
            s.scale = 6144;
        } else {
            // Three frames before the climb leaves base_y, since the height is still 0 down to
            // frame 10.
            if (s.anim_frame == 12) sound(tick, 121, s.pos);
            if (s.anim_frame >= 26) {
                s.pos[1] = s.base_y;
            } else {
                s.pos[1] = wadd(s.base_y, spider_height(s.anim_frame));
                shadow();
            }
        }
    }
    contact(tick, s.pos, DamageKind::Spin, 36864, 123, true, ContactShape::of(Shape::Sphere), MineContact::IfNoDriver,
            s.instance);
}

void seal(Seal& s, Tick& tick, gte::Gte& gte) {
    // Uses the progress from before this frame's step. delta is start minus end: with start 900,
    // delta 450 and progress 10 the seal stands at 800, and progress 45 puts it on the end point.
    const I32x3 p{s.start.x - s.progress * s.delta.x / SEAL_STEPS, s.start.y - s.progress * s.delta.y / SEAL_STEPS,
                  s.start.z - s.progress * s.delta.z / SEAL_STEPS};
    const auto turned = static_cast<std::int16_t>((s.angles[1] + 2048) % 4096);
    // The walk counter's step; its wrap plays the turning sound.
    const auto count = [&s, &tick] {
        // Moves by 2 for each call. A frame that starts or ends a turn calls it twice, so the
        // counter then moves by 4.
        if (s.walk_counter + 2 >= static_cast<std::int64_t>(s.anim_frames[0])) {
            s.walk_counter = 0;
            if (s.turning) sound(tick, 119, s.pos);
        } else {
            s.walk_counter = static_cast<std::int16_t>(s.walk_counter + 2);
        }
    };
    count();
    // A turn ends with a walk and a walk's end starts a turn, so three states at most run.
    enum class Next { Move, Turn, Done } next = s.turning ? Next::Turn : Next::Move;
    for (int guard = 0; guard < 3 && next != Next::Done; ++guard) {
        if (next == Next::Move) {
            s.pos = p;
            if (s.forward ? s.progress < SEAL_STEPS : s.progress > 0) {
                s.progress += s.forward ? 1 : -1;
                next = Next::Done;
            } else {
                s.forward = !s.forward;
                s.yaw_target = turned;
                // Set before the second count, so that a wrap in that call already plays the
                // turning sound.
                s.turning = true;
                count();
                next = Next::Turn;
            }
        } else {
            // The yaw is compared on the circle: a target below zero is still reached.
            if ((s.angles[1] & 0xFFF) != (s.yaw_target & 0xFFF)) {
                // Half a turn at 128 a frame takes 16 frames; the frame after that finds the yaw
                // reached and walks on.
                s.angles[1] = turn_toward(s.angles[1], s.yaw_target, 128);
                for (std::size_t axis : {std::size_t{0}, std::size_t{2}}) {
                    // Facing the other way reverses pitch and roll. A pitch of 100 turns to 3996,
                    // and the next turn, aiming at -3996, brings it back to 100.
                    const std::int32_t target = -std::int32_t{s.saved_angles[axis]};
                    if (s.angles[axis] != target) s.angles[axis] = turn_toward(s.angles[axis], target, 20);
                }
                s.matrix = from_angles(gte, s.angles);
                next = Next::Done;
            } else {
                // The angles reached are what the next turn negates. The yaw alone ends a turn, so
                // pitch and roll change by 320 at most in its 16 frames.
                s.saved_angles = s.angles;
                s.matrix = from_angles(gte, s.angles);
                // Cleared before the count, so a wrap in that call stays silent.
                s.turning = false;
                count();
                next = Next::Move;
            }
        }
    }
    contact(tick, s.pos, DamageKind::Spin, 16384, 120, false, ContactShape::of(Shape::Sphere), MineContact::IfNoDriver,
            s.instance);
}

namespace teeth {

void update(Door& d, std::span<const HazardTarget> targets, Tick& tick) {
    // A one-time request: it plays once and is cleared, whatever the door is doing.
    if (d.sound_request) {
        sound(tick, 117, d.pos);
        d.sound_request = false;
    }
    if (d.dir != 0) {
        d.open = static_cast<std::int16_t>(d.open + d.dir);
        // open stays a valid frame index: it is held at the last frame when it runs past the end
        // and at 0 when it drops below.
        if (past(d.open, d.anim_frames[0])) {
            d.open = static_cast<std::int16_t>(static_cast<std::int32_t>(d.anim_frames[0]) - 1);
            d.dir = 0;
            d.hold = DOOR_HOLD;
        } else if (d.open < 0) {
            d.open = 0;
            d.dir = 0;
            d.hold = 0;
            // The request falls only here, once the door is fully closed, not when closing begins.
            d.open_request = false;
        }
    } else if (d.hold != 0) {
        d.hold -= 32;
        if (d.hold <= 0) {
            d.dir = -1;
            d.hold = 0;
            sound(tick, 117, d.pos);
        }
    }
    // Karts and mines near its plane keep it open, or open it again while it closes.
    const bool watching = d.dir == -1 || (d.dir == 0 && d.hold != 0);
    // A closed door (dir and hold both 0) and one already opening are left alone, so a nearby body
    // can't open a closed door here.
    if (!watching) return;
    const I16x2 n = door_normal(d);
    for (const HazardTarget& t : targets) {
        if (!door_actor(t.radius)) continue;
        const std::int64_t dx = std::int64_t{t.pos[0]} - d.pos[0];
        const std::int64_t dy = std::int64_t{t.pos[1]} - d.pos[1];
        const std::int64_t dz = std::int64_t{t.pos[2]} - d.pos[2];
        const std::int64_t lim = 0x0FFFFFFF;
        if (dx * dx > lim || dy * dy > lim || dz * dz > lim) continue;
        // 589824 is 768 squared: the body must be less than 768 units away, height included.
        if (dx * dx + dy * dy + dz * dz >= 589824) continue;
        const std::int64_t dot = dx * n[0] + dz * n[1];
        // The normal is 4.12, so the limit of 1052671 is just under 257 units to either side of
        // the door's plane.
        if (dot < -0x100FFF || dot > 0x100FFF) continue;
        // For a door held open, the next update steps past the last frame and loads the full hold
        // again, so it stays open as long as a body is near.
        d.dir = 1;
        d.open_request = true;
    }
}

}  // namespace teeth

namespace plant {

void update(Plant& p, Tick& tick) {
    // phase indexes the eight entries of anim_frames, so a larger value would read past the array.
    if (p.phase > 7) util::panic("plant animation phase out of range");
    switch (p.state) {
        case 0:
            // Sleep delays the first cycle only; nothing in this update sets it again.
            if (p.sleep != 0) {
                p.sleep = static_cast<std::uint16_t>(p.sleep - 1);
                return;
            }
            if (!plant_advance(p)) return;
            if (p.phase == 0) {
                // Three passes of phase 0, then one of phase 1, lead to biting. There is no
                // contact until then.
                if (p.loops >= 3) plant_phase(p, 1);
                return;
            }
            // The end of its rising: it bites in this frame already.
            p.state = 1;
            plant_phase(p, 2);
            plant_contact(p, tick, MineContact::Ignored);
            return;
        case 1:
            // Four passes of phase 2; the frame that ends the fourth offers no contact.
            if (plant_advance(p) && p.loops >= 4) {
                p.state = 2;
                plant_phase(p, 1);
                // Phase 1 is played backward from its last frame to sink again, so the start frame
                // replaces the 0 set by plant_phase.
                p.frame = static_cast<std::int16_t>(static_cast<std::int32_t>(p.anim_frames[1]) - 1);
                return;
            }
            plant_contact(p, tick, MineContact::Ignored);
            return;
        case 2:
            if (p.frame >= 2) {
                p.frame = static_cast<std::int16_t>(p.frame - 1);
            } else {
                p.state = 0;
                plant_phase(p, 0);
                p.frame = 1;
            }
            return;
        case 3:
            // While chewing it takes mines but no karts.
            plant_contact(p, tick, MineContact::Only);
            if (plant_advance(p)) {
                p.state = 4;
                plant_phase(p, 5);
            }
            return;
        case 4: {
            // Kept because plant_advance changes the frame, and the cues below belong to one exact
            // step.
            const std::int16_t before = p.frame;
            const bool ended = plant_advance(p);
            if (p.phase == 5) {
                if (ended) {
                    if (p.voice) sound(tick, 110, p.pos);
                    plant_phase(p, 6);
                }
            } else if (p.phase == 6) {
                if (before == 14 && p.frame == 15 && p.voice) sound(tick, 110, p.pos);
                if (ended) plant_phase(p, 7);
            } else if (p.phase == 7) {
                // Frame 25 is reached only if animation 7 has at least 26 frames; a shorter one
                // would finish without a spit.
                if (before == 24 && p.frame == 25) {
                    if (p.voice) sound(tick, 111, p.pos);
                    tick.spits.push_back({p.pos, {p.matrix.m[0][2], p.matrix.m[2][2]}});
                }
                if (ended) {
                    p.voice = false;
                    p.state = 0;
                    plant_phase(p, 0);
                }
            }
            return;
        }
        default: util::panic("plant state out of range");
    }
}

void bite(Plant& p, Tick& tick) {
    sound(tick, 109, p.pos);
    // Read later, in state 4, to let the chewing and spitting sounds play, and cleared when that
    // state ends.
    p.voice = true;
    bite_quietly(p, tick);
}

void bite_quietly(Plant& p, Tick& tick) {
    p.state = 3;
    plant_phase(p, 3);
    // State and phase must be set first: this update then offers the first chewing contact in the
    // same call and uses one frame of phase 3.
    update(p, tick);
}

}  // namespace plant

void crate(Crate& c) {
    if (!c.respawning) return;
    // The next call returns at the top, so a plain crate never reaches the growing step unless its
    // timer was already 0.
    if (c.kind == CRATE_PLAIN) c.respawning = false;
    if (c.respawn_timer != 0) {
        if (!c.paused) c.respawn_timer -= 1;
    } else if (c.scale < CRATE_WHOLE) {
        // From 0 to whole takes 16 frames; the frame after that ends the respawn.
        c.scale = static_cast<std::int16_t>(c.scale + 256);
    } else {
        c.scale = CRATE_WHOLE;
        c.respawning = false;
    }
}

namespace roller {

std::uint64_t point_at(std::uint64_t n, std::uint32_t t) {
    // One point would make the cycle length 0 and the remainder below a division by zero.
    if (n < 2) util::panic("a path of two points or more");
    const std::uint64_t c = 2 * n - 2;
    // With 4 points the cycle is 6, and times 0 to 6 give points 0, 1, 2, 3, 2, 1, 0; the end
    // points aren't repeated.
    const std::uint64_t d = t % c;
    return d <= n - 1 ? d : c - d;
}

void path_point(const Roller& r, std::span<const RecordedPath> paths, std::uint32_t instance_frame, Tick& tick) {
    if (r.point_index >= paths.size()) util::panic("a path of two points or more");
    const RecordedPath& path = paths[r.point_index];
    const loader::level::SVec3 q = path[point_at(path.size(), instance_frame)].a;
    const I32x3 pos{q.x, q.y, q.z};
    if (r.barrel) loop(tick, r.instance, 116, pos);
    contact(tick, pos, DamageKind::Squish, 65536, 0, false, ContactShape::of(Shape::Sphere), MineContact::Ignored,
            r.instance);
}

}  // namespace roller

I32x3 drum_centre(const loader::level::RecordedPoint& p) {
    // The sums wrap to 16 bits like the path's coordinates: an x of 32767 becomes -32496.
    return {static_cast<std::int16_t>(p.a.x + 273), p.a.y, static_cast<std::int16_t>(p.a.z - 272)};
}

void drum(Drum& d, const RecordedPath& path, Tick& tick) {
    if (path.empty()) return;
    // Steps before it is used, so a drum starting at 0 first stands on point 1. After the last
    // point it goes round to 0, unlike a roller, which turns back.
    d.point_index = (d.point_index + 1) % path.size();
    contact(tick, drum_centre(path[d.point_index]), DamageKind::Squish, 102400, 0, false, ContactShape::of(Shape::Column),
            MineContact::Ignored, d.instance);
}

void step(LevelInstances& l, std::span<const HazardTarget> targets, Tick& tick) {
    tick.clear();
    // Shared by the three updates that build matrices from angles: armadillos, minecarts and
    // seals.
    gte::Gte gte;
    for (Armadillo& a : l.armadillos) armadillo::update(a, tick, gte);
    for (Fireball& f : l.fireballs) fireball(f, tick);
    for (FlameJet& j : l.flame_jets) flame_jet(j, l.instance_frame, tick);
    for (Minecart& c : l.minecarts) minecart(c, l.minecart_path, tick, gte);
    for (Turtle& t : l.turtles) turtle(t);
    for (Spider& s : l.spiders) spider(s, tick);
    for (Seal& s : l.seals) seal(s, tick, gte);
    for (Door& d : l.doors) teeth::update(d, targets, tick);
    for (Plant& p : l.plants) plant::update(p, tick);
    for (Crate& c : l.crates) crate(c);
    for (const Roller& r : l.rollers) roller::path_point(r, l.paths, l.instance_frame, tick);
    // Without recorded paths there is no path 0 to refer to, so the drums stand still and offer
    // nothing.
    if (!l.paths.empty()) {
        for (Drum& d : l.drums) drum(d, l.paths[0], tick);
    }
    // Raised last, so flame jets and rollers of one frame all see the same count.
    l.instance_frame += 1;
}

}  // namespace instance::hazard
