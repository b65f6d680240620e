/*
 * Checks that a text can be read in a picture of the window, by drawing the text itself and
 * looking for that drawing pixel by pixel. The template builders collect glyph dots on a canvas,
 * one from a bitmap font atlas and two from the engine's own shaping, and the canvas is packed
 * into a template of ink, no-ink and undecided pixels. The search slides such a template over an
 * area and returns a reading with its place and a verdict per glyph. Readings then feed the checks
 * for foreign pixels on a text and for texts standing too close. The engine builders share one
 * static set of fonts, images and glyph atlas.
 */
#include "screen_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>

#include <fmt/format.h>

#include "engine/assets/assets.hpp"
#include "engine/render/image.hpp"
#include "engine/text/atlas.hpp"
#include "engine/text/font.hpp"
#include "engine/text/shape.hpp"
#include "util/unicode.hpp"

namespace screen_text {

namespace {

// There is no bounds check: the caller keeps x and y inside the picture. The search does it by
// limiting its offsets, and the count of covered pixels by testing each position first.
Rgb at(const Picture& p, int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * p.width + static_cast<std::size_t>(x)) * 3;
    return {p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]};
}

// The largest difference of a single channel, not a sum: (10, 20, 30) against (12, 60, 30) gives
// 40, which a tolerance of 40 still accepts.
int distance(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

// The characters that draw a glyph, one string each.
std::vector<std::string> drawn_chars(std::string_view text) {
    std::vector<std::string> out;
    const auto wide = util::decode_utf8(text);
    // Text that does not decode gives no names, and the template then numbers its glyphs instead.
    if (!wide) return out;
    for (char32_t c : *wide) {
        // Spaces and control characters are left out so that the names line up with the cells,
        // which engine glyphs get only when they have a bitmap.
        if (c == U' ' || c < 0x20) continue;
        std::string s;
        if (c < 0x80) s += static_cast<char>(c);
        else s = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
        out.push_back(std::move(s));
    }
    return out;
}

// Glyph pixels gathered before the size of the whole is known; coordinates may be negative. A
// dot's kind is 1 for ink, 2 for a place where the ink colour should not show, and 0 for a pixel
// that is not judged.
struct Canvas {
    struct Dot {
        int x, y;
        std::uint8_t kind;
        Rgb colour;
        std::size_t cell;
        bool drawn = true;  // the text puts some colour there
    };
    std::vector<Dot> dots;
    std::vector<Box> cells;
};

// The template of the dots; where dots meet, ink wins.
Template make(std::string_view text, const Canvas& c, int space, int tolerance) {
    Template t;
    t.text = std::string(text);
    t.space = space;
    t.tolerance = tolerance;
    // The bounds start with pixel (0, 0) in them, so even a canvas without dots gives a 1 by 1
    // template, and blank columns between the origin and the first glyph stay part of it. Dots
    // from x = -1 to 9 give x0 = -1, x1 = 10 and a width of 11.
    int x0 = 0, y0 = 0, x1 = 1, y1 = 1;
    for (const auto& d : c.dots) {
        x0 = std::min(x0, d.x);
        y0 = std::min(y0, d.y);
        x1 = std::max(x1, d.x + 1);
        y1 = std::max(y1, d.y + 1);
    }
    t.w = x1 - x0;
    t.h = y1 - y0;
    t.kind.assign(static_cast<std::size_t>(t.w) * t.h, 0);
    t.colour.assign(t.kind.size(), Rgb{});
    for (const auto& d : c.dots) {
        const std::size_t i = static_cast<std::size_t>(d.y - y0) * t.w + static_cast<std::size_t>(d.x - x0);
        // Ink is replaced only by later ink, which brings its own colour. Between the other two
        // kinds the later dot wins.
        if (t.kind[i] == 1 && d.kind != 1) continue;
        t.kind[i] = d.kind;
        t.colour[i] = d.colour;
    }
    const auto names = drawn_chars(text);
    for (std::size_t k = 0; k < c.cells.size(); ++k) {
        Box b = c.cells[k];
        b = {b.x0 - x0, b.y0 - y0, b.x1 - x0, b.y1 - y0};
        // Names are used only when there is one for each cell. Otherwise a cell is called by its
        // position, \"#1\" for the first, so that a failure can still point at a glyph.
        t.cells.push_back({b, names.size() == c.cells.size() ? names[k] : fmt::format("#{}", k + 1)});
    }
    // What the glyphs cover, their shadows and the cells' clear texels too: two texts whose glyphs
    // cover each other's cannot both be read.
    t.ink = {t.w, t.h, 0, 0};
    for (const auto& cell : t.cells) {
        t.ink.x0 = std::min(t.ink.x0, cell.box.x0);
        t.ink.y0 = std::min(t.ink.y0, cell.box.y0);
        t.ink.x1 = std::max(t.ink.x1, cell.box.x1);
        t.ink.y1 = std::max(t.ink.y1, cell.box.y1);
    }
    // The box starts inside out, so the first dot sets all four sides. It takes in shadows and
    // soft edges but leaves out clear texels, unlike the ink box, which spans the whole cells.
    t.drawn = {t.w, t.h, 0, 0};
    for (const auto& d : c.dots) {
        if (!d.drawn) continue;
        t.drawn.x0 = std::min(t.drawn.x0, d.x - x0);
        t.drawn.y0 = std::min(t.drawn.y0, d.y - y0);
        t.drawn.x1 = std::max(t.drawn.x1, d.x - x0 + 1);
        t.drawn.y1 = std::max(t.drawn.y1, d.y - y0 + 1);
    }
    // With no coloured dot the box is still inside out, so the cells' box stands in for it.
    if (t.drawn.empty()) t.drawn = t.ink;
    return t;
}

}  // namespace

std::string str(const Box& b) { return fmt::format("({}, {})-({}, {})", b.x0, b.y0, b.x1, b.y1); }

// Builds the template for a text in the bitmap font, scaled by sx and sy. Each glyph is laid down
// bold + 1 times, one unscaled pixel apart, and its window pixels are traced back to atlas texels.
// The tinted atlas gives the colours, the plain one tells fill from shadow.
Template bitmap_text(const render::font::FontAtlas& atlas, std::string_view text, float sx, float sy,
                     render::font::Rgb top, render::font::Rgb bottom, int bold) {
    const render::font::TextLayout layout = render::font::layout_text(atlas, text);
    const std::vector<std::uint8_t> tinted = render::font::tint_atlas(atlas, top, bottom);
    Canvas c;
    // The images are drawn with nearest sampling: a window pixel shows the texel under its centre.
    for (std::size_t j = 0; j < layout.glyphs.size(); ++j) {
        const auto& g = layout.glyphs[j];
        Box cell{std::numeric_limits<int>::max(), 0, 0, 0};
        // The copy furthest right goes first and the unshifted one last, so the unshifted copy's
        // colours win where both have ink.
        for (int k = bold; k >= 0; --k) {
            // Every glyph before this one grew by bold pixels, hence j * bold. With bold = 1, the
            // third glyph (j = 2) at pos 12 gets its copies at 15 and 14, before scaling.
            const float left = static_cast<float>(g.pos + static_cast<std::uint32_t>(k) + j * static_cast<std::uint32_t>(bold)) * sx;
            const float w = static_cast<float>(g.glyph.ink()) * sx, h = static_cast<float>(g.glyph.height) * sy;
            // Both edges are rounded, not the width, so the range holds the pixels whose centres
            // fall on the glyph. With sx = 1.25, pos 3 and 4 texels of ink, the glyph runs from
            // 3.75 to 8.75 and fills pixels 4 to 8, which show texels 0, 1, 2, 3 and 3.
            const int px0 = static_cast<int>(std::lround(left)), px1 = static_cast<int>(std::lround(left + w));
            const int py1 = static_cast<int>(std::lround(h));
            cell.x0 = std::min(cell.x0, px0);
            cell.x1 = std::max(cell.x1, px1);
            cell.y1 = std::max(cell.y1, py1);
            for (int y = 0; y < py1; ++y)
                for (int x = px0; x < px1; ++x) {
                    const auto u = static_cast<std::uint32_t>((static_cast<float>(x) + 0.5f - left) / sx);
                    const auto v = static_cast<std::uint32_t>((static_cast<float>(y) + 0.5f) / sy);
                    // The clamp keeps float rounding at the right edge from reading past the
                    // glyph's last column. A glyph with no ink width has an empty pixel range, so
                    // the unsigned subtraction is not reached for it.
                    const std::uint32_t tx = g.glyph.x + g.glyph.left + std::min(u, g.glyph.ink() - 1);
                    const std::uint32_t ty = std::min(v, g.glyph.height - 1);
                    const std::size_t i = (std::size_t{ty} * atlas.width + tx) * 4;
                    // The fill is the grey of the glyph; its shadow and the clear texels are no ink.
                    const bool fill = atlas.pixels[i + 3] != 0 && std::max({atlas.pixels[i], atlas.pixels[i + 1], atlas.pixels[i + 2]}) >= 48;
                    // Shadow and clear texels become kind 2, where the search counts the fill
                    // colour as a stray. Because the kind comes from the untinted grey, a dark
                    // tint does not turn fill into shadow.
                    c.dots.push_back({x, y, static_cast<std::uint8_t>(fill ? 1 : 2), Rgb{tinted[i], tinted[i + 1], tinted[i + 2]},
                                      j, atlas.pixels[i + 3] != 0});
                }
        }
        c.cells.push_back(cell);
    }
    // The room a space adds between two letters, in window pixels. It becomes the least gap this
    // text needs from a neighbour on its line, so it is kept at 1 or more.
    const int space = static_cast<int>(std::lround(
        (static_cast<float>(render::font::layout_text(atlas, "I I").width) - static_cast<float>(render::font::layout_text(atlas, "II").width)) * sx));
    return make(text, c, std::max(space, 1), 40);
}

namespace {

// These belong together: the atlas draws glyphs from these fonts into pages held by these images,
// and its page handles are looked up there again.
struct EngineFonts {
    engine::text::Fonts fonts;
    engine::Assets<engine::Image> images;
    engine::text::GlyphAtlas atlas;
};

EngineFonts& engine_fonts() {
    // Built at the first call and kept until the program ends, so all engine templates use the
    // same atlas.
    static EngineFonts f;
    return f;
}

// The glyphs of `placed` (spans shaped as `shaped`) drawn into `c` in each span's colour, with a
// pixel of no ink around each bitmap where the neighbours' bitmaps do not reach: each pen from
// (`ox`, `oy`) snapped to a whole pixel as the engine draws it, then shifted by `shift`.
void draw_glyphs(Canvas& c, const engine::text::ShapedText& shaped, const std::vector<engine::text::PlacedGlyph>& placed,
                 const std::vector<Rgb>& colours, int shift_x, int shift_y, float ox = 0.0f, float oy = 0.0f) {
    EngineFonts& f = engine_fonts();
    for (const auto& g : placed) {
        const auto& span = shaped.spans[g.span];
        const engine::text::AtlasGlyph& a = f.atlas.glyph(f.fonts, f.images, span.font, g.index, span.size);
        // A glyph without a bitmap, such as a space, gets neither dots nor a cell.
        if (a.size.x == 0) continue;
        const engine::Image* page = f.images.get(f.atlas.pages()[a.page]);
        // The pen is rounded before the whole-pixel shift is taken off, so shifting cannot change
        // the spacing of the glyphs. The vertical bearing is subtracted because y grows downwards
        // and the bitmap's top lies that far above the baseline.
        const int x0 = static_cast<int>(std::lround(ox + g.pen.x)) + a.bearing.x - shift_x;
        const int y0 = static_cast<int>(std::lround(oy + g.pen.y)) - a.bearing.y - shift_y;
        const std::size_t cell = c.cells.size();
        const int w = static_cast<int>(a.size.x), h = static_cast<int>(a.size.y);
        // The loops run one pixel beyond the bitmap on every side, where the cover stays 0. This
        // ring widens the template, while the cell box added below keeps the bitmap's own bounds.
        for (int y = -1; y <= h; ++y)
            for (int x = -1; x <= w; ++x) {
                std::uint8_t cover = 0;
                if (x >= 0 && y >= 0 && x < w && y < h)
                    cover = page->pixels[((std::size_t{a.origin.y} + static_cast<std::size_t>(y)) * page->width + a.origin.x +
                                          static_cast<std::size_t>(x)) * 4 + 3];
                // Cover from 1 to 199 is a soft edge whose colour depends on what lies behind it,
                // so it is kind 0 and not judged. It still counts as drawn.
                const std::uint8_t kind = cover >= 200 ? 1 : cover == 0 ? 2 : 0;
                c.dots.push_back({x0 + x, y0 + y, kind, colours[g.span], cell, cover != 0});
            }
        c.cells.push_back({x0, y0, x0 + w, y0 + h});
    }
}

// A space at the end of a line takes no room: measured between two letters.
int space_of(const engine::text::TextStyle& style) {
    const engine::text::TextSpan spaced{"I I", style}, close{"II", style};
    EngineFonts& f = engine_fonts();
    return std::max(1, static_cast<int>(std::lround(engine::text::line_width(&f.fonts, spaced, 1.0f) -
                                                    engine::text::line_width(&f.fonts, close, 1.0f))));
}

}  // namespace

// Builds the template for one unbroken line in an engine font; bold selects the bold monospaced
// font instead of the default one. The fraction is added to each pen before rounding and so
// decides the glyph spacing: a pen at 10.3 lands on 10 with fraction 0, but on 11 with 0.4. It has
// to match the fraction at which the window draws the text.
Template engine_text(std::string_view text, float size, Rgb colour, bool bold, float fraction) {
    engine::text::TextSpan span{std::string(text), {}};
    span.style.font = bold ? engine::text::FontHandle::mono_bold() : engine::text::FontHandle::default_font();
    span.style.size = size;
    const engine::text::ShapedText shaped = engine::text::shape(engine_fonts().fonts, std::span(&span, 1), 1.0f);
    engine::text::PlaceOptions o;
    o.linebreak = engine::text::LineBreak::None;
    const engine::text::TextLayoutInfo info = engine::text::place(shaped, o);
    Canvas c;
    draw_glyphs(c, shaped, info.glyphs, {colour}, 0, 0, fraction, 0.0f);
    return make(text, c, space_of(span.style), 72);
}

// Lays out the spans as one block at (x, y) and returns a template for each line that has visible
// glyphs, with the window position of its top left corner. Lines are told apart by their
// baselines, so wrapped text needs no knowledge of where it broke.
std::vector<Line> engine_lines(const std::vector<engine::text::TextSpan>& spans, std::optional<float> width,
                               engine::text::Justify justify, engine::text::LineBreak linebreak, float line_height, float x,
                               float y, const std::string& label) {
    std::vector<Line> out;
    if (spans.empty()) return out;
    const engine::text::ShapedText shaped = engine::text::shape(engine_fonts().fonts, std::span(spans), 1.0f);
    engine::text::PlaceOptions o;
    o.width = width;
    o.justify = justify;
    o.linebreak = linebreak;
    o.line_height = line_height;
    const engine::text::TextLayoutInfo info = engine::text::place(shaped, o);
    std::vector<Rgb> colours;
    for (const auto& span : spans) {
        const auto channel = [](float c) {
            // Span colours are linear, while the picture is compared in sRGB steps from 0 to 255.
            // The list keeps the order of the spans, because glyphs look up their colour by span
            // index.
            return static_cast<int>(std::lround(std::clamp(engine::LinearRgba::linear_to_srgb(c), 0.0f, 1.0f) * 255.0f));
        };
        colours.push_back({channel(span.style.color.r), channel(span.style.color.g), channel(span.style.color.b)});
    }
    // The glyphs of a line share its baseline.
    std::map<long, std::vector<engine::text::PlacedGlyph>> lines;
    // The key is the baseline in quarter pixels, which absorbs small float differences: 20.0 and
    // 20.1 both give 80. The map's order then yields the lines from top to bottom.
    for (const auto& g : info.glyphs) lines[std::lround(g.pen.y * 4.0f)].push_back(g);
    int space = std::numeric_limits<int>::max();
    // With spans of several sizes the narrowest space counts, the most lenient choice for the gap
    // to a neighbour.
    for (const auto& span : spans) space = std::min(space, space_of(span.style));
    std::size_t k = 0;
    for (const auto& [baseline, glyphs] : lines) {
        Canvas probe;
        // The first drawing only finds the line's top left dot. A template includes the canvas
        // origin, so a line starting at (300, 120) would otherwise carry 300 blank columns and 120
        // blank rows, and its offset would no longer be the line's own position.
        draw_glyphs(probe, shaped, glyphs, colours, 0, 0, x, y);
        if (probe.cells.empty()) continue;
        int x0 = std::numeric_limits<int>::max(), y0 = std::numeric_limits<int>::max();
        for (const auto& d : probe.dots) {
            x0 = std::min(x0, d.x);
            y0 = std::min(y0, d.y);
        }
        Canvas c;
        draw_glyphs(c, shaped, glyphs, colours, x0, y0, x, y);
        out.push_back({make(fmt::format("{} (line {})", label, ++k), c, space, 72), x0, y0});
    }
    return out;
}

// Tries the template at every offset in the area, drops most places after a few samples, scores
// the rest in full and keeps the best. Each glyph is then judged on its own at that place. When a
// place was found but a glyph fails, the position is still filled in and only the verdict is
// false.
Reading find(const Picture& p, const Template& t, Box area) {
    Reading out;
    out.text = t.text;
    out.space = t.space;
    const int pw = static_cast<int>(p.width), ph = static_cast<int>(p.height);
    // The row's ink colour, for telling whether a pixel with no ink shows the text's colour.
    std::vector<Rgb> row_colour(static_cast<std::size_t>(t.h));
    std::vector<bool> row_known(static_cast<std::size_t>(t.h), false);
    std::vector<std::size_t> inks;
    for (int y = 0; y < t.h; ++y)
        for (int x = 0; x < t.w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * t.w + x;
            if (t.kind[i] != 1) continue;
            inks.push_back(i);
            // The first ink pixel from the left speaks for its row. A row without ink stays
            // unknown, and no strays are counted on it.
            if (!row_known[static_cast<std::size_t>(y)]) row_colour[static_cast<std::size_t>(y)] = t.colour[i];
            row_known[static_cast<std::size_t>(y)] = true;
        }
    if (inks.empty() || t.cells.empty()) {
        out.why = "nothing to draw";
        return out;
    }
    // The cell of each pixel.
    std::vector<int> cell_of(t.kind.size(), -1);
    // Where cells overlap, the earlier one keeps the pixel, so a pixel counts for one glyph only.
    for (std::size_t k = 0; k < t.cells.size(); ++k)
        for (int y = std::max(0, t.cells[k].box.y0); y < std::min(t.h, t.cells[k].box.y1); ++y)
            for (int x = std::max(0, t.cells[k].box.x0); x < std::min(t.w, t.cells[k].box.x1); ++x)
                if (cell_of[static_cast<std::size_t>(y) * t.w + x] < 0) cell_of[static_cast<std::size_t>(y) * t.w + x] = static_cast<int>(k);
    std::vector<std::size_t> samples;
    const std::size_t n_samples = std::min<std::size_t>(inks.size(), 64);
    // Spreads up to 64 samples evenly over the ink: with 200 ink pixels they are numbers 0, 3, 6
    // and so on up to 196.
    for (std::size_t k = 0; k < n_samples; ++k) samples.push_back(inks[k * inks.size() / n_samples]);

    const int xa = std::max(area.x0, 0), ya = std::max(area.y0, 0);
    // The last offsets at which the template still fits: an area ending at 100 and a width of 30
    // give 70. A template larger than the area leaves the range empty, and the search reports that
    // no place shows it. These limits also keep the pixel reads inside the picture.
    const int xb = std::min(area.x1, pw) - t.w, yb = std::min(area.y1, ph) - t.h;
    struct Score {
        // The lowest possible start lets the first scored place win even with a negative total.
        // The vectors stay empty until then, which is how a search without any candidate is
        // recognised below.
        long total = std::numeric_limits<long>::min();
        int x = 0, y = 0;
        std::vector<int> ink_ok, ink_n, stray;
    } best;
    std::vector<int> ink_ok(t.cells.size()), ink_n(t.cells.size()), stray(t.cells.size());
    for (int oy = ya; oy <= yb; ++oy)
        for (int ox = xa; ox <= xb; ++ox) {
            // Half the samples at least, the first of every eight first: most places fail in a few.
            std::size_t misses = 0;
            bool near = true;
            // The first pass takes samples 0, 8, 16 and so on, the second the others, so none is
            // tested twice. Misses add up over both passes.
            for (std::size_t pass = 0; pass < 2 && near; ++pass)
                for (std::size_t k = pass == 0 ? 0 : 1; k < samples.size(); k += pass == 0 ? 8 : 1) {
                    if (pass == 1 && k % 8 == 0) continue;
                    const std::size_t i = samples[k];
                    const int x = static_cast<int>(i % static_cast<std::size_t>(t.w)), y = static_cast<int>(i / static_cast<std::size_t>(t.w));
                    if (distance(at(p, ox + x, oy + y), t.colour[i]) <= t.tolerance) continue;
                    // With 64 samples, a place is dropped at the fifth miss among the first eight,
                    // or at the 33rd miss overall.
                    if (++misses * 2 > samples.size() || (pass == 0 && misses * 2 > (samples.size() + 7) / 8)) {
                        near = false;
                        break;
                    }
                }
            if (!near) continue;
            std::fill(ink_ok.begin(), ink_ok.end(), 0);
            std::fill(ink_n.begin(), ink_n.end(), 0);
            std::fill(stray.begin(), stray.end(), 0);
            long total = 0;
            for (int y = 0; y < t.h; ++y)
                for (int x = 0; x < t.w; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * t.w + x;
                    const int k = cell_of[i];
                    // Pixels outside all cells and soft edges count neither for nor against a
                    // place.
                    if (k < 0 || t.kind[i] == 0) continue;
                    const Rgb seen = at(p, ox + x, oy + y);
                    if (t.kind[i] == 1) {
                        ++ink_n[static_cast<std::size_t>(k)];
                        const bool ok = distance(seen, t.colour[i]) <= t.tolerance;
                        ink_ok[static_cast<std::size_t>(k)] += ok ? 1 : 0;
                        total += ok ? 1 : 0;
                    } else if (row_known[static_cast<std::size_t>(y)] &&
                               distance(seen, row_colour[static_cast<std::size_t>(y)]) <= t.tolerance / 2) {
                        // The ink colour where no ink belongs costs a point. Without this a plain
                        // area in the text's colour would match all the ink and score as well as
                        // the text itself. Half the tolerance is used, so a background merely
                        // close to the colour is not taken for ink.
                        ++stray[static_cast<std::size_t>(k)];
                        --total;
                    }
                }
            // Only a strictly better total replaces the best, so among equals the topmost place
            // wins, then the leftmost.
            if (total > best.total) best = {total, ox, oy, ink_ok, ink_n, stray};
        }
    if (best.ink_n.empty()) {
        out.why = fmt::format("no place in {} shows it", str(area));
        return out;
    }
    out.x = best.x;
    out.y = best.y;
    out.ink = {best.x + t.ink.x0, best.y + t.ink.y0, best.x + t.ink.x1, best.y + t.ink.y1};
    out.drawn = {best.x + t.drawn.x0, best.y + t.drawn.y0, best.x + t.drawn.x1, best.y + t.drawn.y1};
    out.read = true;
    for (std::size_t k = 0; k < t.cells.size(); ++k) {
        const int n = best.ink_n[k];
        if (n == 0) continue;
        // At least 85 percent of a glyph's ink must show: 34 of 40 pixels pass, 33 do not.
        const bool inked = best.ink_ok[k] * 100 >= n * 85;
        // A thin glyph of a few ink pixels may show one stray where the window rounds it otherwise.
        const bool clean = best.stray[k] * 100 <= n * t.stray_percent || (n < 10 && best.stray[k] <= 1);
        if (inked && clean) continue;
        // One bad glyph makes the whole text unread, but the loop goes on so that the reason names
        // all the failing glyphs.
        out.read = false;
        out.why += fmt::format("{}\"{}\" at {}: {} of {} ink pixels, {} stray", out.why.empty() ? "" : "; ", t.cells[k].what,
                               str({best.x + t.cells[k].box.x0, best.y + t.cells[k].box.y0, best.x + t.cells[k].box.x1,
                                    best.y + t.cells[k].box.y1}),
                               best.ink_ok[k], n, best.stray[k]);
    }
    return out;
}

// Counts the pixels of a text, at the place its reading gives, that show something foreign
// instead. Only ink pixels are looked at, or with whole set everything inside the ink box. The
// reading's verdict is not consulted, so the caller must pass one whose place was found.
int covered(const Picture& p, const Template& t, const Reading& r, bool (*foreign)(Rgb seen), bool whole) {
    int n = 0;
    const int pw = static_cast<int>(p.width), ph = static_cast<int>(p.height);
    for (int y = std::max(0, t.ink.y0); y < std::min(t.h, t.ink.y1); ++y)
        for (int x = std::max(0, t.ink.x0); x < std::min(t.w, t.ink.x1); ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * t.w + x;
            const int wx = r.x + x, wy = r.y + y;
            if ((!whole && t.kind[i] != 1) || wx < 0 || wy < 0 || wx >= pw || wy >= ph) continue;
            const Rgb seen = at(p, wx, wy);
            // An ink pixel that still shows its own colour is not counted, even if that colour
            // would pass as foreign. Pixels without ink have no expected colour, so the callback
            // alone decides.
            if ((t.kind[i] != 1 || distance(seen, t.colour[i]) > t.tolerance) && foreign(seen)) ++n;
        }
    return n;
}

// Compares each pair of texts once and describes those that overlap or stand closer than a space
// on a shared line. Texts that were not read are skipped, since their boxes may not show where
// they are.
std::vector<std::string> overlaps(const std::vector<Reading>& texts) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            const Reading& a = texts[i];
            const Reading& b = texts[j];
            if (!a.read || !b.read) continue;
            // The lower edge is exclusive, so boxes covering rows 10 to 20 and 20 to 30 share no
            // row and are not compared.
            if (std::min(a.ink.y1, b.ink.y1) <= std::max(a.ink.y0, b.ink.y0)) continue;
            // Negative when the boxes overlap sideways. Ink from 10 to 50 next to ink from 53 to
            // 90 gives 3, too little if the narrower space is 6; a start at 45 gives -5, an
            // overlap.
            const int gap = std::max(a.ink.x0, b.ink.x0) - std::min(a.ink.x1, b.ink.x1);
            const int need = std::min(a.space, b.space);
            if (gap >= need) continue;
            out.push_back(gap < 0 ? fmt::format("\"{}\" {} and \"{}\" {} overlap", a.text, str(a.ink), b.text, str(b.ink))
                                  : fmt::format("\"{}\" {} and \"{}\" {} stand {} px apart on one line, less than a space ({} px)",
                                                a.text, str(a.ink), b.text, str(b.ink), gap, need));
        }
    return out;
}

}  // namespace screen_text
