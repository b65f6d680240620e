#pragma once
// Reading texts off a picture of the window: a text the way the program draws it (its own glyphs,
// laid out by its own font code) is looked for in an area of the picture, glyph by glyph. A glyph
// reads when nearly all of its ink is there in its colour and next to none of the text's colour
// stands where the glyph has none; a text reads when every glyph of it does. A misspelt label, a
// glyph cut off or drawn over, or a text standing elsewhere does not read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/text/shape.hpp"
#include "render/font.hpp"
#include "support/e2e.hpp"

namespace screen_text {

using support::e2e::Picture;

struct Rgb {
    int r = 0, g = 0, b = 0;
};

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 past the end
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    friend bool operator==(const Box&, const Box&) = default;
};

std::string str(const Box& b);

// A text as the program draws it, from its box's top left corner.
struct Template {
    std::string text;
    int w = 0, h = 0;
    // Per pixel: 0 nothing is known, 1 the text's ink in `colour`, 2 none of its ink.
    std::vector<std::uint8_t> kind;
    std::vector<Rgb> colour;
    // Each drawn glyph's box, and the character it draws.
    struct Cell {
        Box box;
        std::string what;
    };
    std::vector<Cell> cells;
    Box ink;          // what its glyphs cover
    Box drawn;        // what they put any colour on: their ink, edges and shadows
    int space = 0;    // the width of a space in this font and size
    int tolerance = 40;  // how far the window's colour may be from the ink's
    // How many of a glyph's pixels with no ink may show the ink's colour, in percent of its ink: a
    // text on a see-through panel over what shares its colour shows that through its gaps.
    int stray_percent = 15;
};

// In the game's bitmap font: `scale` window pixels per font pixel, the atlas tinted from `top` to
// `bottom` as the program tints it, with `bold` extra copies one font pixel further right.
Template bitmap_text(const render::font::FontAtlas& atlas, std::string_view text, float sx, float sy,
                     render::font::Rgb top, render::font::Rgb bottom, int bold = 0);

// In the engine's text at `size` window pixels per em, one line, in the sRGB colour `colour`. The
// engine snaps every pen to a whole pixel of the window: at a size whose advance is not a whole
// number of pixels the glyphs fall by where the line begins, `fraction` of a pixel past one.
Template engine_text(std::string_view text, float size, Rgb colour, bool bold = false, float fraction = 0.0f);

// A line of an engine text, and where its template's corner stands in the window.
struct Line {
    Template t;
    int x = 0, y = 0;
};
// An engine text of several spans as the engine lays it out in a box `width` wide (none: as wide as
// it takes) whose corner stands at (`x`, `y`) in the window, each glyph in its span's colour and
// where the engine draws it (each pen snapped to a whole pixel): one template per line. `label`
// names the lines in messages.
std::vector<Line> engine_lines(const std::vector<engine::text::TextSpan>& spans, std::optional<float> width,
                               engine::text::Justify justify, engine::text::LineBreak linebreak, float line_height, float x,
                               float y, const std::string& label);

struct Reading {
    std::string text;
    bool read = false;
    int x = 0, y = 0;  // where the template's corner stood at the best match
    Box ink;           // what its glyphs cover there, in the window
    Box drawn;         // and what they put any colour on
    int space = 0;
    std::string why;   // when it did not read: what did not
};

// The place in `area` (where the template's box may stand) at which the text reads best.
Reading find(const Picture& p, const Template& t, Box area);

// How many pixels of the text where `r` found it show what `foreign` tells apart from the text's
// own colour: of its ink only, or (`whole`) of all its glyphs' box, for a text drawn on a panel of
// its own, on which nothing else should show.
int covered(const Picture& p, const Template& t, const Reading& r, bool (*foreign)(Rgb seen), bool whole = false);

// Texts that stand on a line together keep at least the smaller one's space apart, and no two
// texts' ink boxes meet: one message for each pair that does.
std::vector<std::string> overlaps(const std::vector<Reading>& texts);

}  // namespace screen_text
