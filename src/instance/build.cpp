/*
 * Turns a level's instance definitions into typed lists of moving objects with their starting
 * state. build first copies the paths, then passes each definition to Builder::add, which chooses
 * a type by number or model name and fills a record from the definition, the paths and the level's
 * extra words. Each record keeps the index of its definition. Animation frame counts come from the
 * raw payload through setup_model, and definitions that lack a needed path are skipped.
 */
#include <optional>
#include <string_view>

#include "instance/instances.hpp"
#include "loader/dram.hpp"
#include "math/fixed.hpp"
#include "util/bytes.hpp"
#include "util/int.hpp"

namespace instance {

namespace {

using loader::level::InstanceDef;
using util::shr;
using util::wsub;

constexpr std::uint64_t LOD_ANIMATION_COUNT = 52;
constexpr std::uint64_t LOD_ANIMATIONS = 56;

// Offsets are 64-bit, so a 32-bit pointer plus a field offset can't wrap before the check.
std::optional<std::uint32_t> word_at(std::span<const std::uint8_t> p, std::uint64_t off) {
    if (!util::in_bounds(p.size(), off, 4)) return std::nullopt;
    return util::load_le<std::uint32_t>(p.data() + off);
}
std::optional<std::uint16_t> half_at(std::span<const std::uint8_t> p, std::uint64_t off) {
    if (!util::in_bounds(p.size(), off, 2)) return std::nullopt;
    return util::load_le<std::uint16_t>(p.data() + off);
}

// The last character of the name as a digit; a non-ASCII last character ends in a continuation
// byte, which is never one.
std::optional<std::uint32_t> digit_of(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const auto c = static_cast<std::uint8_t>(name.back());
    if (c < '0' || c > '9') return std::nullopt;
    return c - std::uint32_t{'0'};
}

std::uint8_t last_byte(std::string_view name) { return name.empty() ? 0 : static_cast<std::uint8_t>(name.back()); }

// A missing digit or an index past the end of extra_words gives 0.
std::uint16_t table(const loader::level::Level& level, std::optional<std::uint32_t> t) {
    if (!t || *t >= level.extra_words.size()) return 0;
    return level.extra_words[*t];
}

math::SVec3 svec(loader::level::SVec3 v) { return {v.x, v.y, v.z}; }
I32x3 widen(loader::level::SVec3 v) { return {v.x, v.y, v.z}; }
math::SVec3 sub16(math::SVec3 a, math::SVec3 b) {
    return {wsub(a.x, b.x), wsub(a.y, b.y), wsub(a.z, b.z)};
}

// The pitch and yaw that face along `delta` (a minecart's segment, from minus to).
std::pair<std::int16_t, std::int16_t> segment_angles(math::SVec3 d) {
    // Unsigned, as two squares of -32768 add up to 2^31, which a signed 32-bit value can't hold.
    const auto sq = [](std::int16_t v) { return static_cast<std::uint32_t>(std::int32_t{v} * v); };
    const std::uint32_t len = math::isqrt(sq(d.x) + sq(d.z));
    const auto pitch = static_cast<std::int16_t>(math::ratan2(d.y, static_cast<std::int32_t>(len)));
    // The delta points from the target back to the start, so half a turn, 2048 of 4096, is taken
    // off.
    const auto yaw = static_cast<std::int16_t>(math::ratan2(d.x, d.z) - 2048);
    return {pitch, yaw};
}

struct Builder {
    const loader::level::Level& level;
    std::span<const std::uint8_t> payload;
    LevelInstances out;
    gte::Gte gte;

    AnimFrames frames(const InstanceDef& def) const { return setup_model(payload, def.model_ptr); }
    math::Matrix rotation(const InstanceDef& def) { return math::matrix_from_angles(gte, svec(def.s54)); }

    void add(const InstanceDef& def, std::uint64_t i) {
        // The w60 number decides first: a crate is made whatever its model name. Other definitions
        // go by model, and an unknown one adds nothing.
        switch (def.w60) {
            case 7: return crate(i, CRATE_FRUIT);
            case 8: return crate(i, CRATE_WEAPON);
            case 92:
            case 100:
            case 101: return crate(i, CRATE_PLAIN);
            default: break;
        }
        const std::string_view model = def.model_name;
        // The digit comes from the instance's own name, not the model's, and selects a delay, path
        // or starting point below.
        const std::optional<std::uint32_t> digit = digit_of(def.name);
        const I32x3 pos = widen(def.pos);
        if (model == "armadillo") {
            const math::Matrix m = rotation(def);
            Armadillo a;
            a.anim_frames = frames(def);
            a.instance = i;
            a.pos = pos;
            // The third column of the rotation serves as the heading, scaled down by 128: an entry
            // of 4096 gives 32.
            a.vel = {static_cast<std::int16_t>(shr<std::int16_t>(m.m[0][2], 7)),
                     static_cast<std::int16_t>(shr<std::int16_t>(m.m[2][2], 7))};
            const auto yaw = static_cast<std::int16_t>(def.s54.y & 0xFFF);
            a.angles = {def.s54.x, yaw, def.s54.z};
            // Flipping bit 11 adds or removes half a turn: 768 becomes 2816. The mask above keeps
            // yaw in 0-4095, so the result stays in that range too.
            a.target_yaw = static_cast<std::int16_t>(yaw ^ 0x800);
            a.delay = static_cast<std::int16_t>(table(level, digit));
            a.matrix = m;
            a.rolling = 1;
            out.armadillos.push_back(a);
        } else if (model == "fireball") {
            Fireball f;
            f.instance = i;
            f.pos = pos;
            f.base_y = def.pos.y;
            f.vel_y = 96;
            f.delay = (digit && (*digit & 1)) ? 1440 : 0;
            out.fireballs.push_back(f);
        } else if (model == "flamejet") {
            const math::Matrix m = rotation(def);
            FlameJet j;
            j.instance = i;
            j.pos = pos;
            // Multiplied in 32 bits before the shift, as 75 × 4096 doesn't fit in 16. An entry of
            // 4096 gives -9600 here and 9600 for z.
            j.dir = {static_cast<std::int16_t>(shr(-75 * std::int32_t{m.m[0][2]}, 5)),
                     static_cast<std::int16_t>(shr(75 * std::int32_t{m.m[2][2]}, 5))};
            j.delay = table(level, digit);
            j.matrix = m;
            out.flame_jets.push_back(j);
        } else if (model == "minecart") {
            const std::uint64_t n = out.minecart_path.size();
            if (n < 3) return;
            // Spreads the starts over the path: with 30 points, digit 0 or none starts at 1, digit
            // 1 at 10 and the others at 20. Having at least 3 points keeps k at 1 or more, so k -
            // 1 is a valid index.
            const std::uint64_t k = !digit || *digit == 0 ? 1 : *digit == 1 ? n / 3 : 2 * n / 3;
            Minecart c;
            c.anim_frames = frames(def);
            c.instance = i;
            c.point_index = k;
            c.pos = pos;
            c.from = out.minecart_path[k - 1];
            c.to = out.minecart_path[k];
            c.delta = sub16(c.from, c.to);
            const auto [pitch, yaw] = segment_angles(c.delta);
            c.target_angles = {pitch, yaw, 0};
            out.minecarts.push_back(c);
        } else if (model == "barrel" || model == "snowball") {
            // The digit is a path index; without a path of two points or more no roller is made.
            if (!digit || *digit >= out.paths.size() || out.paths[*digit].size() < 2) return;
            out.rollers.push_back({{}, i, *digit, model == "barrel"});
        } else if (model == "drum") {
            if (out.paths.empty() || out.paths[0].empty()) return;
            const std::uint64_t start = last_byte(def.name) == '0' ? out.minecart_path.size() / 2 : 1;
            out.drums.push_back({frames(def), i, start});
        } else if (model == "turtle") {
            Turtle t;
            t.anim_frames = frames(def);
            t.instance = i;
            // ASCII digits are odd exactly when their codes are, so the byte's low bit is enough.
            // An empty name gives 0 and takes the second branch.
            if (last_byte(def.name) & 1) {
                // Starts at animation 0's frame count, which is 0 if the model couldn't be read.
                t.anim_frame = static_cast<std::int16_t>(t.anim_frames[0]);
                t.rising = false;
                t.sunk = 0;
            } else {
                t.rising = true;
                t.sunk = 1;
            }
            out.turtles.push_back(t);
        } else if (model == "spider") {
            Spider s;
            s.anim_frames = frames(def);
            s.instance = i;
            s.pos = {pos[0], pos[1] + 1216, pos[2]};
            s.base_y = pos[1];
            s.scale = 8192;
            // An empty optional equals neither number, so a name without a digit gives 0.
            s.delay = digit == 3u ? 91 : digit == 2u ? 69 : 0;
            s.matrix = rotation(def);
            s.at_rest = 1;
            s.dropping = true;
            out.spiders.push_back(s);
        } else if (model == "seal") {
            if (!digit || *digit >= level.position_paths.size() || level.position_paths[*digit].size() < 2) return;
            const auto& path = level.position_paths[*digit];
            Seal s;
            s.anim_frames = frames(def);
            s.instance = i;
            s.pos = pos;
            s.start = svec(path[0]);
            s.delta = sub16(svec(path[0]), svec(path[1]));
            s.angles = {def.s54.x, def.s54.y, def.s54.z};
            s.saved_angles = s.angles;
            s.matrix = rotation(def);
            s.forward = true;
            out.seals.push_back(s);
        } else if (model == "teeth") {
            Door d;
            d.anim_frames = frames(def);
            d.instance = i;
            d.pos = pos;
            d.matrix = rotation(def);
            out.doors.push_back(d);
        } else if (model == "plant") {
            Plant p;
            p.anim_frames = frames(def);
            p.instance = i;
            p.pos = pos;
            p.matrix = rotation(def);
            if (digit) {
                // Two words per digit: digit 3 reads words 6 and 7. Without a digit both fields
                // keep their defaults.
                p.sleep = table(level, 2 * *digit);
                p.side = table(level, 2 * *digit + 1) != 0;
            }
            out.plants.push_back(p);
        } else if (model == "fruit") {
            out.fruits.push_back({{}, i, 0});
        }
    }

    void crate(std::uint64_t i, std::uint8_t kind) {
        Crate c;
        c.instance = i;
        c.scale = CRATE_WHOLE;
        c.kind = kind;
        out.crates.push_back(c);
    }
};

}  // namespace

// Follows offsets through the payload: from the model to its first LOD, from there to the
// animation table, and from each entry to a half-word with the frame count. A read out of bounds
// ends the walk, and counts not reached stay 0.
AnimFrames setup_model(std::span<const std::uint8_t> p, std::uint32_t offset) {
    AnimFrames counts{};
    if (offset == 0) return counts;
    const auto lod_count = half_at(p, std::uint64_t{offset} + 18);
    const auto lods = word_at(p, std::uint64_t{offset} + 20);
    if (!lod_count || !lods || *lod_count == 0) return counts;
    const auto count = word_at(p, std::uint64_t{*lods} + LOD_ANIMATION_COUNT);
    const auto table_at = word_at(p, std::uint64_t{*lods} + LOD_ANIMATIONS);
    if (!count || !table_at) return counts;
    for (std::uint32_t j = 0; j < counts.size() && j < *count; ++j) {
        const auto anim = word_at(p, std::uint64_t{*table_at} + 4 * j);
        if (!anim) break;
        const auto frame_word = half_at(p, std::uint64_t{*anim} + 16);
        if (!frame_word) break;
        // Drops the top bit: 0x8014 counts as 20 frames.
        counts[j] = *frame_word & 0x7FFFu;
    }
    return counts;
}

LevelInstances LevelInstances::build(const loader::level::Level& level, const loader::dram::Dram& dram) {
    return build(level, std::span<const std::uint8_t>(dram.payload));
}

LevelInstances LevelInstances::build(const loader::level::Level& level, std::span<const std::uint8_t> payload) {
    Builder b{level, payload, {}, {}};
    // Must come before the loop, since add picks minecart and drum starts from this path. With no
    // position paths it stays empty and no minecart is made.
    if (!level.position_paths.empty()) {
        for (const auto& p : level.position_paths[0]) b.out.minecart_path.push_back(svec(p));
    }
    b.out.paths = level.recorded_paths;
    for (std::uint64_t i = 0; i < level.instances.size(); ++i) b.add(level.instances[i], i);
    // b.out is a member, so a plain return would copy the lists instead of moving them.
    return std::move(b.out);
}

}  // namespace instance
