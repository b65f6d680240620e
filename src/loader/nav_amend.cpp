// Laying the amendments over a level's bot paths.
#include <fmt/format.h>

#include <algorithm>

#include "loader/nav_amend.hpp"
#include "math/fixed.hpp"

namespace loader::nav_amend {
namespace {

std::string debug(const SVec3& v) { return fmt::format("SVec3 {{ x: {}, y: {}, z: {} }}", v.x, v.y, v.z); }

// What the level derived from the step between two frames.
struct Step {
    std::int64_t xyz = 0;
    std::int64_t xz = 0;
    std::int32_t heading = 0;
    std::int32_t pitch = 0;
};

// Measures the step from `a` to `b`. The subtraction is done in 64 bits because two 16-bit
// coordinates can lie 65535 apart, and the squares of that overflow 32 bits.
Step step(const SVec3& a, const SVec3& b) {
    const std::int64_t dx = std::int64_t{b.x} - a.x;
    const std::int64_t dy = std::int64_t{b.y} - a.y;
    const std::int64_t dz = std::int64_t{b.z} - a.z;
    const std::int64_t flat = math::isqrt64(dx * dx + dz * dz);
    Step s;
    s.xz = flat;
    s.xyz = math::isqrt64(dx * dx + dz * dz + dy * dy);
    // Differences of 16-bit coordinates, and a length below 2^17: all fit the angle's i32 inputs.
    s.heading = math::ratan2(std::int32_t{a.x} - b.x, std::int32_t{a.z} - b.z);
    s.pitch = math::ratan2(static_cast<std::int32_t>(dy), static_cast<std::int32_t>(flat));
    return s;
}

// Moves the stored distance by the change instead of replacing it, so a level value that differs
// from the computed one keeps its difference: stored 102, before 100, now 110 gives 112. The clamp
// keeps the result from wrapping in 16 bits.
std::int16_t shift_distance(std::int16_t stored, std::int64_t now, std::int64_t before) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(std::int64_t{stored} + now - before, 0, 32767));
}

// The stored angle byte moves by the change in 256ths of a turn, rounded; whole turns drop out in
// the byte's wrap.
std::uint8_t shift_angle(std::uint8_t stored, std::int32_t now, std::int32_t before) {
    // Adding 8 before the shift by 4 rounds to the nearest step of 16 angle units: a change of 100
    // gives 6, and -100 gives -6.
    const std::int64_t steps = (std::int64_t{now} - before + 8) >> 4;
    return static_cast<std::uint8_t>((std::int64_t{stored} + steps) & 0xFF);
}

}  // namespace

std::vector<std::string> apply(const NavAmendments& table, std::uint32_t track, NavPaths& paths) {
    std::vector<std::string> left_out;
    for (std::uint64_t p = 0; p < paths.size(); ++p) {
        auto& frames = paths[p].frames;
        const std::uint64_t n = frames.size();
        for (const FlagAmendment& a : table.flags) {
            if (a.track != track || a.path != p) continue;
            if (a.frame >= n) {
                // A mismatch is reported and skipped, and the remaining amendments still run.
                left_out.push_back(fmt::format("path {} has no frame {}", p, a.frame));
            } else if (frames[a.frame].flags != a.was) {
                left_out.push_back(
                    fmt::format("path {} frame {} has flags {:#06x}, not {:#06x}", p, a.frame, frames[a.frame].flags, a.was));
            } else {
                frames[a.frame].flags = a.to;
            }
        }
        std::vector<SVec3> before;
        std::vector<bool> moved;
        for (const PositionAmendment& a : table.positions) {
            if (a.track != track || a.path != p) continue;
            if (a.frame >= n) {
                left_out.push_back(fmt::format("path {} has no frame {} (it has {})", p, a.frame, n));
                continue;
            }
            if (!(frames[a.frame].pos == a.was)) {
                left_out.push_back(
                    fmt::format("path {} frame {} is at {}, not {}", p, a.frame, debug(frames[a.frame].pos), debug(a.was)));
                continue;
            }
            // The old positions are copied once, before the first move is written, since the old
            // steps can no longer be computed afterwards. An empty `moved` also marks a path where
            // nothing moved.
            if (moved.empty()) {
                before.reserve(frames.size());
                for (const auto& f : frames) before.push_back(f.pos);
                moved.assign(frames.size(), false);
            }
            frames[a.frame].pos = a.to;
            moved[a.frame] = true;
        }
        if (moved.empty()) continue;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // The path is a loop: the last frame's next frame is the first.
            const std::size_t j = i + 1 == frames.size() ? 0 : i + 1;
            // Frame i describes the step to j, so moving one frame changes its own values and
            // those of its predecessor. If only frame 5 moved, frames 4 and 5 are updated.
            if (!moved[i] && !moved[j]) continue;
            const Step old_step = step(before[i], before[j]);
            const Step new_step = step(frames[i].pos, frames[j].pos);
            auto& f = frames[i];
            f.dist_to_next_xyz = shift_distance(f.dist_to_next_xyz, new_step.xyz, old_step.xyz);
            f.dist_to_next_xz = shift_distance(f.dist_to_next_xz, new_step.xz, old_step.xz);
            f.rot[1] = shift_angle(f.rot[1], new_step.heading, old_step.heading);
            f.rot[3] = shift_angle(f.rot[3], new_step.pitch, old_step.pitch);
        }
    }
    return left_out;
}

}  // namespace loader::nav_amend
