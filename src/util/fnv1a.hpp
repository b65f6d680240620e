/*
 * Folds bytes one by one into a 64-bit state, so a hash can be built in pieces: "a" then "b" gives
 * the same as "ab".
 */
#pragma once
// 64-bit FNV-1a: the hash of state texts and map records that peers compare.
#include <cstdint>
#include <span>
#include <string_view>

namespace util {

inline constexpr std::uint64_t FNV1A_OFFSET = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t FNV1A_PRIME = 0x100000001b3ull;

struct Fnv1a {
    std::uint64_t state = FNV1A_OFFSET;
    constexpr void update(std::span<const std::uint8_t> bytes) {
        // The xor comes before the multiplication, which wraps modulo 2^64.
        for (std::uint8_t b : bytes) state = (state ^ b) * FNV1A_PRIME;
    }
    constexpr void update(std::string_view text) {
        // Without the cast, a signed char of 0x80 or more would sign-extend and disturb the upper
        // 56 bits.
        for (char c : text) state = (state ^ static_cast<std::uint8_t>(c)) * FNV1A_PRIME;
    }
    constexpr std::uint64_t finish() const { return state; }
};

constexpr std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
    Fnv1a h;
    h.update(bytes);
    return h.finish();
}
constexpr std::uint64_t fnv1a64(std::string_view text) {
    Fnv1a h;
    h.update(text);
    return h.finish();
}

}  // namespace util
