/*
 * Supplies what mines and projectiles have in common: read-only snapshots of the karts, searches
 * of the level around a point, heading arithmetic and the removal of mines. The weapon steps work
 * on the snapshots and not on the drivers, and report what they cause through the tick. A level
 * search goes through the context's scratch record, whose search flags reset_scratch sets up, and
 * its findings are copied into a Probe before the next search overwrites them.
 */
#include <algorithm>

#include "coll/search.hpp"
#include "math/fixed.hpp"
#include "util/int.hpp"
#include "vehicle/pose.hpp"
#include "weapon/step.hpp"

namespace weapon {

namespace {
constexpr std::uint32_t CRATE_A = 7, CRATE_B = 8, DOOR = 112;
}  // namespace

KartView kart_view(const vehicle::Driver& d) {
    // Distances to weapons use the animated pose, while homing uses the raw physics position; the
    // two can differ.
    const vehicle::Pose pose = vehicle::anim_pose(d);
    KartView v;
    v.pos = pose.pos;
    v.phys_pos = {d.pos_curr.x, d.pos_curr.y, d.pos_curr.z};
    v.distance_to_finish = d.distance_to_finish_curr;
    v.matrix = pose.matrix;
    v.rank = d.driver_rank;
    v.kart_state = d.kart_state;
    v.character = d.character;
    v.checkpoint = d.checkpoint_current_index;
    v.branch = d.checkpoint_branch_choice_index;
    v.out_of_play = d.kart_state == vehicle::KART_EATEN;
    v.squished = d.squish_timer != 0;
    v.hopped = (d.actions_flag_set & vehicle::ACTION_TOOK_OFF) != 0;
    // Four causes count as protection: being eaten, the mask, invincibility, or a shield still
    // held.
    v.protected_ = v.out_of_play || (d.actions_flag_set & vehicle::ACTION_MASK) != 0 || d.invincible_timer != 0 ||
                   (d.shield && d.shield->holding);
    v.finished = (d.actions_flag_set & vehicle::ACTION_FINISHED) != 0;
    return v;
}

// The position in the output is the kart number used for parents, targets and hits, so the order
// of the drivers must be kept. The pointers must not be null.
void kart_views(std::span<const vehicle::Driver* const> drivers, std::vector<KartView>& out) {
    out.clear();
    for (const vehicle::Driver* d : drivers) out.push_back(kart_view(*d));
}

// Ranks outside 0 to 7 are left out, a rank nobody holds keeps its initial value, and of two karts
// with the same rank the later one wins.
RankTable slots_by_rank(std::span<const KartView> karts) {
    RankTable t{};
    for (std::size_t k = 0; k < karts.size(); ++k) {
        const std::int16_t r = karts[k].rank;
        if (r >= 0 && r < 8) t[static_cast<std::size_t>(r)] = k;
    }
    return t;
}

void reset_scratch(coll::Collision& scratch) {
    // Clears everything first, so nothing from an earlier search carries over; the flags must be
    // set after it.
    scratch = coll::Collision{};
    coll::QuadBlockColl& q = scratch.sps.quad_block_coll;
    q.quad_flags_wanted = 0x1040;
    q.quad_flags_ignored = 0;
    q.search_flags = 0x43;
}

void blast_distance(Context& ctx, const I32x3& p, std::int32_t r2, std::int16_t model, std::uint64_t owner) {
    if (!ctx.level) return;
    // The search takes both a radius and its square: 102400 gives 320. The cap keeps the radius
    // within a signed 16-bit range.
    const auto radius = static_cast<std::uint16_t>(std::min<std::uint32_t>(math::isqrt(static_cast<std::uint32_t>(r2)), 0x7FFF));
    const math::SVec3 centre{util::trunc<std::int16_t>(p[0]), util::trunc<std::int16_t>(p[1]), util::trunc<std::int16_t>(p[2])};
    for (const std::uint64_t inst : coll::instances_near(*ctx.level, centre, radius, r2)) {
        const std::int32_t type = ctx.level->instances[inst].w60;
        if (type == CRATE_A || type == CRATE_B) ctx.tick.crate_hits.push_back({inst, model, owner});
        else if (type == DOOR) ctx.tick.opened_doors.push_back(inst);
    }
}

// Turns the shorter way round a 4096-step circle and stops on the wanted heading instead of
// passing it. From 4000 to 100 with step 64, the difference is 196, so it goes up: 4064, 32, 96,
// then 100. An exact half turn of 2048 goes down.
std::int16_t turn_toward(std::int32_t heading, std::int32_t want, std::int32_t step) {
    const std::int32_t d = (want - heading) & 0xFFF;
    std::int32_t out = 0;
    if (d < 2048) out = d < step ? want : heading + step;
    else out = 4096 - d < step ? want : heading - step;
    return static_cast<std::int16_t>(out & 0xFFF);
}

std::int32_t heading_of(std::int64_t dx, std::int64_t dz) {
    // The lower bound leaves out the most negative 32-bit value, so negating either argument
    // cannot overflow.
    const auto clamp = [](std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -0x7FFFFFFF, 0x7FFFFFFF)); };
    // With x first, heading 0 points along +z, which matches the sine for x and cosine for z used
    // to build velocities.
    return math::ratan2(clamp(dx), clamp(dz));
}

std::int16_t mine_model(MineKind kind) {
    switch (kind) {
        case MineKind::Tnt: return 39;
        case MineKind::Nitro: return 6;
        case MineKind::GreenBeaker: return 71;
        case MineKind::RedBeaker: return 70;
    }
    return 39;
}

// Blasts pass over such a TNT, in flight or on a head, so it runs its own course; other kinds get
// no such exception.
bool off_ground_tnt(const Mine& m) { return m.kind == MineKind::Tnt && m.state.kind != MineState::Kind::Ground; }

// Removes a mine without a blast. It stays in the list, marked dead, so callers may use this while
// looping over the mines.
void kill_mine(Mine& m, Tick& tick) {
    tick.detonations.push_back({m.kind, m.pos, m.rot, false});
    m.pooled = false;
    m.scale_xz = 0;
    m.scale_y = 0;
    m.dead = true;
}

}  // namespace weapon

namespace weapon {

// Searches the vertical line from p + lo to p + hi, in 16-bit level coordinates.
Probe probe(Context& ctx, const I32x3& p, std::int32_t lo, std::int32_t hi) {
    Probe r;
    if (!ctx.level) return r;
    const auto x = util::trunc<std::int16_t>(p[0]), z = util::trunc<std::int16_t>(p[2]);
    const auto y0 = util::trunc<std::int16_t>(util::wadd(p[1], lo)), y1 = util::trunc<std::int16_t>(util::wadd(p[1], hi));
    // The phase's scratch record is dropped after it and only the scratchpad's findings are read:
    // its coprocessor registers need not be kept.
    coll::search_segment_values(ctx.scratch, *ctx.level, {x, y0, z}, {x, y1, z}, 0);
    const coll::Scratchpad& sps = ctx.scratch.sps;
    r.blocked = (sps.collision.step_flags & 0x4) != 0;
    r.hitbox = sps.did_touch_hitbox != 0;
    // The index is checked against the level here, which lets touch_ends_weapon use it without a
    // test of its own.
    if (r.hitbox && sps.bsp_hitbox && sps.bsp_hitbox->instance && *sps.bsp_hitbox->instance < ctx.level->instances.size()) {
        r.instance = sps.bsp_hitbox->instance;
    }
    r.ground = sps.did_touch_quadblock != 0;
    if (r.ground) {
        const math::SVec3 h = sps.quad_block_coll.hit_pos;
        r.ground_pos = {h.x, h.y, h.z};
        r.normal = sps.hit.plane.normal;
        r.quad = sps.hit.quad;
    }
    return r;
}

const DoorView* door_of(const Context& ctx, std::uint64_t instance) {
    for (const DoorView& d : ctx.doors) {
        if (d.instance == instance) return &d;
    }
    return nullptr;
}

// Tells whether a touched hitbox stops the weapon, and records crate hits and door openings on the
// way. A crate can be hit while the weapon flies on, since its types are among those let through
// at the end.
bool touch_ends_weapon(Context& ctx, const Probe& pr, const I32x3& pos, std::int16_t model, std::uint64_t owner) {
    if (!pr.instance) return true;
    const std::uint64_t inst = *pr.instance;
    const std::int32_t type = ctx.level->instances[inst].w60;
    if (type == CRATE_A || type == CRATE_B) ctx.tick.crate_hits.push_back({inst, model, owner});
    if (const DoorView* door = door_of(ctx, inst)) {
        // Distance from the door's plane, scaled by the length of its normal; height plays no
        // part. A door that is open or still too far away does not stop the weapon.
        const std::int64_t dist = (std::int64_t{pos[0]} - door->x0) * door->nx + (std::int64_t{pos[2]} - door->z0) * door->nz;
        if (!door->opened && (dist < 0 ? -dist : dist) < 0x81000) {
            ctx.tick.opened_doors.push_back(inst);
            return true;
        }
        return false;
    }
    // Types 2, 7 and 8 let weapons through.
    return type < 0 || type > 8 || ((0x184u >> type) & 1) == 0;
}

}  // namespace weapon
