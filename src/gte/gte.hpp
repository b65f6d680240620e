#pragma once
// Software model of the console's fixed-point geometry coprocessor. The kart model and the
// collision search were designed around its arithmetic (44-bit accumulators, 16-bit saturating
// outputs, the FLAG word), and its registers are part of every kart's hashed simulation state, so
// every command leaves exactly the register values the hardware would.
//
// Callers load inputs by writing words of `d` (data registers) and `c` (control registers),
// execute a command word and read results back from the same arrays. 16-bit registers live in the
// low half of their word; packed words hold two i16, the first in the low half.
#include <array>
#include <cstdint>

#include "util/record.hpp"

namespace gte {

using Registers = std::array<std::uint32_t, 32>;

#define BRUMAK_GTE_FIELDS(X)    \
    X(Registers, d)             \
    X(Registers, c)             \
    X(std::int32_t, sf)         \
    X(std::int64_t, mac0)       \
    X(std::int64_t, mac3)
// `sf`: the shift bit of the last command. `mac0` and `mac3`: the full-width MAC0 and (unshifted)
// MAC3 of the last command that formed one.
BRUMAK_RECORD(Gte, BRUMAK_GTE_FIELDS)

// Data register numbers.
enum : std::uint32_t {
    VXY0 = 0, VZ0 = 1, VXY1 = 2, VZ1 = 3, VXY2 = 4, VZ2 = 5, RGBC = 6, OTZ = 7,
    IR0 = 8, IR1 = 9, IR2 = 10, IR3 = 11, SXY0 = 12, SXY1 = 13, SXY2 = 14,
    SZ0 = 16, SZ1 = 17, SZ2 = 18, SZ3 = 19, RGB0 = 20, RGB1 = 21, RGB2 = 22,
    MAC0 = 24, MAC1 = 25, MAC2 = 26, MAC3 = 27, LZCS = 30, LZCR = 31,
};
// Control register numbers.
enum : std::uint32_t {
    RT0 = 0, TRX = 5, TRY = 6, TRZ = 7, L0 = 8, RBK = 13, GBK = 14, BBK = 15, LC0 = 16,
    RFC = 21, GFC = 22, BFC = 23, OFX = 24, OFY = 25, H = 26, DQA = 27, DQB = 28,
    ZSF3 = 29, ZSF4 = 30, FLAG = 31,
};

// Command numbers (bits 0-5 of a command word) and the fields of a command word.
enum : std::uint32_t {
    RTPS = 1, NCLIP = 6, OP = 12, DPCS = 16, INTPL = 17, MVMVA = 18, NCDS = 19, CDP = 20,
    NCDT = 22, NCCS = 27, CC = 28, NCS = 30, NCT = 32, SQR = 40, DCPL = 41, DPCT = 42,
    AVSZ3 = 45, AVSZ4 = 46, RTPT = 48, GPF = 61, GPL = 62, NCCT = 63,
};
inline constexpr std::uint32_t SF = 1u << 19;
inline constexpr std::uint32_t LM = 1u << 10;
// MVMVA operands: matrix (0 RT, 1 L, 2 LC, 3 the substitute), vector (0-2 Vn, 3 IR),
// translation (0 TR, 1 BK, 2 FC, 3 none).
constexpr std::uint32_t mvmva(bool sf, std::uint32_t mx, std::uint32_t v, std::uint32_t cv, bool lm = false) {
    return MVMVA | (sf ? SF : 0) | (mx << 17) | (v << 15) | (cv << 13) | (lm ? LM : 0);
}

// The 257-entry reciprocal seed of the perspective division.
extern const std::array<std::uint8_t, 257> RECIP_TABLE;

// Runs one command word. Every command first records its sf bit and clears FLAG; an unknown
// command number does nothing else.
void execute(Gte& gte, std::uint32_t command);

// Sub-operations shared by the commands; they use the `sf` already recorded by the command.
// Perspective transform of vertex n (0-2); returns the division result.
std::uint32_t rtp(Gte& gte, std::uint32_t n, bool lm);
void light(Gte& gte, std::int32_t x, std::int32_t y, std::int32_t z, bool lm);
void color_matrix(Gte& gte, bool lm);
void color_mix(Gte& gte, bool far, bool lm);
void push_color(Gte& gte);

// Helpers for callers that load and read packed registers.
constexpr std::int16_t lo16(std::uint32_t word) { return static_cast<std::int16_t>(word & 0xFFFF); }
constexpr std::int16_t hi16(std::uint32_t word) { return static_cast<std::int16_t>(word >> 16); }
constexpr std::uint32_t pack16(std::int16_t lo, std::int16_t hi) {
    return (static_cast<std::uint32_t>(static_cast<std::uint16_t>(lo))) |
           (static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16);
}
// A 16-bit value sign-extended to a whole register word.
constexpr std::uint32_t word(std::int32_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace gte
