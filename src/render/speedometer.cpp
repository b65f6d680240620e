/*
 * Paints the speedometer dial in software, cuts the digit glyphs out of video memory and works out
 * the needle's corner points. The dial is drawn in integers on an oversized canvas, where each
 * shape replaces the pixels beneath it instead of blending, so the drawing order decides what
 * stays visible. The canvas is then halved in both directions, which smooths the edges. Digits and
 * needle are computed separately from the dial and share no state with it.
 */
#include "render/speedometer.hpp"

#include <algorithm>
#include <cstdlib>

#include "loader/texture.hpp"
#include "math/fixed.hpp"

namespace render::speedometer {

namespace {

struct Point {
    std::int32_t x, y;
};

// Dial units to canvas pixels.
Point to_canvas(Point p) { return {600 + 8 * p.x, 540 + 12 * p.y}; }

// Seven spokes of the coloured band, from the lower left over the top to the right, each as its
// outer point and then its inner point. Y grows downwards, so -42 is the top.
constexpr std::array<std::array<Point, 2>, 7> OUTLINE = {{
    {{{-65, 16}, {-54, 13}}},
    {{{-70, 0}, {-58, 0}}},
    {{{-65, -16}, {-54, -13}}},
    {{{-50, -29}, {-42, -24}}},
    {{{-25, -39}, {-21, -32}}},
    {{{0, -42}, {0, -35}}},
    {{{25, -39}, {21, -32}}},
}};
// One colour per spoke, blended between neighbours: the band stays green up to the third spoke,
// passes through amber at the fourth and is red from the fifth.
constexpr std::array<Rgba, 7> STOPS = {{
    {0, 181, 0, 255},
    {0, 181, 0, 255},
    {0, 181, 0, 255},
    {255, 209, 0, 255},
    {219, 0, 0, 255},
    {219, 0, 0, 255},
    {219, 0, 0, 255},
}};
// The outer ends repeat those of OUTLINE, while the inner ends reach further in, so the marks
// stick out past the band's inner edge.
constexpr std::array<std::array<Point, 2>, 7> TICKS = {{
    {{{-65, 16}, {-48, 11}}},
    {{{-70, 0}, {-51, 0}}},
    {{{-65, -16}, {-48, -11}}},
    {{{-50, -29}, {-37, -21}}},
    {{{-25, -39}, {-18, -29}}},
    {{{0, -42}, {0, -31}}},
    {{{25, -39}, {18, -29}}},
}};
// The corner shared by all the triangles of the dark backing, which fan out from here to the
// band's inner edge.
constexpr Point APEX = {21, 13};
constexpr Rgba BACKING = {0, 0, 0, 200};
constexpr Rgba BLACK = {0, 0, 0, 255};
constexpr Rgba WHITE = {255, 255, 255, 255};

// Cross product of the edge a to b with the vector from a to the pixel: positive on the inner side
// once the triangle has positive orientation, and twice the signed area when the pixel is the
// third vertex.
std::int64_t edge(const ColouredVertex& a, const ColouredVertex& b, std::int32_t px, std::int32_t py) {
    return std::int64_t{b.x - a.x} * (py - a.y) - std::int64_t{b.y - a.y} * (px - a.x);
}

// With positive orientation (y down), a top edge runs rightwards along a row and a left edge
// runs upwards; a pixel exactly on an edge belongs to it only then.
bool owns_boundary(const ColouredVertex& a, const ColouredVertex& b) {
    // Neighbouring triangles of equal orientation walk their shared edge in opposite directions,
    // so exactly one of them owns the pixels on it.
    const std::int32_t dx = b.x - a.x, dy = b.y - a.y;
    return dy < 0 || (dy == 0 && dx > 0);
}

ColouredVertex vertex(Point p, Rgba c) {
    const Point q = to_canvas(p);
    return {q.x, q.y, c};
}

}  // namespace

// There is no range check: x and y must lie on the canvas.
Rgba Canvas::at(std::int32_t x, std::int32_t y) const {
    const std::uint8_t* p = &pixels[(std::size_t(y) * CANVAS_W + std::size_t(x)) * 4];
    return {p[0], p[1], p[2], p[3]};
}

void fill_triangle(Canvas& canvas, ColouredVertex a, ColouredVertex b, ColouredVertex c) {
    std::int64_t area64 = edge(a, b, c.x, c.y);
    if (area64 == 0) return;
    // Swapping two corners turns the triangle round, so callers may pass either winding and the
    // tests below need only handle positive weights.
    if (area64 < 0) {
        std::swap(b, c);
        area64 = -area64;
    }
    // Only the box is clipped to the canvas. The corners stay as they are, so a triangle partly
    // outside keeps its slopes and colours.
    const std::int32_t x0 = std::max(0, std::min({a.x, b.x, c.x}));
    const std::int32_t x1 = std::min(CANVAS_W - 1, std::max({a.x, b.x, c.x}));
    const std::int32_t y0 = std::max(0, std::min({a.y, b.y, c.y}));
    const std::int32_t y1 = std::min(CANVAS_H - 1, std::max({a.y, b.y, c.y}));
    if (x0 > x1 || y0 > y1) return;
    // Pixels owned by an edge they lie on count as inside: e >= 0 there, e > 0 elsewhere, which for
    // integers is e + bias > 0 with a bias of 1 or 0.
    const std::int64_t bias_a = owns_boundary(b, c) ? 1 : 0, bias_b = owns_boundary(c, a) ? 1 : 0,
                       bias_c = owns_boundary(a, b) ? 1 : 0;
    // Each edge function grows by a fixed step along a row.
    const std::int64_t step_a = -std::int64_t{c.y - b.y}, step_b = -std::int64_t{a.y - c.y}, step_c = -std::int64_t{b.y - a.y};
    // With equal corners the weighted mean is that same colour, so the divisions can be skipped.
    const bool flat = a.colour == b.colour && b.colour == c.colour;
    for (std::int32_t y = y0; y <= y1; ++y) {
        std::int64_t wa = edge(b, c, x0, y), wb = edge(c, a, x0, y), wc = edge(a, b, x0, y);
        std::uint8_t* px = &canvas.pixels[(std::size_t(y) * CANVAS_W + std::size_t(x0)) * 4];
        for (std::int32_t x = x0; x <= x1; ++x, px += 4, wa += step_a, wb += step_b, wc += step_c) {
            if (wa + bias_a <= 0 || wb + bias_b <= 0 || wc + bias_c <= 0) continue;
            if (flat) {
                std::copy(a.colour.begin(), a.colour.end(), px);
                continue;
            }
            // The weights sum to the area, so every quotient lies within the vertex channels; all
            // of it fits 32 bits on this canvas.
            const auto area = static_cast<std::int32_t>(area64);
            for (int k = 0; k < 4; ++k) {
                // wa comes from the edge opposite a and is therefore a's weight. Weights 2, 1, 1
                // with channels 0, 255, 255 give 510 / 4 = 127, rounded down.
                const auto sum = static_cast<std::int32_t>(wa * a.colour[k] + wb * b.colour[k] + wc * c.colour[k]);
                px[k] = static_cast<std::uint8_t>(sum / area);
            }
        }
    }
}

// Walks the longer axis one pixel at a time and stamps an 8 x 12 block with its top left corner at
// each point. That block is one dial unit on the canvas.
void draw_line(Canvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Rgba colour) {
    const std::int32_t dx = x1 - x0, dy = y1 - y0;
    const std::int32_t n = std::max(std::abs(dx), std::abs(dy));
    const auto sign = [](std::int32_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); };
    // Lines are always opaque, whatever alpha the caller passes.
    colour[3] = 255;
    for (std::int32_t i = 0; i <= n; ++i) {
        // Rounds to the nearest pixel, halves away from zero: with dx = 3, n = 4 and i = 2 this
        // adds (12 + 4) / 8 = 2, and with dx = -3 it adds -2. A line of no length skips the
        // division and stamps one block.
        const std::int32_t px = n == 0 ? x0 : x0 + (2 * i * dx + sign(dx) * n) / (2 * n);
        const std::int32_t py = n == 0 ? y0 : y0 + (2 * i * dy + sign(dy) * n) / (2 * n);
        for (std::int32_t y = std::max(0, py); y < std::min(CANVAS_H, py + 12); ++y)
            for (std::int32_t x = std::max(0, px); x < std::min(CANVAS_W, px + 8); ++x)
                std::copy(colour.begin(), colour.end(),
                          &canvas.pixels[(std::size_t(y) * CANVAS_W + std::size_t(x)) * 4]);
    }
}

Rgba8Image dial_image() {
    Canvas canvas;
    // The backing goes first because the band and lines must replace it where they overlap.
    for (std::size_t k = 0; k < 6; ++k)
        fill_triangle(canvas, vertex(OUTLINE[k][1], BACKING), vertex(OUTLINE[k + 1][1], BACKING),
                      vertex(APEX, BACKING));
    const auto line = [&](Point a, Point b, Rgba colour, bool shadow) {
        Point p = to_canvas(a), q = to_canvas(b);
        // The shadow is the same line moved one dial unit right and down. It has to be drawn
        // before its white line, which would otherwise be covered.
        const std::int32_t sx = shadow ? 8 : 0, sy = shadow ? 12 : 0;
        draw_line(canvas, p.x + sx, p.y + sy, q.x + sx, q.y + sy, colour);
    };
    for (std::size_t k = 6; k-- > 0;) {
        const Point o0 = OUTLINE[k][0], i0 = OUTLINE[k][1], o1 = OUTLINE[k + 1][0], i1 = OUTLINE[k + 1][1];
        // The band segment is split along the diagonal from i0 to o1. The two halves have opposite
        // windings, which fill_triangle evens out.
        fill_triangle(canvas, vertex(o0, STOPS[k]), vertex(i0, STOPS[k]), vertex(o1, STOPS[k + 1]));
        fill_triangle(canvas, vertex(i0, STOPS[k]), vertex(o1, STOPS[k + 1]), vertex(i1, STOPS[k + 1]));
        line(i0, i1, BLACK, true);
        line(o0, o1, BLACK, true);
        line(i0, i1, WHITE, false);
        line(o0, o1, WHITE, false);
    }
    // The marks wait until every segment is done, or a later segment would paint over them.
    for (std::size_t m = 7; m-- > 0;) {
        line(TICKS[m][0], TICKS[m][1], BLACK, true);
        line(TICKS[m][0], TICKS[m][1], WHITE, false);
    }
    Rgba8Image out{std::vector<std::uint8_t>(std::size_t{DIAL_W} * DIAL_H * 4, 0), DIAL_W, DIAL_H};
    for (std::uint32_t j = 0; j < DIAL_H; ++j)
        for (std::uint32_t i = 0; i < DIAL_W; ++i) {
            std::array<Rgba, 4> q = {canvas.at(2 * i, 2 * j), canvas.at(2 * i + 1, 2 * j), canvas.at(2 * i, 2 * j + 1),
                                     canvas.at(2 * i + 1, 2 * j + 1)};
            std::uint32_t a = 0;
            for (const Rgba& p : q) a += p[3];
            if (a == 0) continue;
            std::uint8_t* px = &out.pixels[(std::size_t(j) * DIAL_W + i) * 4];
            for (int k = 0; k < 3; ++k) {
                std::uint32_t sum = 0;
                // Colours are weighted by alpha so that empty canvas does not darken the rim: one
                // opaque white pixel among three empty ones stays 255, with alpha 255 / 4 = 63.
                for (const Rgba& p : q) sum += std::uint32_t{p[k]} * p[3];
                px[k] = static_cast<std::uint8_t>(sum / a);
            }
            px[3] = static_cast<std::uint8_t>(a / 4);
        }
    return out;
}

std::optional<std::vector<Rgba8Image>> digit_images(const std::vector<loader::icon::Icon>& icons,
                                                    const loader::vram::Vram& vram) {
    // The digits are located relative to this icon's texture corner, so without it there is
    // nothing to cut out.
    auto it = std::find_if(icons.begin(), icons.end(), [](const auto& i) { return i.id == 66; });
    if (it == icons.end()) return std::nullopt;
    const auto& p = it->placement;
    std::vector<Rgba8Image> out;
    for (std::uint32_t d = 0; d < 10; ++d) {
        Rgba8Image img{std::vector<std::uint8_t>(7 * 7 * 4, 0), 7, 7};
        for (std::uint32_t y = 0; y < 7; ++y)
            for (std::uint32_t x = 0; x < 7; ++x) {
                // Ten cells of 7 x 7 texels lie side by side, starting 35 right of and 7 below the
                // icon's corner; digit 9 starts at 98. The cast wraps the coordinates at 256.
                const auto u = static_cast<std::uint8_t>(p.uv[0][0] + 35 + 7 * d + x);
                const auto v = static_cast<std::uint8_t>(p.uv[0][1] + 7 + y);
                auto t = loader::texture::sample_texel(vram, p.clut, p.tpage, u, v);
                if (!t || t->kind != loader::texture::TexelKind::Opaque) continue;
                // Only alpha is set, so a digit is a black mask; texels that fail to sample or are
                // not opaque stay transparent.
                img.pixels[(y * 7 + x) * 4 + 3] = 255;
            }
        out.push_back(std::move(img));
    }
    return out;
}

Needle needle_uniform(std::int32_t angle) {
    const auto [s, c] = math::sin_cos(angle);
    // A quarter turn further on, giving the direction across the needle for its two sides.
    const auto [s2, c2] = math::sin_cos(angle + 1024);
    const float S = static_cast<float>(s) / 4096.0f, C = static_cast<float>(c) / 4096.0f;
    const float S2 = static_cast<float>(s2) / 4096.0f, C2 = static_cast<float>(c2) / 4096.0f;
    Needle n;
    // Points are fractions of a 105 x 65 area with the pivot at (74, 41). With sine -1 and cosine
    // 0 the tip is (14 / 105, 41 / 65), and the tail lies 6 units beyond the pivot at 80 / 105.
    n.tip = {(74.0f + 60.0f * S) / 105.0f, (41.0f + 37.5f * C) / 65.0f};
    n.tail = {(74.0f - 6.0f * S) / 105.0f, (41.0f - 3.75f * C) / 65.0f};
    n.bright_side = {(74.0f - 6.0f * S2) / 105.0f, (41.0f - 5.0f * C2) / 65.0f};
    n.dark_side = {(74.0f + 6.0f * S2) / 105.0f, (41.0f + 5.0f * C2) / 65.0f};
    return n;
}

}  // namespace render::speedometer
