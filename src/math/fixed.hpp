#pragma once
// Shared integer maths of the simulation. Every peer must compute bit-identical results, so each
// operation follows one exact integer recipe (truncating divisions, arithmetic right shifts,
// wrapping i32 products) rather than any "close enough" formula.
#include <cstdint>
#include <optional>
#include <utility>

#include "gte/gte.hpp"
#include "math/types.hpp"

namespace math {

// Sine and cosine of a 12-bit angle (only its low 12 bits count), 4096 = 1.0.
std::pair<std::int16_t, std::int16_t> sin_cos(std::int32_t angle);

// Angle of the vector (x, y) in 4096ths of a turn, in -2048..2048; (0, 0) gives 0 and a vector
// along -x gives 2048. Neither argument may be INT32_MIN.
std::int32_t ratan2(std::int32_t y, std::int32_t x);

// Floor of the square root.
std::uint32_t isqrt(std::uint32_t n);
// Floor of the square root of a non-negative i64, exact over the whole range; a negative argument
// is a programming error.
std::int64_t isqrt64(std::int64_t n);

// The vector scaled to length 4096; a zero vector is a divide trap.
SVec3 normalize(std::int32_t x, std::int32_t y, std::int32_t z);

struct ContactNormal {
    SVec3 normal;        // 4.12 direction of the offset
    std::int32_t depth;  // 128 - distance
};
// The push direction and depth of two kart spheres whose centres are `delta` apart with squared
// distance `dist2`; none once they are 128 or more apart. Coincident centres push along +z.
std::optional<ContactNormal> contact_normal(std::uint32_t dist2, SVec3 delta);

// A matrix in the coprocessor's five-word packing: (m00, m01), (m02, m10), (m11, m12), (m20, m21),
// m22 sign-extended.
using PackedMatrix = std::array<std::uint32_t, 5>;
PackedMatrix pack(const Matrix& m);
Matrix unpack(const PackedMatrix& p);

// Loads `m` into the coprocessor's rotation registers.
void load_rotation(gte::Gte& gte, const Matrix& m);

// The coprocessor's rotation matrix times v (one matrix-vector command, results shifted by 12 and
// saturated to 16 bits).
SVec3 rotate(gte::Gte& gte, SVec3 v);

// Rotation Ry(y) * Rx(x) * Rz(z) of three 12-bit angles. The coprocessor's rotation registers end
// holding the result; a zero x or z angle runs no coprocessor command.
Matrix matrix_from_angles(gte::Gte& gte, SVec3 angles);

// Right-multiplies the coprocessor's rotation matrix by `m` (three matrix-vector commands) and
// stores the saturated product both in `m` and in the rotation registers.
void gte_rotate(gte::Gte& gte, PackedMatrix& m);

// The frame whose middle column is the surface normal, third column the yaw direction bent onto
// the surface and first column their cross product (formed by the coprocessor's outer product).
Matrix matrix_from_normal(gte::Gte& gte, SVec3 normal, std::int32_t yaw);

// Linear map of v from lo..hi onto out_lo..out_hi, clamped at both ends.
std::int32_t remap(std::int32_t v, std::int32_t lo, std::int32_t hi, std::int32_t out_lo, std::int32_t out_hi);

// Truncating i32 division that stops the program, as the console's divide trap did, on a zero
// divisor and on INT32_MIN / -1.
std::int32_t mips_div(std::int32_t a, std::int32_t b);

}  // namespace math
