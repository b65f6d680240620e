/*
 * Builds three closed octagonal lanes of different radius and, for the full version, marks chosen
 * frames with flags and lane changes. Each lane is made in two passes, positions first and then
 * distances, since a frame's distance needs its successor's position. The lanes' order in the nav
 * list matters, because lane changes refer to lanes by index.
 */
#include "support/bot_lanes.hpp"

#include <array>
#include <cstdint>

namespace support {

namespace {

constexpr std::size_t FRAMES = 64;
constexpr std::size_t PER_EDGE = 8;

// Integer square root rounded down, found by counting up: 24 gives 4. The time grows with the
// result, which is fine for the short gaps between frames.
std::int64_t root(std::int64_t n) {
    std::int64_t r = 0;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r;
}

// A lane of radius r: the ring's eight nodes scaled to r, joined by straight edges, counter-
// clockwise; edge i heads 22.5 degrees plus i eighths of a turn from +z toward -x.
LevNavSpec octagon(std::int32_t r) {
    static constexpr std::array<std::array<std::int32_t, 2>, 8> NODES = {
        {{1536, 0}, {1086, 1086}, {0, 1536}, {-1086, 1086}, {-1536, 0}, {-1086, -1086}, {0, -1536}, {1086, -1086}}};
    LevNavSpec lane;
    for (std::size_t i = 0; i < FRAMES; ++i) {
        const std::size_t e = i / PER_EDGE, j = i % PER_EDGE;
        const auto& a = NODES[e];
        const auto& b = NODES[(e + 1) % 8];
        LevNavFrameSpec f;
        // Interpolates on the 1536 ring before scaling. For r = 1350, frame 4 is at x = 1536 - 225
        // = 1311, which scales to 1152.
        f.pos = {static_cast<std::int16_t>((a[0] + (b[0] - a[0]) * static_cast<std::int32_t>(j) / 8) * r / 1536), 0,
                 static_cast<std::int16_t>((a[1] + (b[1] - a[1]) * static_cast<std::int32_t>(j) / 8) * r / 1536)};
        // A full turn is 256, so the cast wraps the negative heading: edge 0 gives 240, edge 1
        // gives 208.
        f.rot = {0, static_cast<std::uint8_t>(-16 - 32 * static_cast<std::int32_t>(e)), 0, 0};
        f.path_change_opcode = -1;
        // Number of the nearest node: frames 0 to 3 give 0, 4 to 11 give 1, and 60 to 63 wrap back
        // to 0.
        f.go_back_count = static_cast<std::uint8_t>(((i + PER_EDGE / 2) / PER_EDGE) % 8);
        lane.frames.push_back(f);
    }
    for (std::size_t i = 0; i < FRAMES; ++i) {
        auto& f = lane.frames[i];
        // The last frame links back to frame 0, closing the lap.
        const auto& n = lane.frames[(i + 1) % FRAMES];
        const std::int64_t dx = n.pos.x - f.pos.x, dz = n.pos.z - f.pos.z;
        f.dist_to_next_xz = static_cast<std::int16_t>(root(dx * dx + dz * dz));
        f.dist_to_next_xyz = f.dist_to_next_xz;
    }
    return lane;
}

constexpr std::uint16_t TURBO = 0x0001, SKID_BACK = 0x0002, SKID_FRONT = 0x0004, SUPER_TURBO = 0x0100,
                        KILL = 0x0200, JUMP = 0x0400, DRIFT_LEFT = 0x0800, DRIFT_RIGHT = 0x1000, ECHO = 0x2000;

}  // namespace

LevSpec race_ring_bot_lanes_lev_spec() {
    LevSpec s = race_ring_lev_spec();
    LevNavSpec inner = octagon(1350), middle = octagon(1536), outer = octagon(1720);
    inner.frames[10].flags = TURBO;
    inner.frames[40].flags = TURBO;
    for (std::size_t i = 16; i <= 22; ++i) inner.frames[i].flags = SKID_FRONT | DRIFT_LEFT;
    // Target lane above bit 10, target frame below it: lane 1 (middle), frame 31.
    inner.frames[30].path_change_opcode = (1 << 10) | 31;

    middle.frames[12].flags = JUMP;
    middle.frames[44].special_bits = 0x10;  // the ramp before the gap: launch row 0
    middle.frames[45].flags = KILL;
    middle.frames[46].flags = KILL;
    middle.head_a[0] = 12000;
    middle.head_b[0] = 6000;
    middle.frames[56].flags = SUPER_TURBO;
    for (std::size_t i = 24; i <= 27; ++i) middle.frames[i].flags = ECHO;
    middle.frames[50].path_change_opcode = (2 << 10) | 50;

    outer.frames[5].flags = TURBO;
    for (std::size_t i = 50; i <= 55; ++i) outer.frames[i].flags = SKID_FRONT | DRIFT_RIGHT;
    for (std::size_t i = 34; i <= 36; ++i) outer.frames[i].flags = SKID_BACK;
    outer.frames[20].path_change_opcode = (1 << 10) | 20;

    // This order gives the lanes the indices 0, 1 and 2 that the opcodes above use.
    s.nav = {inner, middle, outer};
    return s;
}

std::array<std::optional<LevNavSpec>, 3> plain_bot_lanes() { return {octagon(1350), octagon(1536), octagon(1720)}; }

}  // namespace support
