#include "loader/cd_sector.hpp"

#include <array>
#include <cstring>

namespace loader::cd {

namespace {

// GF(2^8) over 0x11D: doubling, and division by 3 (the inverse of x -> x ^ 2x).
struct Gf {
    std::array<std::uint8_t, 256> twice{};
    std::array<std::uint8_t, 256> third{};
    constexpr Gf() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            const std::uint32_t d = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
            twice[i] = static_cast<std::uint8_t>(d);
            third[i ^ d] = static_cast<std::uint8_t>(i);
        }
    }
};
constexpr Gf kGf;

constexpr std::size_t kParityInput = 2236;  // bytes 12 to 2247: header to P parity
constexpr std::size_t kP = 0x81C;
constexpr std::size_t kQ = 0x8C8;

// One parity pair over `count` bytes of `src`, starting at `first` and stepping by `step`
// (wrapping around the 2236 bytes).
void pair(const std::uint8_t* src, std::size_t first, std::size_t step, std::size_t count, std::uint8_t& p, std::uint8_t& q) {
    std::uint8_t a = 0, b = 0;
    std::size_t at = first;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t v = src[at];
        a = kGf.twice[a ^ v];
        b ^= v;
        at += step;
        if (at >= kParityInput) at -= kParityInput;
    }
    p = kGf.third[kGf.twice[a] ^ b];
    q = p ^ b;
}

}  // namespace

void restore_sync_and_parity(std::span<std::uint8_t, 2352> s) {
    static constexpr std::uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::memcpy(s.data(), kSync, sizeof kSync);
    std::array<std::uint8_t, kParityInput> src;
    std::memcpy(src.data(), s.data() + 12, kParityInput);
    if (s[15] == 2) std::memset(src.data(), 0, 4);
    // P: 86 columns of 24 bytes; its parity lands inside the Q input, so Q comes second.
    for (std::size_t i = 0; i < 86; ++i) {
        pair(src.data(), i, 86, 24, src[kP - 12 + i], src[kP - 12 + 86 + i]);
    }
    // Q: 52 diagonals of 43 bytes.
    for (std::size_t i = 0; i < 52; ++i) {
        std::uint8_t p, q;
        pair(src.data(), 86 * (i / 2) + i % 2, 88, 43, p, q);
        s[kQ + i] = p;
        s[kQ + 52 + i] = q;
    }
    std::memcpy(s.data() + kP, src.data() + (kP - 12), 2 * 86);
}

}  // namespace loader::cd
