#pragma once
// Shaping and line layout of spans of text.
//
// `shape` turns spans into glyphs once (HarfBuzz, one run per span and line, left to right, no
// script fallback: a character the font lacks shows the font's .notdef); `place` then breaks the
// result into lines for a width and positions every glyph. Invalid UTF-8 shows U+FFFD; control
// characters draw nothing and take no room; a line feed ends the line. No input makes text fail.
//
// Sizes are logical pixels; glyphs are shaped and rasterised at `size x scale_factor` physical
// pixels, so that text is sharp on the target.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "engine/render/color.hpp"
#include "engine/text/font.hpp"

namespace engine::text {

enum class Justify : std::uint8_t { Left, Right };
// Word-then-character: lines break after white space, and inside a word that is wider than a line.
enum class LineBreak : std::uint8_t { WordOrCharacter, None };

struct TextStyle {
    FontHandle font;
    float size = 20.0f;  // logical pixels (the em size)
    LinearRgba color = LinearRgba::white();
    std::optional<LinearRgba> background;
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

struct TextSpan {
    std::string text;
    TextStyle style;
    friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

struct ShapedText {
    struct Glyph {
        std::uint32_t index;  // in the face
        float advance;        // logical
        glm::vec2 offset;     // logical, y down
    };
    // One per character of the text: its advance (the sum of its glyphs') and how it breaks.
    struct Unit {
        enum class Kind : std::uint8_t { Ink, Space, LineFeed, Control };
        Kind kind = Kind::Ink;
        std::uint16_t span = 0;
        std::uint32_t first_glyph = 0;
        std::uint32_t glyph_count = 0;
        float advance = 0.0f;
    };
    struct Span {
        FontHandle font;
        float size = 0.0f;       // logical
        float ascender = 0.0f;   // logical
        float descender = 0.0f;  // logical, positive below the baseline
        bool background = false;
    };
    std::vector<Glyph> glyphs;
    std::vector<Unit> units;
    std::vector<Span> spans;
    float scale_factor = 1.0f;
};

// Spans beyond this count, and characters beyond this count in all, are left out: text is drawn
// from what programs and peers write, and a bound keeps one message from stalling a frame.
inline constexpr std::size_t max_spans = 4096;
inline constexpr std::size_t max_chars = 1u << 20;

// Sizes come from callers and settings: a finite size is held to 0..4096, any other is 0. A text
// of size 0 takes no room and draws nothing.
inline float usable_size(float size) { return std::isfinite(size) ? std::clamp(size, 0.0f, 4096.0f) : 0.0f; }

ShapedText shape(const Fonts& fonts, std::span<const TextSpan> spans, float scale_factor);

struct PlacedGlyph {
    std::uint32_t index;
    std::uint16_t span;
    glm::vec2 pen;  // logical, from the top-left of the text box to the glyph's origin on its baseline
};
struct SpanBackground {
    std::uint16_t span;
    glm::vec2 min, max;  // logical, in the text box
};
struct TextLayoutInfo {
    std::vector<PlacedGlyph> glyphs;
    std::vector<SpanBackground> backgrounds;
    glm::vec2 size{0.0f};  // the widest line, and the lines' total height
    std::uint32_t lines = 0;
};

struct PlaceOptions {
    std::optional<float> width;  // the room for lines; none: unbounded
    Justify justify = Justify::Left;
    LineBreak linebreak = LineBreak::WordOrCharacter;
    float line_height = 1.2f;  // times the largest size on the line
    // Only the size: no glyphs or backgrounds.
    bool measure_only = false;
};

TextLayoutInfo place(const ShapedText& shaped, const PlaceOptions& options);

// The width `span` takes on one line, shaped as a text node on a target of `scale_factor` shapes it:
// what a box must give a line that may not wrap. Without a font store, the embedded fonts' width.
float line_width(const Fonts* fonts, const TextSpan& span, float scale_factor);

}  // namespace engine::text
