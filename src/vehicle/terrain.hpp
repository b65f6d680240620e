#pragma once
// The terrain table (how each ground type drives) and the surface response kinds of walls.
#include <array>
#include <cstdint>
#include <string_view>

namespace vehicle {

// Factors are in 256ths.
struct Terrain {
    std::string_view name;
    std::int32_t c0;
    std::int32_t speed;      // top-speed factor
    std::int32_t accel;      // acceleration factor
    std::int32_t side_push;  // how much a lean pushes sideways
    std::int32_t spin;
    std::int32_t friction;
    std::int32_t ice_turn;
    std::int32_t steer;
    std::uint16_t skid_sound;  // 0xFFFF none
    std::uint16_t roll_sound;  // 0xFFFF none
    std::int32_t c9;
};

inline constexpr std::size_t TERRAIN_COUNT = 21;
inline constexpr std::uint8_t TERRAIN_ICE = 6;
inline constexpr std::uint8_t TERRAIN_MUD = 14;
inline constexpr std::uint8_t TERRAIN_SIDESLIP = 15;
inline constexpr std::uint16_t NO_SOUND = 0xFFFF;

extern const std::array<Terrain, TERRAIN_COUNT> TERRAINS;

// The row of a terrain number; a number above 20 is a programming error.
const Terrain& terrain(std::uint8_t number);
// Terrains that lower the top speed (dirt, grass, water, track, snow, mud and the slow ones).
inline bool slows(const Terrain& t) { return t.speed < 256; }

// How a wall or the ground answers a hit.
struct SurfaceKind {
    std::string_view name;
    std::uint32_t flags;
    std::int32_t rub_speed_limit;
    std::int32_t bounce_angle;  // 12-bit; 0 never glances
};

inline constexpr std::uint32_t SURFACE_SLIDE = 0x1;         // the velocity into the surface is removed
inline constexpr std::uint32_t SURFACE_CAN_SLAM = 0x2;      // a hard hit slams the kart
inline constexpr std::uint32_t SURFACE_NOT_WALL = 0x4;      // no wall flag
inline constexpr std::uint32_t SURFACE_KEEPS_BOOST = 0x8;   // the reserves survive

enum : std::uint8_t {
    SURFACE_SOLID = 0,
    SURFACE_RUBBER = 1,
    SURFACE_SANDBAG = 2,
    SURFACE_SLOWDOWN = 3,
    SURFACE_NO_EFFECT = 4,
    SURFACE_ROAD = 5,
    SURFACE_NO_SCRUB = 6,
};
extern const std::array<SurfaceKind, 7> SURFACE_KINDS;

// A wall rub lasts this long (ms) after each hit.
inline constexpr std::int16_t WALL_RUB_MS = 240;

// A rub limit this high means the surface does not hold the kart back at all.
inline constexpr std::int32_t NO_RUB_LIMIT = 256000;

}  // namespace vehicle
