#pragma once
// Geometry on the level's bot paths (lanes): which nav frame a kart has passed, how far it is
// from its lane, how far along it is, where the lane goes a given distance ahead, the lane
// choices and the steering byte of an angle error. Pure integer functions: every peer gets the
// same answers, so each order and tie-break below is part of the race's behaviour.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "loader/level.hpp"
#include "math/types.hpp"

namespace race::bot {

using loader::level::NavFrame;
using loader::level::NavPaths;
using Frames = std::span<const NavFrame>;

// Frame flag bits the karts read.
inline constexpr std::uint16_t NAV_TURBO = 0x0001;
inline constexpr std::uint16_t NAV_SKID_BACK = 0x0002;
inline constexpr std::uint16_t NAV_SKID_FRONT = 0x0004;
inline constexpr std::uint16_t NAV_SUPER_TURBO = 0x0100;
inline constexpr std::uint16_t NAV_KILL_PLANE = 0x0200;
inline constexpr std::uint16_t NAV_JUMP = 0x0400;
inline constexpr std::uint16_t NAV_DRIFT_LEFT = 0x0800;
inline constexpr std::uint16_t NAV_DRIFT_RIGHT = 0x1000;
inline constexpr std::uint16_t NAV_ECHO = 0x2000;
inline constexpr std::uint16_t NAV_STAY_ON_FALL = 0x4000;
inline constexpr std::uint16_t NAV_SPLIT_LINE = 0x8000;
// `special_bits`: a frame before a gap (a split may begin there).
inline constexpr std::uint8_t NAV_SPECIAL_GAP = 0x10;

// A kart's cursor on one lane: the last frame it passed and how often it had to be searched for.
struct NavCursor {
    std::uint16_t frame = 0;
    std::uint16_t searches = 0;
    bool operator==(const NavCursor&) const = default;
};

// A point in whole level units.
struct Point {
    std::int64_t x = 0, y = 0, z = 0;
    bool operator==(const Point&) const = default;
};
// The point of a kart position (8 fraction bits).
Point point_of(const math::Vec3& position);

// The frame after `i` on a lane of `n` frames (n above 0).
std::size_t next_frame(std::size_t i, std::size_t n);

struct Passed {
    bool passed = false;
    std::int64_t dot = 0;
};
// Whether `point` lies at or beyond frame n in the lane's direction (dot 0 counts as passed).
Passed frame_passed(Frames frames, std::size_t n, Point point);

// Moves the cursor to the last frame the point has passed, at most 16 frames either way; true
// when that frame was found.
bool advance_to_passed(NavCursor& cursor, Frames frames, Point point);

// Squared distance from the point to the segment from frame n to the next frame.
std::int64_t segment_distance(std::size_t n, Frames frames, Point point);

// Keeps a kart's cursor up to date for one frame; true when it had to be searched for.
bool track_frame(NavCursor& cursor, Frames frames, const math::Vec3& position);

struct Projection {
    math::Vec3 point;  // 8 fraction bits, like a kart position
    std::size_t segment = 0;
    bool operator==(const Projection&) const = default;
};
// The point `ahead` level units (horizontally) further along the lane than the kart's projection
// onto segment n.
Projection project_on_path(std::size_t n, Frames frames, const math::Vec3& position, std::int32_t ahead);

// How far along the lane (level units from frame 0) a kart on segment n at (x, z) is.
std::int64_t path_progress(Frames frames, std::span<const std::uint64_t> distances, std::size_t n, std::int32_t x,
                           std::int32_t z);

struct LaneHit {
    std::uint8_t lane = 0;
    NavCursor cursor;
    std::int64_t distance2 = 0;
    bool operator==(const LaneHit&) const = default;
};
// Where a kart would be on `lane` (0-2, at least one frame) and its squared distance from it.
LaneHit nearest_frame_in_lane(const NavPaths& paths, std::uint8_t lane, const math::Vec3& position, Point point);

// The nearest frame of a lane to `point` (the first of equal distances); the lane has frames.
std::size_t nearest_frame(Frames frames, Point point);

struct Split {
    bool gap = false;
    std::size_t landing = 0;  // the first frame after the gap; the frame count without one
    bool operator==(const Split&) const = default;
};
// Whether frame n begins a gap over a kill plane, and the frame it lands on.
Split split_ahead(Frames frames, std::size_t n);

// Whether a gap begins within two frames of n: (start frame, landing frame).
std::optional<std::pair<std::size_t, std::size_t>> find_split_near(Frames frames, std::size_t n);

// The analog steering byte (128 straight) for a signed angle error; `full` must exceed `dead`.
std::uint8_t steer_amount(std::int32_t error, std::int32_t dead, std::int32_t full, bool curved);

// The next usable lane after `lane` among `allowed`, with the kart's cursor on it.
std::optional<std::pair<std::uint8_t, NavCursor>> other_lane(const NavPaths& paths, std::uint8_t lane,
                                                             const math::Vec3& position,
                                                             std::span<const std::uint8_t> allowed);

}  // namespace race::bot

namespace race {

// Cumulative horizontal distances along a closed lane: the running total before each frame, and
// the lane's whole length.
struct PathDistances {
    std::vector<std::uint64_t> before;
    std::uint64_t total = 0;
};
PathDistances path_distances(bot::Frames frames);

}  // namespace race
