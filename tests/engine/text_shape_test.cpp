/*
 * Follows text through its stages: shaping into glyphs, placing them on lines, rasterising them
 * into an atlas, and turning them into quads on a UI node. The shaping test compares shape with
 * the external hb-shape tool by bringing both results into HbGlyph lists in the same units. The
 * placing tests feed the output of shape to place and check pens and sizes worked out from a fixed
 * advance per character. Most tests share one font set through fonts(), while those that add fonts
 * or fill an atlas build their own. The last tests push extreme sizes, widths and bytes through
 * the same path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/text/atlas.hpp"
#include "engine/text/font.hpp"
#include "engine/text/shape.hpp"
#include "engine/text/plugin.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"

namespace {

using namespace engine::text;

// hb-shape's glyphs for a text: (glyph, x offset, y offset, advance) in 26.6 pixels.
struct HbGlyph {
    std::uint32_t index;
    int dx, dy, advance;
    friend bool operator==(const HbGlyph&, const HbGlyph&) = default;
};
// Gives nullopt when the tool is not on the path, so the caller can skip instead of failing.
// Output without a glyph list gives an empty vector, which is a different result. The process id
// in the directory name keeps test processes that run at the same time out of each other's files.
std::optional<std::vector<HbGlyph>> hb_shape(std::span<const std::uint8_t> font, const std::string& text, float px) {
    if (std::system("command -v hb-shape > /dev/null 2>&1") != 0) return std::nullopt;
    auto dir = std::filesystem::temp_directory_path() / ("brumak-hb-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Both streams are temporaries, destroyed at the end of their statements, so the files are
    // flushed and closed before the command reads them.
    std::ofstream(dir / "font.ttf", std::ios::binary).write(reinterpret_cast<const char*>(font.data()), font.size());
    std::ofstream(dir / "text.txt", std::ios::binary) << text;
    // Scaling the size by 64 makes the tool's whole units 1/64 pixel: 20 px is passed as 1280, and
    // an advance of 12 px comes back as 768.
    const std::string cmd = "hb-shape --no-glyph-names --no-clusters --font-size=" + std::to_string(std::lround(px * 64)) +
                            " --text-file=" + (dir / "text.txt").string() + " " + (dir / "font.ttf").string();
    // The deleter closes the pipe on return. The loop below reads to the end of the output before
    // the directory is removed, because the tool still needs its files while it runs.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
    std::filesystem::remove_all(dir);
    // [gid@dx,dy+adv|...]
    std::vector<HbGlyph> glyphs;
    // At the top of the loop i stands on the '[' or '|' before a glyph, and the step past it
    // reaches the glyph number. "43@0,10+768" gives index 43, dx 0, dy 10 and advance 768. The
    // search at the end of the body moves i to the next '|', or to the ']' that stops the loop.
    std::size_t i = out.find('[');
    while (i != std::string::npos && i + 1 < out.size() && out[i] != ']') {
        ++i;
        HbGlyph g{};
        g.index = static_cast<std::uint32_t>(std::strtoul(out.c_str() + i, nullptr, 10));
        std::size_t j = out.find_first_of("@+|]", i);
        // The offset part is optional. Without it the search has already stopped at '+', and dx
        // and dy keep the zeros from the initialiser.
        if (out[j] == '@') {
            std::sscanf(out.c_str() + j, "@%d,%d", &g.dx, &g.dy);
            j = out.find_first_of("+|]", j);
        }
        if (out[j] == '+') std::sscanf(out.c_str() + j, "+%d", &g.advance);
        glyphs.push_back(g);
        i = out.find_first_of("|]", j);
    }
    return glyphs;
}

// Brings our floats to the tool's integers by rounding to 1/64 pixel. The y offset changes sign
// because the two sides count y in opposite directions.
std::vector<HbGlyph> ours(const ShapedText& s) {
    std::vector<HbGlyph> out;
    for (const auto& g : s.glyphs)
        out.push_back({g.index, static_cast<int>(std::lround(g.offset.x * 64)), static_cast<int>(std::lround(-g.offset.y * 64)),
                       static_cast<int>(std::lround(g.advance * 64))});
    return out;
}

// Built on the first call and shared by later ones. The const reference keeps a test from adding
// fonts that another test would then see.
const Fonts& fonts() {
    static Fonts f;
    return f;
}

TEST(TextShape, GlyphsMatchHbShapeOnTheEmbeddedFonts) {
    struct Case {
        FontHandle font;
        std::span<const std::uint8_t> file;
        std::string text;
        float px;
    };
    const Case cases[] = {
        {FontHandle::default_font(), embedded_mono_regular(), "Hello, world: /help 42", 20},
        {FontHandle::mono_bold(), embedded_mono_bold(), "BOLD ffi -> x", 18},
        {FontHandle::default_font(), embedded_mono_regular(), "e\u0301a\u0308 \u00e9\u4e16", 24},  // marks, .notdef
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto expected = hb_shape(c.file, c.text, c.px);
        // The skip returns from the whole test, so the first case without the tool ends the loop
        // as well.
        if (!expected) GTEST_SKIP() << "hb-shape is not installed";
        TextSpan span{c.text, {c.font, c.px}};
        ShapedText s = shape(fonts(), std::span(&span, 1), 1.0f);
        EXPECT_EQ(ours(s), *expected);
        // Two empty lists would compare equal, so this guards against output that could not be
        // parsed. Five is what the third text still yields when both marks are composed into their
        // letters.
        EXPECT_GE(expected->size(), 5u);
    }
}

TEST(TextShape, EmbeddedFontsLoadAndTakenHandlesRefuse) {
    // A font set of its own, because the test adds a font and checks the id it gets.
    Fonts f;
    EXPECT_GT(embedded_mono_regular().size(), 100000u);
    EXPECT_FALSE(f.insert(FontHandle::default_font(), {}).has_value());
    auto bad = f.add({1, 2, 3});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "not a font FreeType can read");
    auto bold = embedded_mono_bold();
    auto h = f.add({bold.begin(), bold.end()});
    ASSERT_TRUE(h.has_value());
    // The two embedded faces come before it, so id 2 also shows that the three refused bytes used
    // up no slot.
    EXPECT_EQ(h->id, 2u);
    auto again = f.insert(*h, {bold.begin(), bold.end()});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "font slot 2 is taken");
}

// Liberation Mono advances 12 px per character at 20 px.
std::vector<std::pair<float, float>> pens(const TextLayoutInfo& l) {
    std::vector<std::pair<float, float>> out;
    for (const auto& g : l.glyphs) out.emplace_back(g.pen.x, g.pen.y);
    return out;
}

TEST(TextPlace, WrapsAtWordsThenCharactersAndJustifies) {
    struct Case {
        std::string text;
        std::optional<float> width;
        Justify justify;
        LineBreak linebreak;
        std::uint32_t lines;
        float widest;
    };
    // The widest value is characters times 12: 11 * 12 = 132 on one line. At 72 wide "aaa bbb"
    // needs 84, so each word gets a line, and 36 shows that the space at the break is not counted.
    // Ten letters at 48 split into 4, 4 and 2. The empty line between two newlines counts as a
    // line, and so does an empty text.
    const Case cases[] = {
        {"aaa bbb ccc", std::nullopt, Justify::Left, LineBreak::WordOrCharacter, 1, 132},
        {"aaa bbb ccc", 7 * 12.0f, Justify::Left, LineBreak::WordOrCharacter, 2, 84},   // "aaa bbb" | "ccc"
        {"aaa bbb ccc", 6 * 12.0f, Justify::Left, LineBreak::WordOrCharacter, 3, 36},   // trailing spaces hang
        {"abcdefghij", 4 * 12.0f, Justify::Left, LineBreak::WordOrCharacter, 3, 48},    // inside the word
        {"aaa bbb ccc", 4 * 12.0f, Justify::Left, LineBreak::None, 1, 132},
        {"one\ntwo\n\nfour", std::nullopt, Justify::Left, LineBreak::WordOrCharacter, 4, 48},
        {"", std::nullopt, Justify::Left, LineBreak::WordOrCharacter, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TextSpan span{c.text, {FontHandle::default_font(), 20}};
        ShapedText s = shape(fonts(), std::span(&span, 1), 1.0f);
        TextLayoutInfo l = place(s, {c.width, c.justify, c.linebreak, 1.2f});
        EXPECT_EQ(l.lines, c.lines);
        EXPECT_NEAR(l.size.x, c.widest, 0.01);
        // A line is 20 px times the line height of 1.2, which is 24.
        EXPECT_NEAR(l.size.y, 24.0f * static_cast<float>(c.lines), 0.01);
    }
    // Right justification against the given width; lines keep their own widths.
    TextSpan span{"aaa bb", {FontHandle::default_font(), 20}};
    ShapedText s = shape(fonts(), std::span(&span, 1), 1.0f);
    TextLayoutInfo l = place(s, {4 * 12.0f, Justify::Right, LineBreak::WordOrCharacter, 1.2f});
    ASSERT_EQ(l.glyphs.size(), 6u);  // the space has a glyph too
    // "aaa" is 36 wide in 48 and so starts at 12; "bb" is 24 wide and starts at 24. Glyph 3 is the
    // space at the break, which makes glyph 4 the first b.
    EXPECT_NEAR(l.glyphs[0].pen.x, 12, 0.01);
    EXPECT_NEAR(l.glyphs[4].pen.x, 24, 0.01);
    EXPECT_GT(l.glyphs[4].pen.y, l.glyphs[0].pen.y);
}

TEST(TextPlace, SpansFlowAcrossBreaksWithTheirOwnSizesAndBackgrounds) {
    const TextSpan spans[] = {
        {"> ", {FontHandle::default_font(), 20}},
        {"X", {FontHandle::default_font(), 20, engine::LinearRgba::white(), engine::LinearRgba::black()}},
        {"yz w", {FontHandle::mono_bold(), 40}},
    };
    ShapedText s = shape(fonts(), spans, 1.0f);
    // With a line height of 1 a line is exactly as high as its largest font size, which gives the
    // 20 + 40 + 40 checked below.
    TextLayoutInfo l = place(s, {5 * 12.0f, Justify::Left, LineBreak::WordOrCharacter, 1.0f});
    // "> Xyz" does not fit in 60 (12 + 12 + 12 + 24 + 24): "> " | "Xyz w" -> "Xyz" | "w".
    ASSERT_EQ(l.lines, 3u);
    auto p = pens(l);
    ASSERT_EQ(p.size(), 7u);
    EXPECT_NEAR(p[2].first, 0, 0.01);   // X starts the second line
    EXPECT_NEAR(p[3].first, 12, 0.01);  // y right after it
    EXPECT_NEAR(p[4].first, 36, 0.01);  // z: y is 24 wide
    // The second line is as high as its largest span.
    EXPECT_NEAR(l.size.y, 20 + 40 + 40, 0.01);
    // The one span with a background colour gives one rectangle. It moves with its X to the second
    // line, so it begins at x 0 and at y 20, below the first line.
    ASSERT_EQ(l.backgrounds.size(), 1u);
    EXPECT_EQ(l.backgrounds[0].span, 1);
    EXPECT_NEAR(l.backgrounds[0].min.x, 0, 0.01);
    EXPECT_NEAR(l.backgrounds[0].max.x, 12, 0.01);
    EXPECT_NEAR(l.backgrounds[0].min.y, 20, 0.01);
}

TEST(TextPlace, InvalidUtf8ShowsReplacementAndControlsDrawNothing) {
    // The literals are cut where a letter follows a hex escape. Written together, "\xfe" and "b"
    // would be read as one longer escape, and so would "\x7f" and "c".
    TextSpan bad{std::string("a\xff\xfe") + "b\x01\x7f" + "c", {FontHandle::default_font(), 20}};
    ShapedText s = shape(fonts(), std::span(&bad, 1), 1.0f);
    TextLayoutInfo l = place(s, {});
    // a, U+FFFD (one per maximal ill-formed sequence: two), b, c; the controls vanish.
    ASSERT_EQ(l.glyphs.size(), 5u);
    EXPECT_NEAR(l.size.x, 5 * 12.0f, 0.01);
    // Shaping U+FFFD by itself gives the glyph index to expect, so the test need not know the
    // font's numbering.
    TextSpan replacement{"\xef\xbf\xbd", {FontHandle::default_font(), 20}};
    ShapedText r = shape(fonts(), std::span(&replacement, 1), 1.0f);
    EXPECT_EQ(l.glyphs[1].index, r.glyphs[0].index);
}

TEST(GlyphAtlas, RasterisesOnceIntoPages) {
    Fonts f;
    engine::Assets<engine::Image> images;
    GlyphAtlas atlas;
    TextSpan span{"Ag ", {FontHandle::default_font(), 20}};
    // 20 px at a scale factor of 1.5 is 30 physical pixels, the size passed to the atlas below.
    ShapedText s = shape(f, std::span(&span, 1), 1.5f);
    const AtlasGlyph a = atlas.glyph(f, images, FontHandle::default_font(), s.glyphs[0].index, 30.0f);
    const AtlasGlyph again = atlas.glyph(f, images, FontHandle::default_font(), s.glyphs[0].index, 30.0f);
    // The same origin means the second request was answered with the bitmap already in the page.
    EXPECT_EQ(a.origin, again.origin);
    EXPECT_GT(a.size.x, 10u);
    EXPECT_GT(a.bearing.y, 15);
    const AtlasGlyph g = atlas.glyph(f, images, FontHandle::default_font(), s.glyphs[1].index, 30.0f);
    // A bitmap with more rows than its top stands above the baseline must reach below it: 22 rows
    // with a bearing of 16 leave 6 underneath.
    EXPECT_LT(g.bearing.y, static_cast<int>(g.size.y));  // descends below the baseline
    EXPECT_EQ(atlas.glyph(f, images, FontHandle::default_font(), s.glyphs[2].index, 30.0f).size, glm::uvec2(0));
    ASSERT_EQ(atlas.pages().size(), 1u);
    const engine::Image* page = images.get(atlas.pages()[0]);
    // Counts pixels of the A whose fourth byte, the alpha, is over half. The page is row by row
    // with page_size pixels of four bytes each, so a pixel at (x, y) has its alpha at (y *
    // page_size + x) * 4 + 3.
    int inked = 0;
    for (std::uint32_t y = 0; y < a.size.y; ++y)
        for (std::uint32_t x = 0; x < a.size.x; ++x)
            inked += page->pixels[((a.origin.y + y) * GlyphAtlas::page_size + a.origin.x + x) * 4 + 3] > 128;
    EXPECT_GT(inked, 40);
}

}  // namespace

namespace {

TEST(TextPlace, NoInputMakesTextFail) {
    using engine::text::FontHandle;
    const std::string long_word(5000, 'w');
    std::string every_byte;
    // The counter is an int because a char could not reach 256. The bytes are pushed one at a
    // time, so the zero byte becomes part of the string and does not end it.
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
    struct Case {
        std::string text;
        float size;
        float scale_factor;
        std::optional<float> width;
        float line_height;
    };
    const Case cases[] = {
        {long_word, 20, 1, 0.0f, 1.2f},             // one character per line
        {every_byte, 20, 1, 100.0f, 1.2f},          // controls, invalid UTF-8
        {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", 20, 1, {}, 1.2f},  // overlong, surrogate, beyond U+10FFFF
        {"size", std::nanf(""), 1, {}, 1.2f},
        {"size", -5, INFINITY, {}, std::nanf("")},
        {"size", 1e9f, 1, -3.0f, -1.0f},
    };
    for (const Case& c : cases) {
        engine::text::TextSpan span{c.text, {FontHandle{77}, c.size}};  // an empty slot: the default font
        auto shaped = engine::text::shape(fonts(), std::span(&span, 1), c.scale_factor);
        auto l = engine::text::place(shaped, {c.width, engine::text::Justify::Right, engine::text::LineBreak::WordOrCharacter,
                                              c.line_height});
        EXPECT_TRUE(std::isfinite(l.size.x) && std::isfinite(l.size.y));
        for (const auto& g : l.glyphs) EXPECT_TRUE(std::isfinite(g.pen.x) && std::isfinite(g.pen.y));
    }
}

// Glyph quads follow the size the text was shaped at: a size beyond the limit, or no number at all,
// draws as the limit, and one that is no number or not above 0 draws nothing, never a bitmap scaled
// past the limit.
TEST(TextQuads, OutOfRangeSizesDrawAtTheClampedSize) {
    // Builds a new world per call, so no glyph or layout from one size can affect the next.
    auto quads_at = [](float size) {
        engine::World world;
        world.insert_resource(Fonts{});
        world.insert_resource(GlyphAtlas{});
        world.insert_resource(engine::Assets<engine::Image>{});
        engine::ui::Node n;
        // Far wider than a glyph of 4096 px, so the node's width does not limit the text.
        n.width = engine::ui::px(1e6f);
        const engine::Entity e = world.spawn(n, Text{{{"W", {FontHandle::default_font(), size}}}});
        // Order matters: the nodes are laid out, the text is shaped, a second layout can then use
        // the shaped size, and the glyphs are placed last in the final box. Passing 0 as the last
        // seen tick makes all of it count as changed.
        engine::ui::layout_ui(world, 0);
        shape_texts(world, 0);
        engine::ui::layout_ui(world, 0);
        place_texts(world, 0);
        // Returned by value, so the quads outlive the world that is destroyed here.
        return std::as_const(world).get<TextQuads>(e)->glyphs;
    };
    const auto limit = quads_at(4096.0f);
    ASSERT_EQ(limit.size(), 1u);
    const auto beyond = quads_at(1e9f);
    ASSERT_EQ(beyond.size(), 1u);
    EXPECT_EQ(beyond[0].size, limit[0].size);
    EXPECT_EQ(beyond[0].offset, limit[0].offset);
    // Infinity belongs to the sizes that draw nothing, although the finite 1e9 above is clamped to
    // the limit.
    for (float size : {INFINITY, std::nanf(""), -5.0f, 0.0f}) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(quads_at(size).empty());
    }
}

}  // namespace
