#include "loader/cd_sector.hpp"

#include <array>
#include <cstring>

namespace loader::cd {

namespace {

// GF(2^8) over 0x11D: doubling without a branch (so loops over columns vectorise), and division
// by 3 (the inverse of x -> x ^ 2x) from a table.
constexpr std::uint8_t twice(std::uint8_t x) { return static_cast<std::uint8_t>((x << 1) ^ ((x >> 7) * 0x1D)); }

struct Third {
    std::array<std::uint8_t, 256> t{};
    constexpr Third() {
        for (std::uint32_t i = 0; i < 256; ++i) t[i ^ twice(static_cast<std::uint8_t>(i))] = static_cast<std::uint8_t>(i);
    }
};
constexpr Third kThird;

constexpr std::size_t kParityInput = 2236;  // bytes 12 to 2247: header to P parity
constexpr std::size_t kP = 0x81C;
constexpr std::size_t kQ = 0x8C8;

// Parity bytes from the running sums of a line: p = (2a ^ b) / 3, q = p ^ b.
template <std::size_t N>
void finish(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b, std::uint8_t* p, std::uint8_t* q) {
    for (std::size_t i = 0; i < N; ++i) {
        p[i] = kThird.t[twice(a[i]) ^ b[i]];
        q[i] = p[i] ^ b[i];
    }
}

}  // namespace

void restore_sync_and_parity(std::span<std::uint8_t, 2352> s) {
    static constexpr std::uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::memcpy(s.data(), kSync, sizeof kSync);
    std::array<std::uint8_t, kParityInput> src;
    std::memcpy(src.data(), s.data() + 12, kParityInput);
    if (s[15] == 2) std::memset(src.data(), 0, 4);

    // P: 86 columns of 24 bytes, walked row by row. Its parity lands inside the Q input, so Q
    // comes second.
    std::array<std::uint8_t, 86> pa{}, pb{};
    for (std::size_t k = 0; k < 24; ++k) {
        const std::uint8_t* row = src.data() + 86 * k;
        for (std::size_t i = 0; i < 86; ++i) {
            pa[i] = twice(pa[i] ^ row[i]);
            pb[i] ^= row[i];
        }
    }
    finish(pa, pb, src.data() + (kP - 12), src.data() + (kP - 12 + 86));

    // Q: 52 diagonals of 43 bytes; diagonals 2j and 2j + 1 read neighbouring bytes, starting at
    // 86j and stepping by 88 around the 2236 bytes.
    std::array<std::uint8_t, 52> qa{}, qb{};
    for (std::size_t k = 0; k < 43; ++k) {
        std::size_t at = 88 * k % kParityInput;
        for (std::size_t j = 0; j < 26; ++j) {
            const std::uint8_t v0 = src[at], v1 = src[at + 1];
            qa[2 * j] = twice(qa[2 * j] ^ v0);
            qb[2 * j] ^= v0;
            qa[2 * j + 1] = twice(qa[2 * j + 1] ^ v1);
            qb[2 * j + 1] ^= v1;
            at += 86;
            if (at >= kParityInput) at -= kParityInput;
        }
    }
    finish(qa, qb, s.data() + kQ, s.data() + kQ + 52);
    std::memcpy(s.data() + kP, src.data() + (kP - 12), 2 * 86);
}

}  // namespace loader::cd
