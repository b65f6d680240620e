#pragma once
// The weapons' frame: what they read of the karts, the level and each other, and the steps of the
// three families. Everything a weapon did in the frame goes into the working `Tick`.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "coll/records.hpp"
#include "instance/instances.hpp"
#include "loader/level.hpp"
#include "math/types.hpp"
#include "vehicle/driver.hpp"
#include "weapon/weapon.hpp"

namespace weapon {

// One kart as every weapon routine sees it, built once per phase in kart order.
struct KartView {
    I32x3 pos{};       // the model pose's translation, level units
    I32x3 phys_pos{};  // `pos_curr`, 8 fraction bits
    std::uint32_t distance_to_finish = 0;
    math::Matrix matrix{};  // the model pose's rotation
    std::int16_t rank = 0;
    std::uint8_t kart_state = 0;
    std::uint8_t character = 0;
    std::uint8_t checkpoint = 0;
    std::uint8_t branch = 0;
    bool out_of_play = false;  // never hit or targeted
    bool squished = false;
    bool hopped = false;
    bool protected_ = false;  // mask, invincibility, a held shield, or out of play
    bool finished = false;
    bool operator==(const KartView&) const = default;
};

KartView kart_view(const vehicle::Driver& driver);
void kart_views(std::span<const vehicle::Driver* const> drivers, std::vector<KartView>& out);

// Kart index by race rank.
using RankTable = std::array<std::optional<std::uint64_t>, 8>;
RankTable slots_by_rank(std::span<const KartView> karts);

using instance::DoorView;

struct Context {
    std::span<const KartView> karts;
    std::uint32_t& rng;
    Tick& tick;
    std::span<const DoorView> doors;
    bool door_opening = false;
    coll::Collision& scratch;  // every probe of the phase fills its scratchpad
    const loader::level::Level* level = nullptr;
};

// Empties the scratch collision record and sets the weapons' search filters on it.
void reset_scratch(coll::Collision& scratch);

// What a vertical probe of the level found.
struct Probe {
    bool blocked = false;  // a trigger that stops weapons
    bool hitbox = false;
    std::optional<std::uint64_t> instance;  // of the touched hitbox, when it names one in the level
    bool ground = false;
    I32x3 ground_pos{};
    math::SVec3 normal{};
    std::optional<std::uint32_t> quad;
};
// The segment from (x, y + lo, z) to (x, y + hi, z); finds nothing without a level.
Probe probe(Context& ctx, const I32x3& p, std::int32_t lo, std::int32_t hi);

// The crate and door rules for a moving weapon that touched a hitbox: true when the weapon ends.
bool touch_ends_weapon(Context& ctx, const Probe& pr, const I32x3& pos, std::int16_t model, std::uint64_t owner);
// The door view of an instance, if any.
const DoorView* door_of(const Context& ctx, std::uint64_t instance);

// Squared distance test with each axis' square gated below 2^28 first, so nothing overflows.
// Inline: the weapons ask it a few hundred times a frame.
inline bool within(const I32x3& a, const I32x3& b, std::int64_t r2) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int64_t d = std::int64_t{a[i]} - b[i];
        const std::int64_t s = d * d;
        if (s > 0x0FFFFFFF) return false;
        sum += s;
    }
    return sum < r2;
}

// The level instances around a blast: crates are reported with `model` and `owner`, doors opened.
void blast_distance(Context& ctx, const I32x3& centre, std::int32_t r2, std::int16_t model, std::uint64_t owner);

// Turns a 12-bit heading toward `want` by at most `step` along the shorter way (half a turn turns
// negative), snapping when closer; the result is in 0..4095.
std::int16_t turn_toward(std::int32_t heading, std::int32_t want, std::int32_t step);

// Heading of the vector (dx, dz).
std::int32_t heading_of(std::int64_t dx, std::int64_t dz);

// Model numbers a mine kind reports to crates.
std::int16_t mine_model(MineKind kind);
bool off_ground_tnt(const Mine& m);
// Ends a mine that a blast or contact reached: a detonation entry, and it is gone.
void kill_mine(Mine& m, Tick& tick);

// A mine ends: its blast or its spill, then it is gone.
void end_mine(std::vector<Mine>& mines, std::size_t index, Context& ctx);
// The TNT and Nitro blast of mine `index`.
void push_explosion(std::vector<Mine>& mines, std::size_t index, Context& ctx);
// One frame of every live mine, then the dead leave the list.
void mines_step(Weapons& weapons, Context& ctx);

// One frame of every live projectile, then the dead leave the list.
void projectiles_step(Weapons& weapons, Context& ctx);

// The track's path nodes, through the level's restart points.
struct Nodes {
    const loader::level::Level* level = nullptr;
    const loader::level::RestartPoint* at(std::uint64_t index) const;
    std::uint8_t next(std::uint64_t index) const;
    std::uint8_t prev(std::uint64_t index) const;
    I32x3 pos(std::uint64_t index) const;
    std::int64_t distance(std::uint64_t index) const;  // to the finish, level units
};

// The node after `index` toward a kart on `branch`; 255 when there is none.
std::uint8_t path_next(const Nodes& nodes, std::uint64_t index, std::uint8_t branch);
// From `node` forward along `branch` to the last node still at least `distance` from the finish.
std::uint8_t node_behind(const Nodes& nodes, std::uint8_t node, std::uint8_t branch, std::uint32_t distance);
// Puts `node_curr_index` on the node just behind a kart at `node` and `distance`.
void advance_path_node(const Nodes& nodes, Zinglor& z, std::uint8_t node, std::uint8_t branch, std::uint32_t distance);

namespace zinglor {
// The kart to hunt: the best-placed kart other than the owner, or with the powered bit the nearest
// kart ahead on the track that it has not passed over.
std::optional<std::uint64_t> pick_target(const RankTable& ranks, const Nodes& nodes, std::span<const KartView> karts,
                                         const Zinglor& z);
// Switches to the direct chase when the target is on the zinglor's stretch of path.
void check_near_target(const Nodes& nodes, const KartView& target, Zinglor& z);
}  // namespace zinglor

// Turning back after losing the way; ends the weapon after 120 frames or without a target.
void reflect(const Nodes& nodes, Zinglor& z, Tick& tick, bool& ended);

// One frame of every live homing weapon, then the dead leave the list.
void zinglors_step(Weapons& weapons, Context& ctx, const RankTable& ranks);

}  // namespace weapon
