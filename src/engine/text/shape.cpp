/*
 * Turns styled spans of text into glyphs and then into positioned lines. `shape` records one unit
 * per character and runs HarfBuzz over stretches of them, writing each glyph's advance back to the
 * unit it came from. `place` needs no font: it breaks lines from the units' kinds and advances,
 * then walks the same units again for baselines, pens and backgrounds, so one shaped text can be
 * placed for several widths. `line_width` chains the two without wrapping and keeps just the
 * width.
 */
#include "engine/text/shape.hpp"

#include <algorithm>
#include <cmath>

#include "engine/text/face.hpp"
#include "util/unicode.hpp"

namespace engine::text {

namespace {

using Kind = ShapedText::Unit::Kind;

// The tests run in order: a line feed is taken out before the space and control tests can see it.
// The three no-break spaces count as ink, so a line cannot break after them.
Kind kind_of(char32_t c) {
    if (c == U'\n') return Kind::LineFeed;
    if (c == U' ' || c == U'\u3000' || (c != U'\u00A0' && c != U'\u2007' && c != U'\u202F' && util::is_white_space(c) &&
                                        !util::is_control(c)))
        return Kind::Space;
    if (util::is_control(c)) return Kind::Control;
    return Kind::Ink;
}

}  // namespace

ShapedText shape(const Fonts& fonts, std::span<const TextSpan> spans, float scale_factor) {
    ShapedText out;
    // This value is a divisor below, so it must stay above zero: NaN, infinity, zero and negative
    // factors become 1, and 40 becomes 16.
    out.scale_factor = std::isfinite(scale_factor) && scale_factor > 0.0f ? std::min(scale_factor, 16.0f) : 1.0f;
    const float sf = out.scale_factor;
    hb_buffer_t* buf = hb_buffer_create();
    std::u32string chars;
    for (std::size_t s = 0; s < spans.size() && s < max_spans; ++s) {
        const TextSpan& span = spans[s];
        Face& face = fonts.face(span.style.font);
        const float size = usable_size(span.style.size);
        // The face works in physical pixels and results are divided by `sf` again: size 20 at
        // factor 2 is shaped at 40.
        face.set_size(size * sf);
        const FaceMetrics m = face.metrics();
        // An entry is pushed even for a span without text, so that `spans[s]` matches the span
        // index stored in the units.
        out.spans.push_back({span.style.font, size, m.ascender / sf, m.descender / sf, span.style.background.has_value()});
        const std::string text = util::utf8_lossy(
            std::span(reinterpret_cast<const std::uint8_t*>(span.text.data()), span.text.size()));
        chars = util::decode_utf8(text).value_or(std::u32string{});

        // A run ends at a line feed; controls are left out of it.
        std::vector<std::pair<char32_t, std::uint32_t>> pending;  // character, unit
        // Shapes the characters gathered so far. Each one carries its unit index as its HarfBuzz
        // cluster, which is how a glyph finds its unit again. When several characters join into
        // one glyph, the first unit gets the glyph and the others keep zero glyphs and zero
        // advance.
        auto shape_pending = [&] {
            if (pending.empty()) return;
            hb_buffer_clear_contents(buf);
            // Set before the guess below, which fills in just the properties that are still unset;
            // otherwise the script could turn the run right to left.
            hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
            hb_buffer_set_cluster_level(buf, HB_BUFFER_CLUSTER_LEVEL_MONOTONE_CHARACTERS);
            for (auto [c, u] : pending) hb_buffer_add(buf, c, u);
            // `hb_buffer_add` does not set the content type, and guessing and shaping both need
            // it.
            hb_buffer_set_content_type(buf, HB_BUFFER_CONTENT_TYPE_UNICODE);
            hb_buffer_guess_segment_properties(buf);
            hb_shape(face.hb(), buf, nullptr, 0);
            unsigned count = 0;
            const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
            const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
            for (unsigned g = 0; g < count; ++g) {
                auto& unit = out.units[info[g].cluster];
                // Clusters stay in order within a run, so a unit's glyphs are contiguous and the
                // first index with a count describes them.
                if (unit.glyph_count == 0) unit.first_glyph = static_cast<std::uint32_t>(out.glyphs.size());
                ++unit.glyph_count;
                // Positions are in 1/64 pixel: 1280 is 20 physical pixels, or 10 logical ones at
                // factor 2. The y offset is negated below because HarfBuzz counts upwards.
                const float adv = static_cast<float>(pos[g].x_advance) / 64.0f / sf;
                unit.advance += adv;
                out.glyphs.push_back({info[g].codepoint, adv,
                                      {static_cast<float>(pos[g].x_offset) / 64.0f / sf,
                                       -static_cast<float>(pos[g].y_offset) / 64.0f / sf}});
            }
            pending.clear();
        };
        for (char32_t c : chars) {
            // Later spans still get their entry in `spans`, but no units.
            if (out.units.size() >= max_chars) break;
            ShapedText::Unit unit;
            unit.kind = kind_of(c);
            unit.span = static_cast<std::uint16_t>(s);
            const auto u = static_cast<std::uint32_t>(out.units.size());
            out.units.push_back(unit);
            // The line feed has a unit but is not shaped, so its advance stays 0. A control also
            // keeps its unit, and the run goes on across it.
            if (unit.kind == Kind::LineFeed) shape_pending();
            else if (unit.kind != Kind::Control) pending.emplace_back(c, u);
        }
        shape_pending();
    }
    hb_buffer_destroy(buf);
    return out;
}

namespace {

// A wrapped line ends where the next begins; after a line feed the next begins one unit later.
struct Line {
    std::size_t begin = 0, end = 0;  // units [begin, end), the line feed excluded
    float width = 0.0f;              // without trailing spaces
};

}  // namespace

TextLayoutInfo place(const ShapedText& shaped, const PlaceOptions& options) {
    TextLayoutInfo out;
    const auto& units = shaped.units;
    const bool wrap = options.linebreak == LineBreak::WordOrCharacter && options.width.has_value();
    const float room = options.width.value_or(0.0f) + 0.01f;  // tolerate rounding of advances
    std::vector<Line> lines;
    {
        Line line;
        float pen = 0.0f;       // advance of the units on the line so far
        float ink_end = 0.0f;   // pen after the last non-space unit
        std::size_t i = 0;
        // Closes the line before unit `at` and starts the next one there with an empty pen.
        auto end_line = [&](std::size_t at) {
            line.end = at;
            line.width = ink_end;
            lines.push_back(line);
            line = Line{at, at, 0.0f};
            pen = 0.0f;
            ink_end = 0.0f;
        };
        while (i < units.size()) {
            if (units[i].kind == Kind::LineFeed) {
                end_line(i);
                // Steps over the line feed, so "a\n" yields a second, empty line.
                line.begin = line.end = ++i;
                continue;
            }
            // The next word: its ink, then the white space after it.
            std::size_t j = i;
            float word = 0.0f;
            while (j < units.size() && units[j].kind != Kind::LineFeed && units[j].kind != Kind::Space) word += units[j++].advance;
            std::size_t k = j;
            float spaces = 0.0f;
            while (k < units.size() && units[k].kind == Kind::Space) spaces += units[k++].advance;
            // With room 100, pen 60 and a word of 50, the break comes before the word. An empty
            // line is not closed here, and a word without width stays where it is.
            if (wrap && pen > 0.0f && pen + word > room && word > 0.0f) end_line(i);
            // Tested after the break above, which resets the pen, so a long word is split from the
            // start of its own line.
            if (wrap && pen == 0.0f && word > room) {
                // A word wider than a line: as many characters as fit, at least one.
                while (i < j) {
                    const float a = units[i].advance;
                    // `pen > 0` lets the first character stay however wide it is. In a width of
                    // 25, characters of 10 go two to a line.
                    if (pen > 0.0f && pen + a > room) end_line(i);
                    pen += a;
                    if (a > 0.0f || units[i].kind == Kind::Ink) ink_end = pen;
                    ++i;
                }
            } else {
                pen += word;
                // White space alone does not move `ink_end`, which keeps trailing spaces out of
                // the line's width.
                if (j > i) ink_end = pen;
                i = j;
            }
            pen += spaces;  // trailing white space hangs past the edge
            i = k;
        }
        line.end = units.size();
        line.width = ink_end;
        lines.push_back(line);
    }

    // Vertical metrics per line: the largest size among its spans (the span at its start for an
    // empty line).
    float y = 0.0f;
    float widest = 0.0f;
    for (const Line& l : lines) widest = std::max(widest, l.width);
    const float box_width = options.width && options.justify == Justify::Right ? std::max(*options.width, widest) : widest;
    // The loop below indexes `spans`, even for the single empty line that empty text has.
    if (shaped.spans.empty()) return out;
    std::uint16_t last_span = 0;
    for (const Line& l : lines) {
        float size = 0.0f, asc = 0.0f, desc = 0.0f;
        // An empty line takes its metrics from the line feed that ends it, or from the last span
        // used when it is at the end of the text.
        std::uint16_t first = l.begin < units.size() ? units[l.begin].span : last_span;
        if (l.begin == l.end) {
            const auto& sp = shaped.spans[first];
            size = sp.size, asc = sp.ascender, desc = sp.descender;
        }
        for (std::size_t u = l.begin; u < l.end; ++u) {
            const auto& sp = shaped.spans[units[u].span];
            size = std::max(size, sp.size);
            asc = std::max(asc, sp.ascender);
            desc = std::max(desc, sp.descender);
        }
        if (l.end > l.begin) last_span = units[l.end - 1].span;
        const float factor = std::isfinite(options.line_height) && options.line_height >= 0.0f ? options.line_height : 1.2f;
        const float height = size * factor;
        // Centres ascender plus descender in the line height: size 20 at 1.2 gives 24, and with 15
        // and 5 the baseline is at y + 2 + 15.
        const float baseline = y + (height - (asc + desc)) / 2.0f + asc;
        if (!options.measure_only) {
            float pen = options.justify == Justify::Right ? box_width - l.width : 0.0f;
            for (std::size_t u = l.begin; u < l.end; ++u) {
                const auto& unit = units[u];
                const float start = pen;
                for (std::uint32_t g = 0; g < unit.glyph_count; ++g) {
                    const auto& glyph = shaped.glyphs[unit.first_glyph + g];
                    out.glyphs.push_back({glyph.index, unit.span, {pen + glyph.offset.x, baseline + glyph.offset.y}});
                    pen += glyph.advance;
                }
                if (shaped.spans[unit.span].background && unit.advance > 0.0f) {
                    // Backgrounds cover the span's characters on this line, merged while contiguous.
                    if (!out.backgrounds.empty() && out.backgrounds.back().span == unit.span &&
                        out.backgrounds.back().min.y == y && std::abs(out.backgrounds.back().max.x - start) < 0.01f)
                        out.backgrounds.back().max.x = start + unit.advance;
                    else
                        out.backgrounds.push_back({unit.span, {start, y}, {start + unit.advance, y + height}});
                }
                // Restarts from the unit's own advance, so that rounding in the glyph sums does
                // not part the pen from the backgrounds.
                pen = start + unit.advance;
            }
        }
        y += height;
    }
    out.size = {widest, y};
    out.lines = static_cast<std::uint32_t>(lines.size());
    return out;
}

float line_width(const Fonts* fonts, const TextSpan& span, float scale_factor) {
    if (fonts == nullptr) {
        // Built on the first call without a store and kept for later ones.
        static const Fonts embedded;
        fonts = &embedded;
    }
    PlaceOptions options;
    options.linebreak = LineBreak::None;
    options.measure_only = true;
    return place(shape(*fonts, std::span(&span, 1), scale_factor), options).size.x;
}

}  // namespace engine::text
