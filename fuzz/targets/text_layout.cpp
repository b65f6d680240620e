// Text as the interface lays it out: spans in both embedded fonts, shaped, then broken into lines
// and placed. Chat lines, nicknames and track names reach it from peers.
// The input: a byte of options, a byte of width, then spans of (font, size, length, text bytes).
#include <cmath>
#include <vector>

#include "engine/text/shape.hpp"
#include "fuzz.hpp"

namespace {

namespace text = engine::text;

bool finite(glm::vec2 v) { return std::isfinite(v.x) && std::isfinite(v.y); }

// Sizes include those that callers must not pass but might: none, negative, huge, not a number.
float size_of(std::uint8_t b) {
    switch (b) {
        case 0xFF: return NAN;
        case 0xFE: return INFINITY;
        case 0xFD: return -12.0f;
        case 0xFC: return 1.0e9f;
        default: return static_cast<float>(b) * 0.5f;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const text::Fonts fonts;
    if (size < 2) return 0;
    const std::uint8_t options = data[0];
    text::PlaceOptions place;
    if (data[1] != 0) place.width = static_cast<float>(data[1]) * 2.0f;
    place.justify = options & 1 ? text::Justify::Right : text::Justify::Left;
    place.linebreak = options & 2 ? text::LineBreak::None : text::LineBreak::WordOrCharacter;
    place.measure_only = (options & 4) != 0;
    const float scale = options & 8 ? 1.5f : 1.0f;
    std::vector<text::TextSpan> spans;
    std::size_t at = 2;
    while (at + 3 <= size && spans.size() < 64) {
        text::TextSpan span;
        // Handle 2 holds no font and falls back to the default one.
        span.style.font = text::FontHandle{data[at] % 3u};
        span.style.size = size_of(data[at + 1]);
        if (data[at] & 0x80) span.style.background = engine::LinearRgba::white();
        const std::size_t length = std::min<std::size_t>(data[at + 2], size - at - 3);
        span.text.assign(reinterpret_cast<const char*>(data + at + 3), length);
        spans.push_back(std::move(span));
        at += 3 + length;
    }
    const text::ShapedText shaped = text::shape(fonts, spans, scale);
    const text::TextLayoutInfo layout = text::place(shaped, place);
    if (!finite(layout.size) || layout.size.x < 0.0f || layout.size.y < 0.0f) fuzz::fault("a text measures out of range");
    for (const auto& g : layout.glyphs) {
        if (g.span >= spans.size() || !finite(g.pen)) fuzz::fault("a glyph is placed out of range");
    }
    for (const auto& b : layout.backgrounds) {
        if (b.span >= spans.size() || !finite(b.min) || !finite(b.max)) fuzz::fault("a background is placed out of range");
    }
    return 0;
}
