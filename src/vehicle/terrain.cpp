/*
 * Holds the fixed driving properties of the terrains and the collision kinds, looked up by
 * position. Row order is therefore part of the data: moving or inserting a row changes what
 * existing numbers select. terrain() guards the terrain lookup.
 */
#include "vehicle/terrain.hpp"

#include "util/panic.hpp"

namespace vehicle {

// clang-format off
const std::array<Terrain, TERRAIN_COUNT> TERRAINS = {{
    {"asphalt",      64,  256, 256, 256, 256, 256, 256, 256, 17, NO_SOUND, 0},
    {"dirt",          0,  140, 180, 256, 256, 256, 256, 256, 18, 24, 0},
    {"grass",         0,  140, 180, 256, 256, 256, 256, 256, 18, 24, 0},
    {"wood",         33,  256, 256, 256, 256, 256, 256, 256, 17, 21, 0},
    {"water",         0,  180, 200, 256, 256, 256, 256, 256, NO_SOUND, 25, 0},
    {"stone",        64,  256, 256, 256, 256, 256, 256, 256, 17, NO_SOUND, 0},
    {"ice",          28,  256, 100,   0,   0,  32, 128,  32, NO_SOUND, 22, 0},
    {"track",        33,  140, 180, 256, 256, 256, 256, 256, 17, 21, 0},
    {"icy_road",     64,  256, 256, 256, 256, 128, 256, 256, 19, NO_SOUND, 0},
    {"snow",          0,  140, 180, 256, 256, 128, 256, 256, 19, 23, 0},
    {"none",          0,  256, 256,   0, 256, 256, 256, 256, NO_SOUND, NO_SOUND, 0},
    {"hardpack",      0,  256, 256, 256, 256, 256, 256, 256, 18, NO_SOUND, 0},
    {"metal",        64,  256, 256, 256, 256, 256, 256, 256, 17, 26, 0},
    {"fastwater",     0,  256, 256, 256, 256, 256, 256, 256, NO_SOUND, 25, 0},
    {"mud",         128,  140, 180, 256, 256, 512, 256, 256, NO_SOUND, 27, 0},
    {"sideslip",    320,  256, 256, 256, 256, 256, 256, 256, 17, NO_SOUND, 0},
    {"riverasphalt", 64,  256, 256, 256, 256, 256, 256, 256, 17, NO_SOUND, 0},
    {"steamasphalt", 64,  256, 256, 256, 256, 256, 256, 256, 17, NO_SOUND, 0},
    {"oceanasphalt", 64,  256, 256, 256, 256, 256, 256, 256, 17, NO_SOUND, 0},
    {"slowgrass",     0,  100, 180, 256, 256, 256, 256, 256, 18, 24, 0},
    {"slowdirt",      0,  100, 180, 256, 256, 256, 256, 256, 18, 24, 0},
}};

// surface_response compares the rub limit with NO_RUB_LIMIT before narrowing it to 16 bits. 3328
// and 3840 fit there, but 256000 would not, so a new limit must either fit or be large enough to
// fail that test. A bounce angle of 0 skips the glance test.
const std::array<SurfaceKind, 7> SURFACE_KINDS = {{
    {"SOLID",     0x3, 3328,   700},
    {"RUBBER",    0x1, 3328,   0},
    {"SANDBAG",   0x3, 3328,   256},
    {"SLOWDOWN",  0xC, 3840,   0},
    {"NO EFFECT", 0xC, 256000, 0},
    {"ROAD",      0xD, 256000, 0},
    {"NO SCRUB",  0x3, 256000, 700},
}};
// clang-format on

const Terrain& terrain(std::uint8_t number) {
    // Checked first because indexing the array does no check of its own. The highest number
    // accepted is TERRAIN_COUNT - 1.
    if (number >= TERRAIN_COUNT) util::panic("terrain number out of range");
    return TERRAINS[number];
}

}  // namespace vehicle
