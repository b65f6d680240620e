#pragma once
// Integer arithmetic for the deterministic simulation. Signed overflow is undefined in C++, so all
// simulation arithmetic that can overflow goes through these helpers, which wrap in two's
// complement exactly as the hardware the game was made for did. Shift counts taken from data are
// masked to the operand's width; division traps (panics) on zero and on MIN / -1.
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "util/panic.hpp"

namespace util {

template <class T>
concept FixedInt = std::same_as<T, std::int8_t> || std::same_as<T, std::uint8_t> ||
                   std::same_as<T, std::int16_t> || std::same_as<T, std::uint16_t> ||
                   std::same_as<T, std::int32_t> || std::same_as<T, std::uint32_t> ||
                   std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t>;

template <FixedInt T>
using Unsigned = std::make_unsigned_t<T>;

// Conversion to a narrower or other-signed type keeps the low bits (defined since C++20).
template <FixedInt To, FixedInt From>
constexpr To trunc(From v) {
    return static_cast<To>(v);
}

template <FixedInt T>
constexpr T wadd(T a, T b) {
    return static_cast<T>(static_cast<Unsigned<T>>(static_cast<Unsigned<T>>(a) + static_cast<Unsigned<T>>(b)));
}
template <FixedInt T>
constexpr T wsub(T a, T b) {
    return static_cast<T>(static_cast<Unsigned<T>>(static_cast<Unsigned<T>>(a) - static_cast<Unsigned<T>>(b)));
}
template <FixedInt T>
constexpr T wmul(T a, T b) {
    // Promote through uint64 so that uint16 * uint16 never becomes a signed int overflow.
    return static_cast<T>(static_cast<std::uint64_t>(static_cast<Unsigned<T>>(a)) *
                          static_cast<std::uint64_t>(static_cast<Unsigned<T>>(b)));
}
template <FixedInt T>
constexpr T wneg(T a) {
    return wsub<T>(T{0}, a);
}

// Shift left; the count is masked to the width (a count of 33 on i32 shifts by 1).
template <FixedInt T>
constexpr T shl(T a, std::uint32_t n) {
    constexpr std::uint32_t bits = sizeof(T) * 8;
    return static_cast<T>(static_cast<Unsigned<T>>(static_cast<Unsigned<T>>(a) << (n & (bits - 1))));
}
// Shift right: arithmetic for signed types, logical for unsigned; the count is masked.
template <FixedInt T>
constexpr T shr(T a, std::uint32_t n) {
    constexpr std::uint32_t bits = sizeof(T) * 8;
    return static_cast<T>(a >> (n & (bits - 1)));
}

// Trapping division and remainder, rounding toward zero.
template <FixedInt T>
constexpr T div(T a, T b, std::source_location loc = std::source_location::current()) {
    if (b == 0) panic("attempt to divide by zero", loc);
    if constexpr (std::is_signed_v<T>) {
        if (a == std::numeric_limits<T>::min() && b == T(-1)) panic("attempt to divide with overflow", loc);
    }
    return static_cast<T>(a / b);
}
template <FixedInt T>
constexpr T rem(T a, T b, std::source_location loc = std::source_location::current()) {
    if (b == 0) panic("attempt to calculate the remainder with a divisor of zero", loc);
    if constexpr (std::is_signed_v<T>) {
        if (a == std::numeric_limits<T>::min() && b == T(-1)) {
            panic("attempt to calculate the remainder with overflow", loc);
        }
    }
    return static_cast<T>(a % b);
}

template <FixedInt T>
constexpr T sat_add(T a, T b) {
    T r;
    if (__builtin_add_overflow(a, b, &r)) return (b > 0) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return r;
}
template <FixedInt T>
constexpr T sat_sub(T a, T b) {
    T r;
    if (__builtin_sub_overflow(a, b, &r)) return (b < 0) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return r;
}

// Absolute value that wraps at MIN (abs(MIN) == MIN), as the hardware's did.
template <FixedInt T>
constexpr T wabs(T a) {
    if constexpr (std::is_signed_v<T>) return a < 0 ? wneg(a) : a;
    else return a;
}

}  // namespace util
