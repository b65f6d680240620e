#include "loader/cd_sector.hpp"

#include <array>
#include <cstring>
#include <optional>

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

constexpr std::uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};

// Sixteen bytes a step: table k holds the remainder of a byte followed by k zero bytes. Every raw
// sector an image gives is checked, so this runs over the whole disc at a first start; sixteen
// bytes a step read it nearly twice as fast as eight.
struct EdcTables {
    std::uint32_t t[16][256]{};
    constexpr EdcTables() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t e = i;
            for (int k = 0; k < 8; ++k) e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0);
            t[0][i] = e;
        }
        for (std::size_t k = 1; k < 16; ++k)
            for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};
constexpr EdcTables kEdc;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Where a sector's EDC lies: the bytes it covers and the offset it is stored at; none for a sector
// that carries none.
struct EdcPlace {
    std::size_t from = 0, to = 0;  // covered: [from, to), stored at `to`
};
std::optional<EdcPlace> edc_place(std::span<const std::uint8_t, kSectorBytes> s) {
    if (std::memcmp(s.data(), kSync, sizeof kSync) != 0) return std::nullopt;
    if (s[15] == 1) return EdcPlace{0, 2064};
    if (s[15] != 2) return std::nullopt;
    if (s[18] & 0x20) return EdcPlace{16, 2348};
    return EdcPlace{16, 2072};
}

}  // namespace

std::uint32_t edc(std::span<const std::uint8_t> bytes) {
    const auto& t = kEdc.t;
    std::uint32_t e = 0;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 16; p += 16, n -= 16) {
        const std::uint32_t a = e ^ le32(p), b = le32(p + 4), c = le32(p + 8), d = le32(p + 12);
        e = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^ t[11][b & 0xFF] ^
            t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^ t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^
            t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^ t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^
            t[0][d >> 24];
    }
    for (; n > 0; ++p, --n) e = (e >> 8) ^ t[0][(e ^ *p) & 0xFF];
    return e;
}

bool edc_holds(std::span<const std::uint8_t, kSectorBytes> s) {
    const auto place = edc_place(s);
    if (!place) return true;
    const std::uint32_t stored = le32(s.data() + place->to);
    return stored == 0 || stored == edc(s.subspan(place->from, place->to - place->from));
}

void write_edc(std::span<std::uint8_t, kSectorBytes> s) {
    const auto place = edc_place(s);
    if (!place) return;
    const std::uint32_t e = edc(std::span<const std::uint8_t>(s).subspan(place->from, place->to - place->from));
    for (std::size_t i = 0; i < 4; ++i) s[place->to + i] = static_cast<std::uint8_t>(e >> (8 * i));
}

void restore_sync_and_parity(std::span<std::uint8_t, 2352> s) {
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
