/*
 * Draws pictures as palette indices and packs them into 4-bit texture pages. A glyph comes from
 * the hand-drawn table or from FreeType, is inked in grey, gets its shadow from shade() and is
 * then cached. Strings are set from those glyphs with blank side columns trimmed and grey swapped
 * for the wanted colour, and badges lay such a string on a plate. Pages take finished pictures and
 * turn four indices at a time into one VRAM word. Grey is therefore the working ink up to the
 * point where a string is composed.
 */
#include "test_disc/pictures.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>

#include "engine/text/font.hpp"

namespace test_disc {

namespace {

// The small font's glyphs, drawn by hand on 5 x 7 texels: no face rasterised at 7 rows of caps
// keeps "M" from "H" or "Q" from "O", and a picture test must tell every letter from the others.
struct Drawn {
    char c;
    // Rows may be shorter than five characters for narrow glyphs such as the one-column "!"; '#'
    // is ink and any other character stays clear.
    std::array<std::string_view, 7> rows;
};
// Holds the 64 characters of font_characters(), with neither a space nor lower case. A character
// added there needs an entry here too, or drawn_small() throws for it.
constexpr Drawn SMALL[] = {
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###.."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
    {'\'', {"#", "#", ".", ".", ".", ".", "."}},
    {'!', {"#", "#", "#", "#", "#", ".", "#"}},
    {':', {"..", "##", "##", "..", "##", "##", ".."}},
    {',', {"..", "..", "..", "..", "##", "##", ".#"}},
    {'*', {".....", "..#..", "#.#.#", ".###.", "#.#.#", "..#..", "....."}},
    {'=', {"....", "....", "####", "....", "####", "....", "...."}},
    {'-', {"...", "...", "...", "###", "...", "...", "..."}},
    {'%', {"##...", "##..#", "...#.", "..#..", ".#...", "#..##", "...##"}},
    {'.', {"..", "..", "..", "..", "..", "##", "##"}},
    {'+', {".....", "..#..", "..#..", "#####", "..#..", "..#..", "....."}},
    {'?', {".###.", "#...#", "....#", "...#.", "..#..", ".....", "..#.."}},
    {'_', {".....", ".....", ".....", ".....", ".....", ".....", "#####"}},
    {'/', {"....#", "....#", "...#.", "..#..", ".#...", "#....", "#...."}},
    {'<', {"...#", "..#.", ".#..", "#...", ".#..", "..#.", "...#"}},
    {'>', {"#...", ".#..", "..#.", "...#", "..#.", ".#..", "#..."}},
    {'@', {".###.", "#...#", "#.###", "#.#.#", "#.###", "#....", ".####"}},
    {'&', {".##..", "#..#.", "#.#..", ".#...", "#.#.#", "#..#.", ".##.#"}},
    {'$', {"..#..", ".####", "#.#..", ".###.", "..#.#", "####.", "..#.."}},
    {'^', {"..#..", ".#.#.", "#...#", ".....", ".....", ".....", "....."}},
    {'~', {".....", ".....", ".#...", "#.#.#", "...#.", ".....", "....."}},
    {'|', {"#", "#", "#", "#", "#", "#", "#"}},
    {'#', {".#.#.", ".#.#.", "#####", ".#.#.", "#####", ".#.#.", ".#.#."}},
    {'(', {"..#", ".#.", "#..", "#..", "#..", ".#.", "..#"}},
    {')', {"#..", ".#.", "..#", "..#", "..#", ".#.", "#.."}},
    {'[', {"###", "#..", "#..", "#..", "#..", "#..", "###"}},
    {']', {"###", "..#", "..#", "..#", "..#", "..#", "###"}},
    {'"', {"#.#", "#.#", "...", "...", "...", "...", "..."}},
    {';', {"..", "##", "##", "..", ".#", ".#", "#."}},
};

// Grey ink with its dark shadow one texel down and right.
void shade(Picture& p) {
    // Only clear texels are darkened, so a shadow never eats into ink, and only grey casts one, so
    // glyphs must be inked in grey before this runs. The tests for x and y above 0 come before the
    // subtraction because the coordinates are unsigned and would wrap.
    for (std::uint32_t y = p.h; y-- > 0;)
        for (std::uint32_t x = p.w; x-- > 0;)
            if (p.at(x, y) == ink::CLEAR && x > 0 && y > 0 && p.at(x - 1, y - 1) == ink::GREY)
                p.set(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), ink::DARK);
}

Picture drawn_small(char c) {
    const auto* d = std::find_if(std::begin(SMALL), std::end(SMALL), [c](const Drawn& g) { return g.c == c; });
    if (d == std::end(SMALL)) throw std::runtime_error(std::string("the small font has no glyph ") + c);
    // The 5 x 7 drawing sits in the top left corner of the cell, which leaves column 5 and row 7
    // free for its shadow.
    Picture p(8, 8);
    for (std::size_t y = 0; y < d->rows.size(); ++y)
        for (std::size_t x = 0; x < d->rows[y].size(); ++x)
            if (d->rows[y][x] == '#') p.set(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), ink::GREY);
    shade(p);
    return p;
}

// The big font: the bold face at 18 px with its own hinting, rendered mono.
struct BoldFace {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    BoldFace() {
        // FreeType reads a memory face from the caller's buffer and keeps no copy, so the font
        // data has to outlive the face.
        const auto bytes = engine::text::embedded_mono_bold();
        // The calls depend on each other in this order, and the short circuit stops at the first
        // failure. Width 0 in the size call means the same as the height.
        if (FT_Init_FreeType(&lib) != 0 ||
            FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0 ||
            FT_Set_Pixel_Sizes(face, 0, 18) != 0)
            throw std::runtime_error("the embedded font does not load");
    }
    ~BoldFace() {
        // The face belongs to the library, so it goes first.
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
    // The inked texels of `c`, its baseline on row 13 of the cell.
    std::vector<std::pair<std::int32_t, std::int32_t>> ink(char c) const {
        if (FT_Load_Char(face, static_cast<unsigned char>(c), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0)
            throw std::runtime_error(std::string("the embedded font has no glyph ") + c);
        // This refers to the face's single glyph slot, which the next FT_Load_Char overwrites;
        // that is why the texels are copied out into a list.
        const FT_Bitmap& b = face->glyph->bitmap;
        std::vector<std::pair<std::int32_t, std::int32_t>> on;
        // Mono bitmaps hold eight texels a byte, highest bit first, and `pitch` is the byte step
        // between rows: x = 10 is bit 5 of byte 1. The vertical offset turns FreeType's height
        // above the baseline into a cell row, so a glyph with bitmap_top 12 starts on row 1. The
        // left bearing is dropped, so x counts from the bitmap's own edge.
        for (std::uint32_t y = 0; y < b.rows; ++y)
            for (std::uint32_t x = 0; x < b.width; ++x)
                if ((b.buffer[static_cast<std::int32_t>(y) * b.pitch + static_cast<std::int32_t>(x / 8)] >> (7 - x % 8)) & 1)
                    on.emplace_back(static_cast<std::int32_t>(x), 13 - face->glyph->bitmap_top + static_cast<std::int32_t>(y));
        return on;
    }
};

Picture rasterise_big(char c) {
    // Built on the first call and kept until the program ends. Its glyph slot is shared state, and
    // glyph() holds its mutex around this function.
    static const BoldFace bold;
    constexpr std::int32_t size = 16;
    // The top row of "H" serves as the ceiling for lifted glyphs; it is measured once, after
    // `bold` exists.
    static const std::int32_t caps = [] {
        std::int32_t top = size;
        for (auto [x, y] : bold.ink('H')) top = std::min(top, y);
        return top;
    }();
    const auto on = bold.ink(c);
    // Descenders are lifted until their shadow fits the cell, but no glyph rises above the caps'
    // row (a lifted "Q" lost the top of its bowl): a tail that still does not fit is cut.
    std::int32_t lift = 0, right = 0, top = size;
    for (auto [x, y] : on) {
        // Ink may reach row 14 at the lowest, since row 15 is kept for the shadow: ink down to row
        // 17 asks for a lift of 3.
        lift = std::max(lift, y - size + 2);
        // The same limit sideways: ink in column 15 shifts the glyph left by 1, and whatever then
        // lands left of column 0 is dropped by set().
        right = std::max(right, x - size + 2);
        top = std::min(top, y);
    }
    // With caps starting on row 1, a glyph whose top is row 4 may rise by at most 3, while one
    // that already starts on row 1 stays put and loses the rows below 14.
    lift = std::min(lift, std::max(top - caps, 0));
    Picture p(size, size);
    for (auto [x, y] : on)
        if (y - lift <= size - 2) p.set(x - right, y - lift, ink::GREY);
    shade(p);
    return p;
}

// Ink columns of a glyph.
std::pair<std::uint32_t, std::uint32_t> ink_columns(const Picture& g) {
    // The result is a half-open range, and the shadow counts as ink. The start values are crossed
    // over so that a blank glyph leaves left >= right and yields an empty range.
    std::uint32_t left = g.w, right = 0;
    for (std::uint32_t y = 0; y < g.h; ++y)
        for (std::uint32_t x = 0; x < g.w; ++x)
            if (g.at(x, y) != ink::CLEAR) {
                left = std::min(left, x);
                right = std::max(right, x + 1);
            }
    return left < right ? std::pair{left, right} : std::pair{0u, 0u};
}

}  // namespace

support::VramRect picture_clut() {
    // Five bits a channel with red lowest; nothing is masked, so arguments must stay within 0 to
    // 31. For example rgb(31, 4, 4) is 31 + 128 + 4096 = 4255.
    const auto rgb = [](std::uint16_t r, std::uint16_t g, std::uint16_t b) {
        return static_cast<std::uint16_t>(r | g << 5 | b << 10);
    };
    // The position must agree with PICTURE_CLUT, whose low bits count steps of 16 texels (2 * 16 =
    // 32), and the colours must keep the order of the `ink` constants. Dark is (1, 1, 1), which
    // keeps its word different from the 0 of the clear entry.
    return {.x = 32, .y = 480, .w = 16, .h = 1,
            .texels = {0, rgb(1, 1, 1), rgb(31, 31, 31), rgb(16, 16, 16), rgb(31, 4, 4), rgb(10, 2, 2), rgb(4, 30, 4),
                       rgb(2, 9, 2), rgb(6, 10, 31), rgb(31, 29, 4), rgb(31, 16, 2), rgb(4, 28, 28), rgb(29, 6, 29),
                       rgb(16, 4, 28), rgb(18, 11, 5), rgb(31, 18, 24)}};
}

std::string_view font_characters() {
    // The position in the string is the glyph number, so "A" is 10; reordering it changes which
    // character a number shows.
    return "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'!:,*=-%.+?_/<>@&$^~|#()[]\";";
}

Picture glyph(char c, bool big) {
    static std::mutex m;
    static std::map<std::pair<char, bool>, Picture> made;
    // Held through the drawing as well as the lookup, because rasterise_big() works on one shared
    // face. Callers get a copy, so they can alter it without touching the cache.
    std::lock_guard lock(m);
    auto it = made.find({c, big});
    if (it == made.end()) it = made.emplace(std::pair{c, big}, big ? rasterise_big(c) : drawn_small(c)).first;
    return it->second;
}

Picture text_picture(std::string_view text, bool big, std::uint8_t fill) {
    const std::uint32_t h = big ? 16 : 8, space = big ? 8 : 6;
    std::vector<std::pair<Picture, std::pair<std::uint32_t, std::uint32_t>>> glyphs;
    std::uint32_t w = 0;
    for (char c : text) {
        if (c == ' ') {
            // A space has no ink to measure, so its column range is given outright; ink_columns()
            // would make it zero wide.
            glyphs.push_back({Picture(space, h), {0, space}});
        } else {
            Picture g = glyph(c, big);
            glyphs.push_back({g, ink_columns(g)});
        }
        // Each glyph adds its trimmed width plus one blank column, and the column after the last
        // glyph is taken off below. "A B" in the small font is 7 + 7 + 7 - 1 = 20 texels wide.
        w += glyphs.back().second.second - glyphs.back().second.first + 1;
    }
    // Empty text gives a picture of width 0 instead of letting the unsigned subtraction wrap.
    Picture out(w > 0 ? w - 1 : 0, h);
    std::uint32_t pen = 0;
    for (const auto& [g, cols] : glyphs) {
        // All rows of the cell are kept, so glyphs stay on a common baseline; only columns are
        // trimmed. Grey becomes `fill` while the dark shadow passes through unchanged.
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = cols.first; x < cols.second; ++x)
                if (const std::uint8_t i = g.at(x, y); i != ink::CLEAR)
                    out.set(static_cast<std::int32_t>(pen + x - cols.first), static_cast<std::int32_t>(y),
                            i == ink::GREY ? fill : i);
        pen += cols.second - cols.first + 1;
    }
    return out;
}

Picture badge(std::uint32_t w, std::uint32_t h, std::uint8_t fill, std::string_view label) {
    Picture p(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            if ((x == 0 || x + 1 == w) && (y == 0 || y + 1 == h)) continue;  // rounded corners
            const bool rim = x == 0 || y == 0 || x + 1 == w || y + 1 == h;
            p.set(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), rim ? ink::DARK : fill);
        }
    Picture t = text_picture(label, true, ink::WHITE);
    // The big font needs two texels to spare on the left and right and one above and below, so a
    // plate under 18 rows gets the small font. The small label is not measured again; set() clips
    // what sticks out.
    if (t.w + 4 > w || t.h + 2 > h) t = text_picture(label, false, ink::WHITE);
    // Both halves are made signed before subtracting, since a label wider than the plate starts at
    // a negative column.
    const auto x0 = static_cast<std::int32_t>(w / 2) - static_cast<std::int32_t>(t.w / 2);
    // Big labels sit one row lower than the plain centre: on a plate 24 high they start at 12 - 8
    // + 1 = 5.
    const auto y0 = static_cast<std::int32_t>(h / 2) - static_cast<std::int32_t>(t.h / 2) + (t.h == 16 ? 1 : 0);
    for (std::uint32_t y = 0; y < t.h; ++y)
        for (std::uint32_t x = 0; x < t.w; ++x)
            if (t.at(x, y) != ink::CLEAR) p.set(x0 + static_cast<std::int32_t>(x), y0 + static_cast<std::int32_t>(y), t.at(x, y));
    return p;
}

void Page::put(const Picture& p, std::uint32_t u, std::uint32_t v) {
    // Without this limit a picture too wide would continue on the next row of the page, and one
    // too tall would write past its end. Ending exactly at 256 is allowed.
    if (u + p.w > 256 || v + p.h > 256) throw std::logic_error("a picture runs off its texture page");
    // Clear texels are copied too, so a picture replaces everything in its rectangle.
    for (std::uint32_t y = 0; y < p.h; ++y)
        for (std::uint32_t x = 0; x < p.w; ++x) idx[(v + y) * 256 + u + x] = p.at(x, y);
}

support::VramRect Page::rect(std::int16_t x, std::int16_t y, std::uint32_t rows) const {
    // The width is 64 because VRAM is counted in 16-bit words and each holds four of the 256
    // indices. `rows` must not exceed 256, the height of the page.
    support::VramRect r{.x = x, .y = y, .w = 64, .h = static_cast<std::int16_t>(rows), .texels = {}};
    for (std::uint32_t v = 0; v < rows; ++v)
        for (std::uint32_t w = 0; w < 64; ++w) {
            std::uint16_t t = 0;
            // The leftmost texel goes into the lowest four bits, so indices 1, 2, 3, 4 become
            // 0x4321. An index above 15 would spill into its neighbour's bits.
            for (std::uint32_t k = 0; k < 4; ++k) t = static_cast<std::uint16_t>(t | idx[v * 256 + 4 * w + k] << (4 * k));
            r.texels.push_back(t);
        }
    return r;
}

}  // namespace test_disc
