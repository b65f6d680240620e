#pragma once
// Constant tables of the sound processor, the channel layer and the sequencer.
#include <array>
#include <cstdint>
#include <optional>

namespace howl::tables {

#include "howl/tables_data.inc"

// ADPCM prediction filters (k1, k2) in 1/64 units.
inline constexpr std::array<std::array<std::int32_t, 2>, 5> kFilters = {{{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}}};

// The reverb's 39-tap half-band filter around its half-rate core.
inline constexpr std::array<std::int32_t, 39> kHalfBand = {
    -1, 0, 2, 0, -10, 0, 35, 0, -103, 0, 266, 0, -616, 0, 1332, 0, -2960, 0, 10246, 16384,
    10246, 0, -2960, 0, 1332, 0, -616, 0, 266, 0, -103, 0, 35, 0, -10, 0, 2, 0, -1};

struct ReverbPreset {
    std::int32_t apf1_offset, apf2_offset, iir, comb1, comb2, comb3, comb4, wall, apf1_volume, apf2_volume;
    std::array<std::int32_t, 2> same_write, comb1_addr, comb2_addr, same_read, diff_write, comb3_addr, comb4_addr,
        diff_read, apf1_addr, apf2_addr, in_volume;
    std::uint32_t size_bytes;
};

// Rows 1, 2, 3 and 9 of the preset table, the only ones a reverb number selects.
inline constexpr ReverbPreset kRow1 = {125, 91, 28032, 21688, -16688, 0, 0, -17792, 22528, 21248,
    {1238, 819}, {1008, 551}, {884, 495}, {820, 437}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {436, 310}, {184, 92},
    {-32768, -32768}, 9920};
inline constexpr ReverbPreset kRow2 = {51, 37, 28912, 20392, -17184, 17424, -16144, -25600, 21120, 20160,
    {996, 795}, {932, 687}, {882, 614}, {796, 605}, {604, 398}, {559, 309}, {466, 183}, {399, 181}, {180, 128},
    {76, 38}, {-32768, -32768}, 8000};
inline constexpr ReverbPreset kRow3 = {177, 127, 28912, 20392, -17184, 17680, -16656, -19264, 21120, 20160,
    {2308, 1899}, {2084, 1631}, {1954, 1558}, {1900, 1517}, {1516, 1070}, {1295, 773}, {1122, 695}, {1071, 613},
    {612, 434}, {256, 128}, {-32768, -32768}, 18496};
inline constexpr ReverbPreset kRow9 = {23, 19, 28912, 20392, -17184, 17680, -16656, -31488, 24448, 21696,
    {881, 687}, {741, 479}, {688, 471}, {856, 618}, {470, 286}, {301, 177}, {287, 89}, {416, 227}, {88, 64},
    {40, 20}, {-32768, -32768}, 15360};

const ReverbPreset* preset(std::uint8_t row);

// Reverb numbers 0-4: preset row and output volume.
inline constexpr std::array<std::uint8_t, 5> kReverbRow = {9, 1, 3, 3, 2};
inline constexpr std::array<std::int16_t, 5> kReverbOut = {11775, 20479, 14335, 14335, 14335};

// Stock reverb numbers and songs of game tracks 0-29.
inline constexpr std::array<std::uint8_t, 30> kStockReverb = {2, 1, 0, 1, 1, 1, 3, 0, 3, 1, 1, 1, 4, 3, 4, 4, 1, 1,
                                                              4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
std::uint8_t stock_reverb(std::uint32_t track);
std::optional<std::uint16_t> stock_song(std::uint32_t track);

}  // namespace howl::tables
