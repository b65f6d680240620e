/*
 * Steps the mines of a race by one frame and decides when they go off. A thrown mine flies until
 * it settles on the ground; a TNT touched there can jump onto the kart's head, where it counts
 * down and explodes, or is shaken off by hopping and explodes where it comes down. A step that
 * changes the state also runs the new state's step in the same frame. Effects on karts, crates and
 * doors are queued on the context's tick, and finished mines are only marked dead until mines_step
 * erases them, so indices hold for the whole pass.
 */
#include <algorithm>

#include "coll/search.hpp"
#include "math/fixed.hpp"
#include "util/int.hpp"
#include "vehicle/cloud.hpp"
#include "weapon/step.hpp"

namespace weapon {

namespace {

using Kind = MineState::Kind;

constexpr std::int32_t HEAD_HEIGHT[16] = {32, 32, 64, 32, 32, 48, 32, 32, 48, 64, 32, 48, 56, 24, 32, 56};
constexpr std::int32_t FROM_KART = 0x3FFF;  // `stop_fall_y`: take the height from the target kart

// The pulse of a TNT counting down on a kart's head, one (scale_xz, scale_y) pair per frame.
constexpr std::array<std::array<std::int16_t, 2>, 90> PULSE = {{
    {2048, 2048}, {2048, 2048}, {2048, 2048}, {2048, 2048}, {2048, 2048}, {2048, 2048}, {2048, 2048},
    {2048, 2048}, {2048, 2048}, {2048, 2048}, {2048, 2048}, {2355, 2148}, {2539, 2248}, {2462, 2293},
    {2280, 2273}, {2061, 2220}, {1878, 2148}, {1802, 2070}, {1815, 1998}, {1850, 1945}, {1898, 1925},
    {1951, 1934}, {1999, 1957}, {2034, 1986}, {2048, 2038}, {2048, 2048}, {2048, 2048}, {2048, 2048},
    {2048, 2048}, {2048, 2048}, {2048, 2048}, {2048, 2048}, {2048, 2048}, {2048, 2048}, {2048, 2048},
    {2048, 2048}, {2048, 2048}, {2560, 2214}, {2867, 2381}, {2739, 2457}, {2434, 2423}, {2070, 2335},
    {1766, 2215}, {1638, 2085}, {1649, 1965}, {1679, 1877}, {1728, 1843}, {1791, 1857}, {1867, 1899},
    {1954, 1964}, {2048, 2048}, {2150, 2150}, {2048, 2048}, {1945, 1945}, {2048, 2048}, {2150, 2150},
    {2048, 2048}, {1945, 1945}, {2048, 2048}, {2150, 2150}, {2123, 2123}, {2074, 2074}, {2048, 2048},
    {2728, 2270}, {3137, 2491}, {2967, 2592}, {2562, 2532}, {2078, 2381}, {1673, 2184}, {1503, 1987},
    {1620, 1836}, {1878, 1775}, {2136, 2014}, {2253, 2253}, {2052, 2052}, {1851, 1851}, {2067, 2067},
    {2283, 2283}, {1943, 1943}, {2331, 2331}, {1926, 1926}, {2344, 2344}, {1899, 1899}, {2379, 2379},
    {1904, 1904}, {2327, 2327}, {1926, 1926}, {2379, 2379}, {3072, 3072}, {32, 32},
}};
// sitting_step indexes this table with a frame count of 0 to 89, so its limit and this size must
// change together.
static_assert(PULSE.size() == 90);

// Gravity takes 4 per frame and stops at -96: a speed of -94 becomes -96, not -98.
std::int16_t fall(std::int16_t vy) { return static_cast<std::int16_t>(std::max(vy - 4, -96)); }

bool beaker(MineKind k) { return k == MineKind::GreenBeaker || k == MineKind::RedBeaker; }

// The mask keeps the index inside the 16 entries whatever the character number is.
std::int32_t head_height(const KartView& k) { return HEAD_HEIGHT[k.character & 15]; }

// A point `h` up the kart's up axis from its pose position.
I32x3 above(const KartView& k, std::int32_t h) {
    // Column 1 of the matrix is the up axis in 4096ths: an upright kart with h = 32 gives 4096 *
    // 32 >> 12 = 32 on y and nothing on x and z.
    I32x3 p{};
    for (std::size_t i = 0; i < 3; ++i) p[i] = util::wadd(k.pos[i], util::shr(k.matrix.m[i][1] * h, 12));
    return p;
}

// Queues the hit without touching the kart; an empty attacker means nobody is credited.
void hit(Context& ctx, std::uint64_t victim, std::optional<std::uint64_t> attacker, HitReason reason, std::uint8_t damage,
         bool rain = false) {
    ctx.tick.hits.push_back({victim, attacker, reason, damage, rain});
}

void ground_step(std::vector<Mine>& mines, std::size_t i, Context& ctx);
void landing_step(std::vector<Mine>& mines, std::size_t i, Context& ctx);
void sitting_step(std::vector<Mine>& mines, std::size_t i, Context& ctx);
void falling_step(std::vector<Mine>& mines, std::size_t i, Context& ctx);

// Rests or drops the mine, grows it to full size and lets the first touching kart, in slot order,
// set it off. The branches after the distance test run from the most specific case to the plain
// TNT, and each one returns because the mine is then finished or has changed state.
void ground_step(std::vector<Mine>& mines, std::size_t i, Context& ctx) {
    Mine& m = mines[i];
    m.cooldown = static_cast<std::int16_t>(std::max(m.cooldown - 32, 0));
    // The speed keeps falling towards -96 even at rest, so this clamp is what holds the mine at
    // its resting height.
    m.pos[1] = std::max(m.stop_fall_y, util::wadd<std::int32_t>(m.pos[1], m.vel[1]));
    m.vel[1] = fall(m.vel[1]);
    if (m.scale_xz >= 4096) {
        m.scale_xz = m.scale_y = 4096;
    } else {
        m.scale_xz = static_cast<std::int16_t>(m.scale_xz + 512);
        m.scale_y = static_cast<std::int16_t>(m.scale_y + 512);
    }
    // Squared radii: 80 units for beakers, 120 for the others. The height test below is twice as
    // wide, so a kart 160 or 240 units above or below is out of reach.
    const std::int64_t r2 = beaker(m.kind) ? 6400 : 14400;
    for (std::size_t k = 0; k < ctx.karts.size(); ++k) {
        const KartView& v = ctx.karts[k];
        if (v.out_of_play || (k == m.parent && m.parent_safety != 0)) continue;
        const std::int64_t dy = std::int64_t{v.pos[1]} - m.pos[1];
        if (dy * dy >= 4 * r2 || !within(v.pos, m.pos, r2)) continue;
        if (beaker(m.kind)) {
            const bool red = m.kind == MineKind::RedBeaker;
            // in_air_step sets the cooldown to 3840 on landing and each ground step takes 32, so
            // the hit counts as a potion for the first 119 ground steps and as a mine from the
            // 120th on.
            hit(ctx, k, m.parent, m.cooldown != 0 ? HitReason::Potion : HitReason::Mine, 1, red);
            ctx.tick.flashes.push_back(k);
            ctx.tick.damage_colors.push_back({k, static_cast<std::int16_t>(red ? 30 : -30)});
            end_mine(mines, i, ctx);
            return;
        }
        // A kart that already has a mine on its head cannot take a second one. The carried mine is
        // marked dead without a detonation of its own, and the mine on the ground explodes for
        // both.
        bool carried = false;
        for (std::size_t j = 0; j < mines.size(); ++j) {
            Mine& o = mines[j];
            if (j == i || o.dead) continue;
            const bool rides = (o.state.kind == Kind::Landing && o.state.landing.target == k) ||
                               (o.state.kind == Kind::Sitting && o.state.sitting.target == k);
            if (rides) {
                o.dead = true;
                carried = true;
                break;
            }
        }
        if (carried || v.squished) {
            hit(ctx, k, std::nullopt, HitReason::Mine, 2);
            ctx.tick.damage_colors.push_back({k, 30});
            end_mine(mines, i, ctx);
            return;
        }
        if (m.kind == MineKind::Nitro) {
            // This is the direct hit; the explosion started by end_mine reaches the same kart and
            // queues a second one.
            hit(ctx, k, m.parent, HitReason::Mine, 2);
            ctx.tick.damage_colors.push_back({k, -30});
            end_mine(mines, i, ctx);
            return;
        }
        // Only a TNT is left here. The touch itself is a hit of damage 0; a protected kart sets
        // the TNT off at once instead of carrying it.
        hit(ctx, k, m.parent, HitReason::Mine, 0);
        if (v.protected_) {
            end_mine(mines, i, ctx);
            return;
        }
        ctx.tick.damage_colors.push_back({k, 30});
        ctx.tick.sounds.push_back({80, m.pos});
        m.pooled = false;
        // The upward throw of 48 starts the hop onto the head, and landing_step runs now so that
        // the mine follows the kart from this frame on.
        m.vel = {0, 48, 0};
        m.stop_fall_y = FROM_KART;
        m.state = MineState::landed({k, 0, 0});
        landing_step(mines, i, ctx);
        return;
    }
    // Reached only when no kart touched the mine, so the parent's grace runs down one frame at a
    // time.
    if (m.parent_safety != 0) m.parent_safety = static_cast<std::int16_t>(m.parent_safety - 1);
    if (m.overflowed && !m.dead) end_mine(mines, i, ctx);
}

// Carries the mine in an arc above the kart. The height is stored relative to the kart and the
// position rebuilt from it every frame, so the mine follows the kart's movement and tilt.
void landing_step(std::vector<Mine>& mines, std::size_t i, Context& ctx) {
    Mine& m = mines[i];
    Landing& l = m.state.landing;
    if (l.target >= ctx.karts.size()) {
        m.dead = true;
        return;
    }
    const KartView& k = ctx.karts[l.target];
    std::int32_t h = l.height + m.vel[1];
    // Only a falling mine can settle. Starting from 0 with a throw of 48, the height after n steps
    // is 50n - 2n²: 48 at step 24 and 0 at step 25, where a head height of 32 is passed.
    if (m.vel[1] < 0 && h < head_height(k)) {
        // The mine sits down only at exactly 2048, the size the countdown starts from. The
        // shrinking below snaps to that value, so the test is sure to come true; until then the
        // mine is held at head height.
        if (m.scale_xz == 2048) {
            // The race's random state advances once per settled mine, and the low bit picks 7 or 8
            // hops.
            const std::uint32_t r = vehicle::race_rng_step(ctx.rng);
            ctx.tick.sounds.push_back({81, m.pos});
            m.state = MineState::sat({l.target, 0, (r & 1) ? 7 : 8});
            sitting_step(mines, i, ctx);
            return;
        }
        h = head_height(k);
    }
    m.pos = above(k, h);
    // The spin is built first, then the kart's rotation is loaded and applied to it, so the mine
    // turns about the kart's own up axis. The order matters because these calls share one
    // coprocessor state.
    const math::Matrix yaw = math::matrix_from_angles(ctx.scratch.gte, {0, l.spin, 0});
    math::load_rotation(ctx.scratch.gte, k.matrix);
    math::PackedMatrix packed = math::pack(yaw);
    math::gte_rotate(ctx.scratch.gte, packed);
    m.rot = math::unpack(packed);
    m.vel[1] = fall(m.vel[1]);
    if (m.scale_xz < 2049) {
        m.scale_xz = m.scale_y = 2048;
    } else {
        m.scale_xz = static_cast<std::int16_t>(m.scale_xz - 256);
        m.scale_y = static_cast<std::int16_t>(m.scale_y - 256);
    }
    l.height = util::trunc<std::int16_t>(h);
    l.spin = util::wadd<std::int16_t>(l.spin, 256);
}

// Keeps the mine on the head and counts towards the blast. The kart's state is looked at first,
// then hopping, then the countdown, so a mine thrown off in its last frame does not hit as a
// carried TNT.
void sitting_step(std::vector<Mine>& mines, std::size_t i, Context& ctx) {
    Mine& m = mines[i];
    Sitting& s = m.state.sitting;
    if (s.target >= ctx.karts.size()) {
        m.dead = true;
        return;
    }
    const std::uint64_t target = s.target;
    const KartView& k = ctx.karts[target];
    m.pos = above(k, head_height(k));
    m.rot = k.matrix;
    switch (k.kart_state) {
        // States 1, 3 and 5 explode the mine at once; state 6 removes it through kill_mine, with
        // no blast and no hits.
        case 1:
        case 3:
        case 5: end_mine(mines, i, ctx); return;
        case 6: kill_mine(m, ctx.tick); return;
        default: break;
    }
    if (k.hopped) {
        // The test comes before the decrement, so a count of 7 is used up by seven hops and the
        // eighth throws the mine off.
        if (s.jumps == 0) {
            m.scale_xz = m.scale_y = 2048;
            m.vel = {0, 48, 0};
            m.stop_fall_y = FROM_KART;
            m.state = MineState::fell({target});
            falling_step(mines, i, ctx);
            return;
        }
        s.jumps -= 1;
    }
    if (s.frames < 90) {
        switch (s.frames) {
            // The gaps shrink from 20 frames to 10, so the beeps quicken towards the end.
            case 0: case 20: case 40: case 60: case 70: case 80: ctx.tick.sounds.push_back({62, m.pos}); break;
            default: break;
        }
        m.scale_xz = PULSE[static_cast<std::size_t>(s.frames)][0];
        m.scale_y = PULSE[static_cast<std::size_t>(s.frames)][1];
        s.frames = static_cast<std::int16_t>(s.frames + 1);
        return;
    }
    // After 90 pulse frames the carrier gets its own TNT hit, before the general explosion.
    hit(ctx, target, m.parent, HitReason::Tnt, 2);
    ctx.tick.damage_colors.push_back({target, 30});
    end_mine(mines, i, ctx);
}

void falling_step(std::vector<Mine>& mines, std::size_t i, Context& ctx) {
    Mine& m = mines[i];
    m.pos[1] = util::wadd<std::int32_t>(m.pos[1], m.vel[1]);
    const std::uint64_t target = m.state.falling.target;
    // Done on the first falling step only: the height is then fixed, and the mine comes down to
    // where the kart was, even if the kart drives on.
    if (m.stop_fall_y == FROM_KART && target < ctx.karts.size()) m.stop_fall_y = ctx.karts[target].pos[1];
    if (m.pos[1] <= m.stop_fall_y) {
        push_explosion(mines, i, ctx);
        Mine& after = mines[i];
        // push_explosion does not remove a TNT that is off the ground, so it is retired here by
        // hand.
        after.scale_xz = after.scale_y = 0;
        after.pooled = false;
        after.dead = true;
        return;
    }
    m.vel[1] = fall(m.vel[1]);
}

// Moves a thrown mine and looks for what it met, in order of priority: blocking surface, hitbox,
// ground, then empty space.
void in_air_step(std::vector<Mine>& mines, std::size_t i, Context& ctx) {
    Mine& m = mines[i];
    for (std::size_t a = 0; a < 3; ++a) m.pos[a] = util::wadd<std::int32_t>(m.pos[a], m.vel[a]);
    m.vel[1] = fall(m.vel[1]);
    m.cooldown = static_cast<std::int16_t>(m.cooldown < 33 ? 0 : m.cooldown - 32);
    const Probe p = probe(ctx, m.pos, -64, 256);
    if (p.blocked) {
        end_mine(mines, i, ctx);
        return;
    }
    if (p.hitbox) {
        const DoorView* door = p.instance ? door_of(ctx, *p.instance) : nullptr;
        if (!door) {
            end_mine(mines, i, ctx);
            return;
        }
        // A closed door is opened and uses up the mine. While doors are already opening, the mine
        // goes on to the ground test.
        if (!ctx.door_opening) {
            ctx.tick.opened_doors.push_back(door->instance);
            end_mine(mines, i, ctx);
            return;
        }
    }
    if (p.ground) {
        m.rot = math::matrix_from_normal(ctx.scratch.gte, p.normal, 0);
        const std::int32_t ground = p.ground_pos[1];
        if (ground + 48 >= m.pos[1]) {
            // A mine still cooling down may not settle; it is lifted out of the ground and
            // bounced. One that is 10 units under with a speed of -20 rises by 10 and leaves at
            // 50.
            if (m.cooldown != 0) {
                const std::int32_t before = m.pos[1];
                m.pos[1] = std::max(m.pos[1], ground);
                m.vel[1] = static_cast<std::int16_t>(std::max<std::int32_t>(m.vel[1], 40 + (m.pos[1] - before)));
            } else {
                m.pos[1] = ground;
                m.stop_fall_y = ground;
                // The cooldown gets a second use here, as the potion period that ground_step
                // counts down.
                m.cooldown = 3840;
                m.vel = {0, 0, 0};
                m.state = MineState::of(Kind::Ground);
                ground_step(mines, i, ctx);
            }
        }
        return;
    }
    // Nothing within 64 units below, so look 2304 down; with no ground even there, the mine is
    // over a void and ends.
    if (!probe(ctx, m.pos, -2304, 256).ground) end_mine(mines, i, ctx);
}

}  // namespace

// Sets off a blast that hits every kart in reach, the owner included. Other mines in the area are
// removed by kill_mine, which starts no blast of its own, so explosions do not chain.
void push_explosion(std::vector<Mine>& mines, std::size_t i, Context& ctx) {
    const Mine m = mines[i];
    ctx.tick.detonations.push_back({m.kind, m.pos, m.rot, true});
    blast_distance(ctx, m.pos, 102400, mine_model(m.kind), m.parent);
    // Squared again: a nitro reaches karts within 128 units, a TNT within 320. Crates, doors and
    // other mines use 320 for both.
    const std::int64_t reach = m.kind == MineKind::Nitro ? 16384 : 102400;
    for (std::size_t k = 0; k < ctx.karts.size(); ++k) {
        if (!within(ctx.karts[k].pos, m.pos, reach)) continue;
        ctx.tick.flashes.push_back(k);
        ctx.tick.damage_colors.push_back({k, 30});
        hit(ctx, k, m.parent, HitReason::Mine, 2);
    }
    for (std::size_t j = 0; j < mines.size(); ++j) {
        Mine& o = mines[j];
        if (j == i || o.dead || off_ground_tnt(o) || !within(o.pos, m.pos, 102400)) continue;
        kill_mine(o, ctx.tick);
    }
    Mine& self = mines[i];
    if (!self.dead && !off_ground_tnt(self)) kill_mine(self, ctx.tick);
}

void end_mine(std::vector<Mine>& mines, std::size_t i, Context& ctx) {
    Mine& m = mines[i];
    if (beaker(m.kind)) {
        ctx.tick.detonations.push_back({m.kind, m.pos, m.rot, false});
        if (ctx.level) {
            const math::SVec3 c{util::trunc<std::int16_t>(m.pos[0]), util::trunc<std::int16_t>(m.pos[1]),
                                util::trunc<std::int16_t>(m.pos[2])};
            // A beaker opens doors within 320 units but hurts no kart here.
            for (const std::uint64_t inst : coll::instances_near(*ctx.level, c, 320, 102400)) {
                if (ctx.level->instances[inst].w60 == 112) ctx.tick.opened_doors.push_back(inst);
            }
        }
    } else {
        push_explosion(mines, i, ctx);
    }
    Mine& after = mines[i];
    after.scale_xz = after.scale_y = 0;
    after.pooled = false;
    after.dead = true;
}

void mines_step(Weapons& w, Context& ctx) {
    for (std::size_t i = 0; i < w.mines.size(); ++i) {
        // An earlier mine in the same pass may have killed this one.
        if (w.mines[i].dead) continue;
        switch (w.mines[i].state.kind) {
            case Kind::Ground: ground_step(w.mines, i, ctx); break;
            case Kind::Landing: landing_step(w.mines, i, ctx); break;
            case Kind::Sitting: sitting_step(w.mines, i, ctx); break;
            case Kind::Falling: falling_step(w.mines, i, ctx); break;
            case Kind::InAir: in_air_step(w.mines, i, ctx); break;
        }
    }
    std::erase_if(w.mines, [](const Mine& m) { return m.dead; });
}

}  // namespace weapon
