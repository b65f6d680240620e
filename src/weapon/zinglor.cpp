/*
 * Moves each homing weapon one frame along the track's node graph and resolves what it meets.
 * CHASE steers straight at the target kart, TO_NODE steers at node_curr, and with neither flag the
 * weapon glides along the segment from node_curr to node_next. step_one runs targeting, motion,
 * level probes and contacts in that order, each working on what the one before left in the
 * Zinglor. Hits and sounds go into the shared Tick. An ending weapon first plays a short fade, and
 * only then is it marked dead and dropped from the list.
 */
#include <algorithm>

#include "math/fixed.hpp"
#include "util/int.hpp"
#include "weapon/step.hpp"

namespace weapon {

namespace {

// CHASE and TO_NODE exclude each other, so code that sets one clears the other or has seen it
// clear. TURNED lasts until the next frame's targeting has run.
constexpr std::uint16_t POWERED = 0x1, CHASE = 0x4, TO_NODE = 0x8, LOST_KART = 0x10, STRUCK = 0x40, ON_PATH = 0x100,
                        TURNED = 0x200;
// Stands for no node. Nodes::at refuses this index and anything above it, so a missing link can be
// passed on without a test.
constexpr std::uint8_t NONE = 255;
// Bounds every forward walk, because the links can form a loop or have zero length.
constexpr std::int32_t WALK_LIMIT = 256;

struct Fade {
    I16x3 scale;
    std::int32_t height;
};
// One entry per fade frame. start_fade applies entry 0 and step_one entries 1 to 5, with each
// height measured from the y where the fade began.
constexpr std::array<Fade, 6> FADE = {{{{4505, 5120, 4096}, -64},
                                       {{5226, 8192, 4096}, -256},
                                       {{5600, 5501, 4096}, -87},
                                       {{5272, 3183, 4096}, 57},
                                       {{4242, 1411, 3337}, 167},
                                       {{2878, 437, 1668}, 228}}};

// Saturates instead of truncating: a plain cast would turn 256 into node 0, a real node.
std::uint8_t node_u8(std::uint64_t n) { return n < NONE ? static_cast<std::uint8_t>(n) : NONE; }

// dist_from_ground keeps the starting y for the later fade heights, so it is saved before the drop
// of 64, which matches the first entry's height. The sounds are also placed before the drop.
void start_fade(Zinglor& z, Tick& tick, int sounds) {
    z.dist_from_ground = z.pos[1];
    for (int i = 0; i < sounds; ++i) tick.sounds.push_back({79, z.pos});
    z.fading = true;
    z.scale = FADE[0].scale;
    z.pos[1] = util::wsub(z.pos[1], 64);
    z.fade_frame = 1;
}

// A trig value of 4096 gives 4096 * 7 >> 8 = 112, the same distance a frame as the path glide adds
// to path_progress.
std::int16_t velocity_of(std::int32_t trig) { return static_cast<std::int16_t>(util::shr(trig * 7, 8)); }

// Sets only the horizontal velocity from the heading. The caller looks after vel[1].
void head_along(Zinglor& z) {
    const auto [s, c] = math::sin_cos(z.rot_y);
    z.vel[0] = velocity_of(s);
    z.vel[2] = velocity_of(c);
}

std::int64_t square(std::int64_t v) { return v * v; }

}  // namespace

const loader::level::RestartPoint* Nodes::at(std::uint64_t index) const {
    if (!level || index >= NONE) return nullptr;
    return level->checkpoint_node(static_cast<std::uint32_t>(index));
}
std::uint8_t Nodes::next(std::uint64_t index) const {
    const auto* n = at(index);
    return n ? n->b8 : NONE;
}
std::uint8_t Nodes::prev(std::uint64_t index) const {
    const auto* n = at(index);
    return n ? n->b10 : NONE;
}
// A missing node reads as the origin, so distance and heading sums still work without a null test.
I32x3 Nodes::pos(std::uint64_t index) const {
    const auto* n = at(index);
    if (!n) return {0, 0, 0};
    return {n->pos.x, n->pos.y, n->pos.z};
}
// A w6 of 100 means 800 level units. Node 0's distance serves as the lap length in pick_target.
std::int64_t Nodes::distance(std::uint64_t index) const {
    const auto* n = at(index);
    return n ? std::int64_t{n->w6} * 8 : 0;
}

// Chooses between the main link b8 and the fork link b9. The fork is considered only when b9 names
// a node that exists.
std::uint8_t path_next(const Nodes& nodes, std::uint64_t index, std::uint8_t branch) {
    const auto* n = nodes.at(index);
    if (!n) return NONE;
    const std::uint8_t a = n->b9;
    if (a == NONE || !nodes.at(a)) return n->b8;
    if (a == branch) return a;
    // The fork's other way when the kart's branch node lies within three steps down it.
    std::uint8_t x = a;
    // Returns the fork's first node, not the one that matched. With a = 20 and branch = 22, where
    // 20 leads to 21 and 21 to 22, the first pass finds 21, x moves to 21, the second finds 22,
    // and 20 is returned.
    for (int i = 0; i < 3; ++i) {
        if (nodes.next(x) == branch) return a;
        const auto* xn = nodes.at(x);
        if (!xn) break;
        x = xn->b9 != NONE ? xn->b9 : xn->b8;
    }
    return n->b8;
}

std::uint8_t node_behind(const Nodes& nodes, std::uint8_t node, std::uint8_t branch, std::uint32_t distance) {
    std::uint8_t n = node;
    for (std::int32_t i = 0; i < WALK_LIMIT; ++i) {
        const std::uint8_t next = path_next(nodes, n, branch);
        // With nodes 1000, 800 and 600 from the finish and a distance of 700, the walk moves to
        // 800 and stops there because 600 is too near. The start node itself is not tested.
        if (!nodes.at(next) || nodes.distance(next) < distance) break;
        n = next;
    }
    return n;
}

// Writes only node_curr_index. step_one copies it into node_curr when the weapon goes back to
// steering by nodes.
void advance_path_node(const Nodes& nodes, Zinglor& z, std::uint8_t node, std::uint8_t branch, std::uint32_t distance) {
    z.node_curr_index = node_behind(nodes, node, branch, distance);
}

namespace zinglor {

std::optional<std::uint64_t> pick_target(const RankTable& ranks, const Nodes& nodes, std::span<const KartView> karts,
                                         const Zinglor& z) {
    // Without the powered bit, rank order alone decides, and an empty result means no other kart
    // is still racing.
    if ((z.flags & POWERED) == 0) {
        for (const auto& entry : ranks) {
            if (entry && *entry != z.parent && *entry < karts.size() && !karts[*entry].finished) return entry;
        }
        return std::nullopt;
    }
    // The zinglor's own distance to the finish, from its stretch of path.
    const std::uint8_t n1 = nodes.next(z.node_curr);
    const std::uint8_t n2 = nodes.next(n1);
    // The vector runs from n2 back to n1, so proj is positive while the weapon is still short of
    // n1 and adds to the distance left.
    const I32x3 a = nodes.pos(n1), b = nodes.pos(n2);
    const std::int64_t vx = std::int64_t{a[0]} - b[0], vy = std::int64_t{a[1]} - b[1], vz = std::int64_t{a[2]} - b[2];
    const std::int64_t len = math::isqrt64(square(vx) + square(vy) + square(vz));
    std::int64_t proj = 0;
    // Two nodes at one spot, or two missing ones, give length zero. proj then stays 0 and the
    // division is skipped.
    if (len != 0) {
        const std::int64_t ux = vx * 4096 / len, uy = vy * 4096 / len, uz = vz * 4096 / len;
        proj = ((std::int64_t{z.pos[0]} - a[0]) * ux + (std::int64_t{z.pos[1]} - a[1]) * uy +
                (std::int64_t{z.pos[2]} - a[2]) * uz) >> 12;
    }
    const std::int64_t lap = nodes.distance(0);
    // The extra 512 lets a kart slightly behind still count as close. At 2300 from the finish e is
    // 2812, so a kart at 2700 has a gap of 112 although it is 400 behind.
    std::int64_t e = nodes.distance(n1) + 512 + proj;
    if (lap != 0) e %= lap;
    std::optional<std::uint64_t> best;
    std::int64_t best_gap = 0;
    for (std::size_t k = 0; k < karts.size() && k < 8; ++k) {
        const KartView& v = karts[k];
        if (((z.drivers_hit >> k) & 1) != 0 || v.finished || v.out_of_play) continue;
        std::int64_t gap = e - std::int64_t{v.distance_to_finish};
        // The remainder keeps the sign of a negative gap, hence the second round. With a lap of
        // 20000, a gap of -188 becomes 19812, which ranks that kart as almost a lap ahead.
        if (lap != 0) gap = ((gap % lap) + lap) % lap;
        // The strict comparison leaves a tie with the lower kart index.
        if (!best || gap < best_gap) {
            best = k;
            best_gap = gap;
        }
    }
    return best;
}

// Compares the node just behind the target with node_curr, then with up to two nodes back and two
// ahead. A weapon already in CHASE is left alone, so callers that want a new decision must clear
// that flag first.
void check_near_target(const Nodes& nodes, const KartView& t, Zinglor& z) {
    if (z.flags & CHASE) return;
    const std::uint8_t behind = node_behind(nodes, t.checkpoint, t.branch, t.distance_to_finish);
    bool near = behind == z.node_curr;
    std::array<std::uint8_t, 2> back = {node_u8(z.node_curr), node_u8(z.node_curr)};
    std::uint8_t ahead = node_u8(z.node_curr);
    for (int step = 0; step < 2 && !near; ++step) {
        std::array<std::uint8_t, 2> links{};
        for (std::size_t s = 0; s < 2; ++s) {
            const auto* n = nodes.at(back[s]);
            // One chain follows b10 at both steps and the other b11, which covers both ways into a
            // junction.
            links[s] = n ? (s == 0 ? n->b10 : n->b11) : NONE;
        }
        back = links;
        ahead = path_next(nodes, ahead, t.branch);
        // The existence test matters because a chain that has run out holds 255, and a missing
        // node behind the target would otherwise match it.
        near = (nodes.at(behind) != nullptr) && (behind == back[0] || behind == back[1] || behind == ahead);
    }
    if (near) z.flags = static_cast<std::uint16_t>((z.flags & ~(CHASE | TO_NODE)) | CHASE);
}

}  // namespace zinglor

// Does nothing for a weapon that has a target but has not yet had ON_PATH set, so one just
// launched is not turned back.
void reflect(const Nodes& nodes, Zinglor& z, Tick& tick, bool& ended) {
    if (ended || (z.target && (z.flags & ON_PATH) == 0)) return;
    if (z.flags & CHASE) z.flags = static_cast<std::uint16_t>((z.flags & ~(CHASE | TO_NODE | TURNED)) | TURNED | TO_NODE);
    for (std::size_t a = 0; a < 3; ++a) {
        // Negating first and then adding takes back the move just made: 1000 to 1112 at speed 112
        // returns to 1000 with speed -112.
        z.vel[a] = static_cast<std::int16_t>(-z.vel[a]);
        z.pos[a] = util::wadd<std::int32_t>(z.pos[a], z.vel[a]);
    }
    z.turn_around_frames = static_cast<std::int16_t>(z.turn_around_frames + 1);
    // Nothing in this file resets the counter, so turns at separate obstacles add up to the same
    // limit.
    if (z.turn_around_frames >= 121 || !z.target) {
        start_fade(z, tick, 2);
        ended = true;
        return;
    }
    // Every fourth call steps back one node and faces it, keeping the old node as the next one.
    if (z.turn_around_frames % 4 == 0) {
        z.node_next = z.node_curr;
        z.node_curr = nodes.prev(z.node_curr);
        const I32x3 aim = nodes.pos(z.node_curr);
        z.rot_y = static_cast<std::int16_t>(heading_of(std::int64_t{aim[0]} - z.pos[0], std::int64_t{aim[2]} - z.pos[2]) & 0xFFF);
    }
}

namespace {

void chase_decision(const Nodes& nodes, std::span<const KartView> karts, Zinglor& z) {
    if (z.target && *z.target < karts.size()) zinglor::check_near_target(nodes, karts[*z.target], z);
}

// z refers into w.zinglors, so nothing here may add to or erase from that list. Once ended is set,
// the later phases are skipped and the fade takes over from the next frame.
void step_one(Weapons& w, std::size_t i, Context& ctx, const RankTable& ranks, const Nodes& nodes) {
    Zinglor& z = w.zinglors[i];
    if (z.fading) {
        // After entry 5 the counter is 6, which ends the weapon. The test also keeps the table
        // index below in range. zinglor_held stays set through the whole fade.
        if (z.fade_frame > 5 || z.fade_frame < 0) {
            z.dead = true;
            w.zinglor_held = false;
            return;
        }
        const Fade& f = FADE[static_cast<std::size_t>(z.fade_frame)];
        z.scale = f.scale;
        z.pos[1] = util::wadd(z.dist_from_ground, f.height);
        z.fade_frame += 1;
        return;
    }
    const std::span<const KartView> karts = ctx.karts;
    bool ended = false;

    // Targeting.
    if (z.target && *z.target < karts.size()) {
        const KartView& t = karts[*z.target];
        if ((z.flags & CHASE) && t.out_of_play) {
            // CHASE has to go before chase_decision, which would otherwise return at once.
            // node_curr is then refreshed from the last ground touched, because a chase leaves it
            // stale and a powered pick measures from it.
            z.flags = static_cast<std::uint16_t>((z.flags & ~(CHASE | TO_NODE | LOST_KART)) | TO_NODE | LOST_KART);
            z.node_curr = z.node_next_index;
            z.node_next = path_next(nodes, z.node_curr, t.branch);
            z.target = zinglor::pick_target(ranks, nodes, karts, z);
            chase_decision(nodes, karts, z);
        }
        // A weapon that is not chasing picks afresh each frame, except in the frame after reflect
        // set TURNED, when it keeps its target.
        if ((z.flags & (CHASE | TURNED)) == 0) {
            z.target = zinglor::pick_target(ranks, nodes, karts, z);
            chase_decision(nodes, karts, z);
        }
    }
    z.flags = static_cast<std::uint16_t>(z.flags & ~TURNED);

    // Motion.
    if (z.target && *z.target < karts.size()) {
        const KartView& t = karts[*z.target];
        // Drops the 8 fraction bits so the kart's physics position is in the weapon's level units.
        const I32x3 tp = {util::shr(t.phys_pos[0], 8), util::shr(t.phys_pos[1], 8), util::shr(t.phys_pos[2], 8)};
        const std::int64_t dx = std::int64_t{tp[0]} - z.pos[0], dz = std::int64_t{tp[2]} - z.pos[2];
        z.distance_to_target = static_cast<std::uint32_t>(static_cast<std::uint64_t>(square(dx) + square(dz)));
        if (z.flags & (CHASE | TO_NODE)) {
            const I32x3 aim = (z.flags & CHASE) ? tp : nodes.pos(z.node_curr);
            const std::int64_t ax = std::int64_t{aim[0]} - z.pos[0], az = std::int64_t{aim[2]} - z.pos[2];
            const std::int64_t d2 = square(ax) + square(az);
            // 16384 is 128 squared: this close to the node the weapon goes over to gliding from
            // the next frame.
            if ((z.flags & CHASE) == 0 && d2 < 16384) {
                z.flags = static_cast<std::uint16_t>((z.flags & ~(CHASE | TO_NODE | ON_PATH | TURNED)) | ON_PATH);
            }
            // The turn sharpens with nearness: at 256 units d2 is 65536 and the step 1024 - 128 =
            // 896. From d2 = 393216 outward it stays at 256, and while parent_safety runs it is
            // 64.
            std::int64_t step = 1024 - (d2 >> 9);
            if (!(step > 256 && d2 < 0x90000)) step = 256;
            if (z.parent_safety > 0) step = 64;
            z.rot_y = turn_toward(z.rot_y, heading_of(ax, az), static_cast<std::int32_t>(step));
            head_along(z);
            const std::int64_t dy = std::int64_t{aim[1]} - z.pos[1];
            if (dy > 0) {
                // Climbs 4 faster each frame, but not past the aim or above 96: speed 10 with dy
                // 200 gives 14, with dy 9 it gives 9. The descent below mirrors this down to -96.
                z.vel[1] = static_cast<std::int16_t>(std::min<std::int64_t>({z.vel[1] + 4, dy, 96}));
            } else if (dy < 0) {
                const std::int64_t vy = std::max<std::int64_t>(z.vel[1] - 4, dy);
                z.vel[1] = static_cast<std::int16_t>(vy < -95 ? -96 : vy);
            }
            for (std::size_t a = 0; a < 3; ++a) z.pos[a] = util::wadd<std::int32_t>(z.pos[a], z.vel[a]);
        } else {
            auto length = [&](std::uint64_t from, std::uint64_t to) {
                const I32x3 a = nodes.pos(from), b = nodes.pos(to);
                return math::isqrt64(square(std::int64_t{b[0]} - a[0]) + square(std::int64_t{b[1]} - a[1]) +
                                     square(std::int64_t{b[2]} - a[2]));
            };
            std::int64_t s = length(z.node_curr, z.node_next);
            std::int64_t p = std::int64_t{z.path_progress} + 112;
            // Progress 950 on a segment of 1000 becomes 1062, so the weapon starts the next
            // segment at 62. A zero length would keep this loop going without the walk limit.
            for (std::int32_t n = 0; n < WALK_LIMIT && p >= s; ++n) {
                p -= s;
                z.node_curr = z.node_next;
                z.node_next = path_next(nodes, z.node_curr, t.branch);
                s = length(z.node_curr, z.node_next);
            }
            z.path_progress = static_cast<std::int32_t>(std::clamp<std::int64_t>(p, INT32_MIN, INT32_MAX));
            // The share of the segment covered, with 4096 as the whole: 250 of 1000 gives 1024. An
            // empty segment leaves the weapon on its first node.
            const std::int64_t k = s != 0 ? p * 4096 / s : 0;
            const I32x3 a = nodes.pos(z.node_curr), b = nodes.pos(z.node_next);
            for (std::size_t c = 0; c < 3; ++c) {
                z.pos[c] = static_cast<std::int32_t>(a[c] + (((std::int64_t{b[c]} - a[c]) * k) >> 12));
            }
            z.rot_y = static_cast<std::int16_t>(heading_of(std::int64_t{b[0]} - a[0], std::int64_t{b[2]} - a[2]) & 0xFFF);
            // The glide sets the position directly, but reflect and a weapon without a target move
            // by vel, so it must match the heading.
            head_along(z);
            z.vel[1] = 0;
        }
    } else {
        // Without a target the weapon coasts on its last velocity until the level probes end it.
        for (std::size_t a = 0; a < 3; ++a) z.pos[a] = util::wadd<std::int32_t>(z.pos[a], z.vel[a]);
    }

    // The level.
    const Probe pr = probe(ctx, z.pos, -128, 128);
    if (pr.blocked) reflect(nodes, z, ctx.tick, ended);
    // A touch that ends other weapons only turns this one back.
    if (pr.hitbox && touch_ends_weapon(ctx, pr, z.pos, 54, z.parent)) reflect(nodes, z, ctx.tick, ended);
    const bool homing = (z.flags & (CHASE | TO_NODE)) != 0;
    auto take_node = [&](const Probe& g) {
        z.flags |= ON_PATH;
        // No null test on the level is needed, since a probe without one finds no ground. A quad
        // without a checkpoint leaves the last known node in place.
        if (g.quad && *g.quad < ctx.level->quad_blocks.size()) {
            const std::uint8_t n = ctx.level->quad_blocks[*g.quad].checkpoint;
            if (n != NONE) z.node_next_index = n;
        }
    };
    if (!ended) {
        if (pr.ground) {
            take_node(pr);
            z.vel[1] = 0;
            if (homing) z.pos[1] = std::max(z.pos[1], pr.ground_pos[1]);
        } else {
            // Ground far below still counts as track, so a jump does not turn the weapon back.
            // Over nothing at all a gliding weapon carries on, because its nodes hold it on
            // course.
            const Probe deep = probe(ctx, z.pos, -2304, 128);
            if (deep.ground) take_node(deep);
            else if (homing || !z.target) reflect(nodes, z, ctx.tick, ended);
        }
    }

    // Karts, then mines.
    bool struck_out = false;
    if (!ended) {
        std::optional<std::size_t> contact;
        for (std::size_t k = 0; k < karts.size() && !contact; ++k) {
            const KartView& v = karts[k];
            if (v.out_of_play || (k == z.parent && z.parent_safety != 0)) continue;
            const std::int64_t dx = std::int64_t{v.pos[0]} - z.pos[0], dy = std::int64_t{v.pos[1]} - z.pos[1],
                               dz = std::int64_t{v.pos[2]} - z.pos[2];
            // 192 units across and 384 up or down.
            if (square(dx) + square(dz) < 36864 && square(dy) < 147456) contact = k;
        }
        if (contact && *contact != z.parent) {
            const std::size_t k = *contact;
            const KartView& v = karts[k];
            ctx.tick.hits.push_back({k, z.parent, HitReason::Zinglor, 2, false});
            ctx.tick.damage_colors.push_back({k, 30});
            z.flags |= STRUCK;
            const bool is_target = z.target && *z.target == k;
            // Rank 0 has no kart ahead of it, so even a powered weapon ends there.
            if (((z.flags & POWERED) == 0 && is_target) || v.rank == 0) {
                start_fade(z, ctx.tick, 1);
                ended = struck_out = true;
            } else {
                if (k < 32) z.drivers_hit |= 1u << k;
                // Ranks become kart bits: a hit on rank 3 marks the karts at ranks 3 to 7, leaving
                // a powered weapon those in front. The guards keep the shift below 32.
                for (std::int32_t r = std::max<std::int32_t>(v.rank, 0); r < 8; ++r) {
                    const auto& e = ranks[static_cast<std::size_t>(r)];
                    if (e && *e < 32) z.drivers_hit |= 1u << *e;
                }
                if (is_target) {
                    // Read before the flag is cleared, because only a chase leaves the path nodes
                    // behind and needs them advanced to the struck kart.
                    const bool was_chasing = (z.flags & CHASE) != 0;
                    z.flags = static_cast<std::uint16_t>(z.flags & ~CHASE);
                    z.target = zinglor::pick_target(ranks, nodes, karts, z);
                    if (!z.target) {
                        start_fade(z, ctx.tick, 1);
                        ended = true;
                    } else {
                        chase_decision(nodes, karts, z);
                        if (was_chasing) advance_path_node(nodes, z, v.checkpoint, v.branch, v.distance_to_finish);
                        if ((z.flags & CHASE) == 0) {
                            if (z.node_curr_index != NONE) z.node_curr = z.node_curr_index;
                            // Indexing is in range because pick_target returns only indexes below
                            // karts.size().
                            z.node_next = path_next(nodes, z.node_curr, karts[*z.target].branch);
                            z.flags |= TO_NODE;
                        }
                    }
                }
            }
        } else if (!contact) {
            // Searches from the newest entry and stops at the first mine within 96 units, even one
            // it does not kill.
            for (std::size_t j = w.mines.size(); j-- > 0;) {
                Mine& m = w.mines[j];
                if (!within(m.pos, z.pos, 9216)) continue;
                if (!m.dead && !off_ground_tnt(m)) kill_mine(m, ctx.tick);
                break;
            }
        }
    }
    if (!struck_out && z.parent_safety != 0) z.parent_safety = static_cast<std::int16_t>(z.parent_safety - 1);
    // Reached only in the frame the ending begins, as fading weapons return at the top.
    if (ended) {
        for (Projectile& p : w.projectiles) {
            if (p.kind == ProjectileKind::Bomb && p.parent == z.parent) p.flags |= 0x4000;
        }
    }
}

}  // namespace

// Removal waits until all weapons have stepped, so the indexes hold during the loop.
void zinglors_step(Weapons& w, Context& ctx, const RankTable& ranks) {
    const Nodes nodes{ctx.level};
    for (std::size_t i = 0; i < w.zinglors.size(); ++i) {
        if (!w.zinglors[i].dead) step_one(w, i, ctx, ranks, nodes);
    }
    std::erase_if(w.zinglors, [](const Zinglor& z) { return z.dead; });
}

}  // namespace weapon
