/*
 * Flies missiles, bombs and shields for one frame each. A step aims and moves the projectile,
 * checks it against the level and then against karts, mines and other weapons, and only at the end
 * explodes it if anything set it off. Explosions queue hits on the tick and remove nearby mines
 * and missiles directly; dead projectiles stay in the list until the pass is over, so indices
 * remain valid.
 */
#include <algorithm>

#include "math/fixed.hpp"
#include "util/int.hpp"
#include "weapon/step.hpp"

namespace weapon {

namespace {

constexpr std::uint16_t POWERED = 0x1, DETONATE = 0x2, HIT_TARGET = 0x10, BACKWARD = 0x20, BLUE = 0x8000;

// The turn is the largest heading change per frame, out of 4096 for a full circle. Speed is the
// sine or cosine times speed_mul, shifted right by speed_shift: 4096 * 5 >> 8 = 80 for a plain
// missile, 4096 * 3 >> 7 = 96 for the rest. The blast is a squared radius, so 16384, 102400 and
// 262144 mean 128, 320 and 512 units.
struct KindRules {
    std::int32_t turn, speed_mul, speed_shift;
    std::int16_t model;
    std::int32_t blast;
};

KindRules rules(const Projectile& p) {
    const bool powered = (p.flags & POWERED) != 0;
    switch (p.kind) {
        case ProjectileKind::Missile:
            return powered ? KindRules{128, 3, 7, 41, 16384} : KindRules{64, 5, 8, 41, 16384};
        case ProjectileKind::Shield: return {4, 3, 7, static_cast<std::int16_t>((p.flags & BLUE) ? 86 : 94), 102400};
        case ProjectileKind::Bomb: break;
    }
    return {4, 3, 7, 59, powered ? 262144 : 102400};
}

bool near(const I32x3& a, const I32x3& b) { return within(a, b, 9216); }

// Applies the blast once, around the current position. Mines in range vanish without exploding,
// and of the other projectiles only missiles are destroyed.
void explode(Weapons& w, std::size_t i, Context& ctx) {
    Projectile& p = w.projectiles[i];
    const KindRules r = rules(p);
    blast_distance(ctx, p.pos, r.blast, r.model, p.parent);
    ctx.tick.explosions.push_back({p.kind, (p.flags & POWERED) != 0, p.pos, p.parent});
    const HitReason reason = p.kind == ProjectileKind::Missile ? HitReason::Missile : HitReason::Bomb;
    for (std::size_t k = 0; k < ctx.karts.size(); ++k) {
        // The owner is never hit by its own projectile, even when touching it is what set it off.
        if (k == p.parent || !within(ctx.karts[k].pos, p.pos, r.blast)) continue;
        ctx.tick.flashes.push_back(k);
        ctx.tick.damage_colors.push_back({k, 30});
        ctx.tick.hits.push_back({k, p.parent, reason, 2, false});
    }
    for (Mine& m : w.mines) {
        if (m.dead || off_ground_tnt(m) || !within(m.pos, p.pos, r.blast)) continue;
        kill_mine(m, ctx.tick);
    }
    for (std::size_t j = 0; j < w.projectiles.size(); ++j) {
        Projectile& o = w.projectiles[j];
        if (j == i || o.kind != ProjectileKind::Missile || o.dead || !within(o.pos, p.pos, r.blast)) continue;
        o.dead = true;
    }
    p.dead = true;
}

void step_one(Weapons& w, std::size_t i, Context& ctx) {
    Projectile& p = w.projectiles[i];
    const KindRules r = rules(p);
    const bool valid = p.target && *p.target < ctx.karts.size();
    if (!valid) p.target.reset();
    // A blind projectile keeps its last velocity and does not steer; homing starts once the count
    // is 0.
    if (p.blind != 0) {
        p.blind = static_cast<std::int16_t>(p.blind - 1);
    } else if (valid) {
        const KartView& t = ctx.karts[*p.target];
        // The physics position is finer by 8 bits and is brought down to the projectile's units
        // first.
        const std::int32_t want =
            heading_of(std::int64_t{util::shr(t.phys_pos[0], 8)} - p.pos[0], std::int64_t{util::shr(t.phys_pos[2], 8)} - p.pos[2]);
        p.rot_y = turn_toward(p.rot_y, want, r.turn);
        const auto [s, c] = math::sin_cos(p.rot_y);
        auto vx = static_cast<std::int16_t>(util::shr(s * r.speed_mul, r.speed_shift));
        auto vz = static_cast<std::int16_t>(util::shr(c * r.speed_mul, r.speed_shift));
        if (p.kind != ProjectileKind::Missile && (p.flags & BACKWARD)) {
            vx = static_cast<std::int16_t>(-vx);
            vz = static_cast<std::int16_t>(-vz);
        }
        p.vel[0] = vx;
        p.vel[2] = vz;
    }
    if (p.kind == ProjectileKind::Bomb) p.roll = util::wadd<std::int16_t>(p.roll, (p.flags & BACKWARD) ? -512 : 512);
    p.pos[1] = util::wadd<std::int32_t>(p.pos[1], p.vel[1]);
    p.pos[0] = util::wadd<std::int32_t>(p.pos[0], p.vel[0]);
    p.pos[2] = util::wadd<std::int32_t>(p.pos[2], p.vel[2]);

    bool boom = false;
    bool contacts = true;
    // The outcomes below exclude each other. A hitbox that lets the weapon through therefore also
    // skips the ground snap and gravity for this frame.
    const Probe pr = probe(ctx, p.pos, -64, 256);
    if (pr.blocked) {
        for (std::size_t a = 0; a < 3; ++a) {
            // Backs out of the surface by this frame's movement, so the blast is centred in front
            // of it.
            p.pos[a] = util::wsub<std::int32_t>(p.pos[a], p.vel[a]);
            p.vel[a] = static_cast<std::int16_t>(-p.vel[a]);
        }
        boom = true;
    } else if (pr.hitbox) {
        boom = touch_ends_weapon(ctx, pr, p.pos, r.model, p.parent);
    } else if (pr.ground) {
        // Rides 48 units above the ground, following slopes without any vertical speed.
        p.pos = {pr.ground_pos[0], pr.ground_pos[1] + 48, pr.ground_pos[2]};
        p.normal = pr.normal;
        p.vel[1] = 0;
    } else if (!probe(ctx, p.pos, -2304, 256).ground) {
        boom = true;
    } else {
        // Gravity is 8 for a missile and 4 for the others, with a floor of -96.
        const std::int32_t vy = p.vel[1] - (p.kind == ProjectileKind::Missile ? 8 : 4);
        p.vel[1] = static_cast<std::int16_t>(vy < -95 ? -96 : vy);
    }
    // A projectile already ended by the level looks for no contact; the blast alone decides who is
    // hit.
    if (boom) contacts = false;

    std::optional<std::size_t> set_off;
    if (contacts) {
        bool contact = false;
        for (std::size_t k = 0; k < ctx.karts.size() && !contact; ++k) {
            const KartView& v = ctx.karts[k];
            if (v.out_of_play || (k == p.parent && p.parent_safety != 0)) continue;
            const std::int64_t dx = std::int64_t{v.pos[0]} - p.pos[0], dy = std::int64_t{v.pos[1]} - p.pos[1],
                               dz = std::int64_t{v.pos[2]} - p.pos[2];
            // A contact cylinder: under 96 units sideways and under 192 up or down.
            if (dx * dx + dz * dz >= 9216 || dy * dy >= 36864) continue;
            ctx.tick.damage_colors.push_back({k, 30});
            if (valid && p.target && *p.target == k) p.flags |= HIT_TARGET;
            contact = true;
        }
        if (!contact) {
            for (std::size_t j = 0; j < w.mines.size() && !contact; ++j) {
                if (w.mines[j].dead || !near(w.mines[j].pos, p.pos)) continue;
                // Only remembered here and removed after the contact checks.
                set_off = j;
                contact = true;
            }
        }
        if (!contact && p.kind == ProjectileKind::Bomb) {
            for (std::size_t j = 0; j < w.projectiles.size() && !contact; ++j) {
                Projectile& o = w.projectiles[j];
                if (j == i || o.kind != ProjectileKind::Missile || !near(o.pos, p.pos)) continue;
                o.dead = true;
                contact = true;
            }
            if (!contact) {
                bool by_zinglor = false;
                for (const Zinglor& z : w.zinglors) by_zinglor = by_zinglor || near(z.pos, p.pos);
                if (by_zinglor) {
                    // Near a zinglor the bomb ignores a detonate request and keeps its parent
                    // grace, but its age must still advance as below.
                    p.time_alive = util::wadd(p.time_alive, 32);
                    return;
                }
                // Detonating on request works for bombs alone, and only when nothing else was
                // touched.
                contact = (p.flags & DETONATE) != 0;
            }
        }
        if (contact) boom = true;
        else p.parent_safety = static_cast<std::int16_t>(p.parent_safety >= 2 ? p.parent_safety - 1 : 0);
    }
    p.time_alive = util::wadd(p.time_alive, 32);
    if (set_off) {
        Mine& m = w.mines[*set_off];
        // Removed before the blast, so explode finds it dead and does not detonate it twice.
        if (!m.dead && !off_ground_tnt(m)) kill_mine(m, ctx.tick);
    }
    if (boom) explode(w, i, ctx);
}

}  // namespace

void projectiles_step(Weapons& w, Context& ctx) {
    for (std::size_t i = 0; i < w.projectiles.size(); ++i) {
        // A missile destroyed earlier in this pass must not move or explode any more.
        if (!w.projectiles[i].dead) step_one(w, i, ctx);
    }
    std::erase_if(w.projectiles, [](const Projectile& p) { return p.dead; });
}

}  // namespace weapon
