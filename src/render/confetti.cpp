/*
 * Simulates falling confetti around the camera and turns it into quads for drawing. make_confetti
 * runs once per simulation step and rebuilds each piece from the timer, its index and a fixed word
 * sequence, so no piece carries state of its own. The step before is kept in previous, and
 * confetti_vertices blends the two steps for a moment between them. confetti_indices supplies the
 * triangles for the same four-corners-per-piece layout.
 */
#include "render/confetti.hpp"

#include <algorithm>
#include <cmath>

#include "math/fixed.hpp"
#include "render/sky.hpp"
#include "util/int.hpp"

namespace render::confetti {
namespace {

using util::shr;
using util::wadd;
using util::wmul;
using util::wsub;

// Indexed by |c2| >> 7. A cosine of at most 4096 gives 0 to 32, which stays inside the 36 entries.
constexpr std::array<std::uint8_t, 36> BRIGHTNESS = {57,  57,  58,  59,  61,  63,  65,  68,  71,  75,  79,  83,
                                                     88,  93,  99,  105, 111, 118, 125, 133, 141, 149, 158, 167,
                                                     177, 187, 197, 208, 219, 231, 243, 255, 255, 255, 255, 255};

// Moves by at most step and stops at the target without overshooting; a step of 0 stays put.
std::int32_t toward(std::int32_t from, std::int32_t to, std::int32_t step) {
    if (from < to) return std::min(wadd(from, step), to);
    if (from > to) return std::max(wsub(from, step), to);
    return from;
}

// Treats b:a as a 64-bit register that moves right by one byte per word, with the low byte of each
// new word entering at the top. make_confetti starts a fresh one on each call, so piece j draws
// the same three words every time and does not jump about.
struct Words {
    std::uint32_t a = 0x30125400u;
    std::uint32_t b = 0x493583FEu;
    std::array<std::uint32_t, 3> next() {
        const std::uint32_t e = (b << 24) | (a >> 8);
        const std::uint32_t f = ((b >> 8) << 24) | (e >> 8);
        const std::uint32_t v1 = (e >> 8) + a + (b >> 8);
        const std::uint32_t b1 = (b >> 8) | (v1 << 24);
        const std::uint32_t v2 = (f >> 8) + e + (b1 >> 8);
        const std::uint32_t b2 = (b1 >> 8) | (v2 << 24);
        const std::uint32_t a2 = ((b1 >> 8) << 24) | (f >> 8);
        const std::uint32_t v3 = (a2 >> 8) + f + (b2 >> 8);
        a = a2;
        b = (b2 >> 8) | (v3 << 24);
        return {v1, v2, v3};
    }
};

// (base + 8 v) mod 2048 over wrapping 32-bit words.
std::int32_t cell(std::int32_t base, std::uint32_t v) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(base) + v * 8u) & 2047u);
}

}  // namespace

void make_confetti(Confetti& c, ConfettiMode mode, bool won, const std::array<std::int16_t, 3>& camera, std::int32_t yaw) {
    const bool shown = mode == ConfettiMode::On || (mode == ConfettiMode::Auto && won);
    if (shown) {
        // With the step equal to the target, the full count is reached in one call. Hiding is just
        // as sudden, since it sets the count to 0.
        c.target = PIECES;
        c.step = PIECES;
        c.count = toward(c.count, c.target, c.step);
    } else if (c.count != 0) {
        c.count = 0;
        c.target = 0;
        c.step = 0;
    } else {
        c.count = toward(c.count, c.target, c.step);
    }
    c.timer = wadd(c.timer, 2);
    const std::int32_t t = c.timer;
    // The move leaves current in an unspecified state, so it is cleared before being refilled.
    // When hidden, the next call also empties previous.
    c.previous = std::move(c.current);
    c.current.clear();

    const std::int32_t cx = camera[0], cy = camera[1], cz = camera[2];
    const auto [sy, cyaw] = math::sin_cos(yaw);
    // a and b place the 2048-wide box around the camera according to yaw. A sine of 0 gives a =
    // 1024 and x from -1024 to 1023; a sine of 4096 gives a = 2048 and x from -2048 to -1.
    const std::int32_t a = shr<std::int32_t>(sy, 2) + 1024;
    const std::int32_t b = shr<std::int32_t>(cyaw, 2) + 1024;
    // Modulo 2048, 2038 equals -10. The timer grows by 2 per call, so a piece sinks by 20 units
    // per call and re-enters at the top of the box.
    const std::int32_t fall = wmul<std::int32_t>(2038, t);

    Words words;
    std::int32_t colour = 6;
    std::int32_t k = t;
    const std::int32_t n = std::clamp<std::int32_t>(c.count, 0, PIECES);
    c.current.reserve(static_cast<std::size_t>(n));
    for (std::int32_t j = 0; j < n; ++j) {
        // Runs 5, 4, 3, 2, 1, 6 and repeats. It is never 0 when used, so each piece has at least
        // one channel lit.
        if (--colour == 0) colour = 6;
        k = wadd(k, 23);
        // Odd colours turn the other way. As the timer moves by 2, the sway angle repeats after
        // 128 calls and the tumble after 16.
        const std::int32_t p = (colour & 1) ? util::wneg(k) : k;
        const auto [s1, c1] = math::sin_cos((p & 255) * 16);
        const auto [s2, c2] = math::sin_cos((p & 31) * 128);
        const std::uint8_t light = BRIGHTNESS[static_cast<std::size_t>(util::wabs<std::int32_t>(c2) >> 7)];
        const auto [v1, v2, v3] = words.next();

        // Subtracting the camera before the wrap holds a piece still in the world while the camera
        // moves. With a = 1024, cx = 100 and 8 * v1 = 50, px is 974 - 1024 = -50, and adding the
        // camera back gives 50.
        const std::int32_t px = cell(wsub(a, cx), v1) - a;
        const std::int32_t py = cell(wsub(fall, cy), v2) - 1024;
        const std::int32_t pz = cell(wsub(b, cz), v3) - b;
        const std::int32_t x = px + shr<std::int32_t>(s1, 5);
        const std::int32_t y = py;
        const std::int32_t z = pz + shr<std::int32_t>(c1, 5);
        const std::int32_t cu = shr<std::int32_t>(c1, 8), su = shr<std::int32_t>(s1, 8), cv = shr<std::int32_t>(c2, 8);
        const std::int32_t k1 = shr<std::int32_t>(wmul<std::int32_t>(s2, s1), 20);
        const std::int32_t k2 = shr<std::int32_t>(wmul<std::int32_t>(s2, c1), 20);
        const std::array<std::array<std::int32_t, 3>, 4> q = {{
            {x - cu - k1, y - cv, z - su + k2},
            {x + cu - k1, y - cv, z + su + k2},
            {x - cu + k1, y + cv, z - su - k2},
            {x + cu + k1, y + cv, z + su - k2},
        }};
        ConfettiPiece piece;
        for (std::size_t i = 0; i < 4; ++i) {
            for (std::size_t d = 0; d < 3; ++d) {
                piece.corners[i][d] = static_cast<float>(q[i][d]) * 0.01f + static_cast<float>(camera[d]) * 0.01f;
            }
        }
        const auto channel = [&](std::int32_t bit) {
            return (colour & bit) ? render::sky::srgb_to_linear(static_cast<float>(light) / 255.0f) : 0.0f;
        };
        piece.color = {channel(1), channel(2), channel(4), 1.0f};
        c.current.push_back(piece);
    }
}

void confetti_vertices(const Confetti& c, float t, std::vector<std::array<float, 3>>& positions,
                       std::vector<std::array<float, 4>>& colors) {
    positions.assign(VERTICES, {0.0f, 0.0f, 0.0f});
    // Slots without a piece keep all their corners at the origin with alpha 0, so their triangles
    // have no area and the index list can stay the same for any count.
    colors.assign(VERTICES, {0.0f, 0.0f, 0.0f, 0.0f});
    const std::size_t n = std::min<std::size_t>(c.current.size(), PIECES);
    for (std::size_t i = 0; i < n; ++i) {
        const ConfettiPiece& cur = c.current[i];
        bool blend = false;
        if (i < c.previous.size()) {
            const auto& a = c.previous[i].corners[0];
            const auto& b = cur.corners[0];
            const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
            // A wrap moves a piece by about 2048 * 0.01 = 20.48. A jump of half that or more is
            // not blended, or the piece would streak across the box; it is drawn at its current
            // place.
            blend = std::sqrt(dx * dx + dy * dy + dz * dz) < 10.24f;
        }
        for (std::size_t k = 0; k < 4; ++k) {
            auto& out = positions[4 * i + k];
            for (std::size_t d = 0; d < 3; ++d) {
                out[d] = blend ? c.previous[i].corners[k][d] * (1.0f - t) + cur.corners[k][d] * t : cur.corners[k][d];
            }
            colors[4 * i + k] = cur.color;
        }
    }
}

std::vector<std::uint32_t> confetti_indices() {
    std::vector<std::uint32_t> out;
    out.reserve(PIECES * 6);
    for (std::uint32_t i = 0; i < PIECES; ++i) {
        const std::uint32_t v = 4 * i;
        // Two triangles share the edge between corners 1 and 2, following the corner order in
        // make_confetti. Piece 1 gives 4, 6, 5 and 5, 6, 7.
        for (const std::uint32_t k : {0u, 2u, 1u, 1u, 2u, 3u}) out.push_back(v + k);
    }
    return out;
}

}  // namespace render::confetti
