// The screens' checks of the pause menu's pages, the About page's licence list, the console's track
// panel and the loading screens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "client/common/hud_draw.hpp"
#include "client/common/version.hpp"
#include "client/menus/notices.hpp"
#include "screens.hpp"
#include "util/unicode.hpp"

namespace screens {

namespace {

// Text ink of the game's font: the orange-to-red rows and the white-to-grey selected row.
bool warm_ink(Rgb c) { return c.r >= 150 && c.r >= c.b + 80; }
bool pale_ink(Rgb c) { return c.min() >= 150 && c.max() - c.min() <= 40; }

// Inside the pause panel, whose background lets a quarter of the view through, nothing but text
// is that bright. Outside it the view has pale greys of its own and may have moved since the
// picture before, so only the orange rows, clearly changed, count there.
bool text_ink(Rgb c, Rgb before, bool in_panel) {
    if (in_panel) return warm_ink(c) || pale_ink(c);
    return distance(c, before) >= 40 && warm_ink(c);
}

// A flag of white and grey squares covers the window: in every quarter nearly every pixel is
// grey, and the picture is another one than the race's. The console's corner at the bottom left
// is drawn above every screen, so its recent log lines are left out.
bool covers(const Picture& before, const Picture& p, std::string* why) {
    const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
    const auto console = [&](int x, int y) { return x < w * 45 / 100 && y >= h * 55 / 100; };
    for (const Rect q : {Rect{0, 0, w / 2, h / 2}, Rect{w / 2, 0, w, h / 2}, Rect{0, h / 2, w / 2, h}, Rect{w / 2, h / 2, w, h}}) {
        const std::size_t n = ink(p, q, [&](int x, int y) { return !console(x, y); }).count;
        const Ink grey = ink(p, q, [&](int x, int y) {
            const Rgb c = at(p, x, y);
            return !console(x, y) && c.max() - c.min() <= 16 && c.max() >= 60;
        });
        if (grey.count < n * 85 / 100) {
            *why = fmt::format("quarter {} is {} % grey", str(q), 100 * grey.count / n);
            return false;
        }
    }
    const Ink changed = ink(p, whole(p), [&](int x, int y) { return distance(at(p, x, y), at(before, x, y)) > 24; });
    if (changed.count < static_cast<std::size_t>(w) * static_cast<std::size_t>(h) / 2) {
        *why = fmt::format("only {} pixels differ from the race", changed.count);
        return false;
    }
    return true;
}

// "LOADING..." in the game's big font sweeps across the flag 12 console lines above the middle:
// coloured ink (the flag is grey) in that band.
bool letters(const Picture& p) {
    const Scale s = scale_of(p);
    const int top = static_cast<int>(p.height) / 2 - 12 * s.y;
    const Ink coloured = ink(p, {0, top - 4 * s.y, static_cast<int>(p.width), top + 24 * s.y}, [&](int x, int y) {
        const Rgb c = at(p, x, y);
        return c.max() - c.min() >= 60;
    });
    return coloured.count > 40;
}

std::size_t char_count(std::string_view text) {
    const auto wide = util::decode_utf8(text);
    return wide ? wide->size() : text.size();
}


// The rows of the licence list's window, as a player reads them: a section's title line of 82
// characters, "+ " or "- ", the name and the licence tag whole and flush right; a body line two
// spaces in, as the notice has it.
struct AboutRow {
    std::string text;
    bool header = false;
};

std::vector<AboutRow> about_rows(const Script::AboutState& a) {
    std::vector<AboutRow> all;
    const auto& notices = client::notices::list();
    for (std::size_t i = 0; i < notices.size(); ++i) {
        const auto& n = notices[i];
        const bool open = a.open.contains(i);
        std::string title = (open ? "- " : "+ ") + n.name;
        const std::size_t used = char_count(title) + 2 + char_count(n.licence);
        title.append(used < 82 ? 82 - used : 0, ' ');
        all.push_back({title + "  " + n.licence, true});
        if (!open) continue;
        std::string_view body = n.text;
        while (true) {
            const std::size_t feed = body.find('\n');
            std::string line;
            for (char c : body.substr(0, feed)) line += c == '\t' ? std::string("    ") : std::string(1, c);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
            all.push_back({"  " + line, false});
            if (feed == std::string_view::npos) break;
            body.remove_prefix(feed + 1);
        }
    }
    std::vector<AboutRow> out;
    for (std::size_t k = a.top; k < std::min(all.size(), a.top + a.rows); ++k) out.push_back(all[k]);
    return out;
}

}  // namespace

// The panel of a pause page stands in the middle of the window and every row's text lies inside
// its border and padding, the title at its top, the rows one under the other. Returns the
// border's box.
std::optional<Rect> check_panel(const std::string& name, const Picture& before, const Mask& still, const Picture& p,
                                std::size_t min_rows, bool centred_rows) {
    SCOPED_TRACE(name);
    const Scale s = scale_of(p);
    const auto found = border_box(p);
    EXPECT_TRUE(found) << "no panel border";
    if (!found) return std::nullopt;
    const Rect b = *found;
    EXPECT_NEAR((b.x0 + b.x1) / 2.0, p.width / 2.0, 3.0) << str(b);
    EXPECT_NEAR((b.y0 + b.y1) / 2.0, p.height / 2.0, 3.0) << str(b);
    // The minimap's corner (right 24, bottom 135) is left out: its dots blink.
    const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
    const auto minimap = [&](int x, int y) { return x >= w - 24 - 160 && y >= h - 135 - 220 && y < h - 135; };
    const Rect inside{b.x0 + s.x, b.y0 + s.y, b.x1 - s.x, b.y1 - s.y};
    const auto is_text = [&](int x, int y) {
        const bool in_panel = x >= inside.x0 && x < inside.x1 && y >= inside.y0 && y < inside.y1;
        if (!in_panel && (still.at(x, y) || minimap(x, y))) return false;
        return text_ink(at(p, x, y), at(before, x, y), in_panel);
    };
    // The text in the panel's band across the whole window lies inside the border.
    const Ink text = ink(p, {0, b.y0, static_cast<int>(p.width), b.y1}, is_text);
    EXPECT_GT(text.count, 100u * min_rows) << "no rows to read";
    if (!text.any()) return b;
    // Inside the border (1 sx) and the padding (12 sx) on either side, a pixel or two of slack.
    EXPECT_GE(text.box.x0, b.x0 + 13 * s.x - 2) << "text " << str(text.box) << " runs out of the panel " << str(b);
    EXPECT_LE(text.box.x1, b.x1 - 13 * s.x + 2) << "text " << str(text.box) << " runs out of the panel " << str(b);
    // The title at the top, under 6 sy of padding.
    EXPECT_LE(text.box.y0 - b.y0, 7 * s.y + 12) << "nothing at the top of the panel " << str(b);
    // The rows stand one under the other: bands of lines holding text, inside the panel (whatever
    // ran out of it has been found above), where what moved in the view can neither hide a row
    // nor join two.
    std::vector<Rect> bands;
    bool in_band = false;
    for (int y = inside.y0; y < inside.y1; ++y) {
        const Ink line = ink(p, {inside.x0, y, inside.x1, y + 1}, is_text);
        const bool lit = line.count >= 2;
        if (lit && !in_band) bands.push_back(line.box);
        if (lit) {
            bands.back().x0 = std::min(bands.back().x0, line.box.x0);
            bands.back().x1 = std::max(bands.back().x1, line.box.x1);
            bands.back().y1 = y + 1;
        }
        in_band = lit;
    }
    EXPECT_GE(bands.size(), min_rows + 1) << "the title and " << min_rows << " rows, one under the other";
    // The title, and every row of a page whose rows span both columns, stands in the middle.
    for (std::size_t i = 0; i < bands.size(); ++i) {
        if (i > 0 && !centred_rows) break;
        EXPECT_NEAR((bands[i].x0 + bands[i].x1) / 2.0, (b.x0 + b.x1) / 2.0, 5.0) << "off the middle: " << str(bands[i]);
    }
    return b;
}

// The About page's title lines (sRGB (1.0, 0.72, 0.3) when not selected) are 82 characters each
// in the monospace font at 5 sy: the marker flush left, the licence tag flush right.
void check_about(const Picture& before, const Mask& still, const Picture& p) {
    const auto panel = check_panel("pause-about", before, still, p, 2, false);
    if (!panel) return;
    const Scale s = scale_of(p);
    const Rect inside{panel->x0 + 2 * s.x, panel->y0 + 20 * s.y, panel->x1 - 2 * s.x, panel->y1 - 2 * s.y};
    // Nothing of the view behind the panel is that bright through its background.
    const Ink title_lines = ink(p, inside, [&](int x, int y) {
        const Rgb c = at(p, x, y);
        if (c.r < 120) return false;
        const double g = static_cast<double>(c.g) / c.r, bl = static_cast<double>(c.b) / c.r;
        return g > 0.6 && g < 0.82 && bl > 0.15 && bl < 0.45;
    });
    ASSERT_GT(title_lines.count, 200u) << "no licence title lines";
    // The font at 15 px advances about 9 px: 82 characters are some 730 px from the first ink to
    // the last; at the very least 78 characters of 8.4 px.
    EXPECT_GE(title_lines.box.width(), 78 * 0.56 * 5 * s.y) << "the licence lines are cut: " << str(title_lines.box);
}

void check_loading(const std::string& prefix, const Picture& before, const std::map<std::string, Picture>& shots) {
    std::size_t taken = 0, covered = 0, lettered = 0;
    std::string why;
    for (const auto& [name, p] : shots) {
        if (name.rfind(prefix, 0) != 0) continue;
        ++taken;
        std::string w;
        if (covers(before, p, &w)) {
            ++covered;
            lettered += letters(p) ? 1 : 0;
        } else {
            why += name + ": " + w + "; ";
        }
    }
    EXPECT_GT(taken, 0u) << prefix;
    EXPECT_EQ(covered, taken) << prefix << ": the flag does not cover the window: " << why;
    EXPECT_GT(lettered, 0u) << prefix << ": no letters on the flag";
}

// The console offering a track: above its suggestions, on the input row's left edge, a black
// panel with 8 px of padding around the track's 338 x 142 picture. Rows of the picture are the
// rows whose ink runs from the padding's inner edge on the left to that on the right.
void check_track_panel(const Picture& p) {
    SCOPED_TRACE("console-track-panel");
    const int h = static_cast<int>(p.height);
    const auto black = [&](int x, int y) { return at(p, x, y).max() <= 8; };
    // The input row: black from its left edge, some 20 px above the window's bottom.
    int left = -1;
    for (int x = 0; x < 200 && left < 0; ++x)
        if (black(x, h - 60) && black(x + 1, h - 60) && black(x + 2, h - 60)) left = x;
    ASSERT_GE(left, 0) << "no command line";
    // A row of the picture: black padding on the left, ink from the padding's inner edge (8 px
    // in, a pixel either way) to 338 px further, then black padding again.
    std::size_t rows = 0;
    Rect box{0, h, 0, 0};
    int first = 0;
    for (int y = 0; y < h - 60; ++y) {
        if (!black(left + 3, y)) continue;
        int start = left + 4;
        while (start < left + 12 && black(start, y)) ++start;
        if (start < left + 7 || start > left + 10) continue;
        int end = start + 342;
        while (end > start && black(end - 1, y)) --end;
        if (end < start + 334 || !black(start + 338 + 4, y)) continue;
        if (rows++ == 0) first = start;
        box.y0 = std::min(box.y0, y);
        box.y1 = std::max(box.y1, y + 1);
    }
    EXPECT_GE(rows, 130u) << "no track picture 338 px wide in a black panel above the suggestions";
    if (rows == 0) return;
    EXPECT_LE(box.height(), 142 + 4) << str(box);
    const Rect picture{first, box.y0, first + 338, box.y0 + 142};
    EXPECT_GT(ink(p, picture, [&](int x, int y) { return !black(x, y); }).count, 338u * 142 / 2) << str(picture);
    // Its top padding is black, and the suggestions begin below it.
    EXPECT_TRUE(black(first + 169, box.y0 - 4)) << str(box);
    EXPECT_TRUE(black(first + 169, box.y1 + 4)) << str(box);
}

// A pause page: its title in the big font and its rows' labels in the small one, in gold or, the
// selected one, in white, all inside the panel.
void read_panel(const std::string& name, const Picture& p, const Glyphs& g, const std::string& title,
                const std::vector<std::string>& rows) {
    using client::font::FontKind;
    const auto b = border_box(p);
    if (!b) return;  // the panel's check has said so
    const Scale s = scale_of(p);
    const auto sx = static_cast<float>(s.x), sy = static_cast<float>(s.y);
    const st::Box area = box(*b);
    std::vector<st::Reading> texts{st::find(p, zkr(g, FontKind::Big, title, sx, sy, client::hud::ORANGE_TOP, client::hud::ORANGE_BOTTOM), area)};
    // Each row under the one before: "Hop" must not be read off "Hop 2".
    int below = texts.back().read ? texts.back().ink.y1 : area.y0;
    for (const std::string& row : rows) {
        texts.push_back(read_any(p, {zkr(g, FontKind::Small, row, sx, sy, client::hud::ORANGE_TOP, client::hud::ORANGE_BOTTOM),
                                     zkr(g, FontKind::Small, row, sx, sy, client::hud::WHITE_TOP, client::hud::WHITE_BOTTOM)},
                                 {area.x0, below, area.x1, area.y1}));
        if (texts.back().read) below = texts.back().ink.y1;
    }
    expect_read(name, texts);
}

// The About page: its title, the version line and every row of the list's window, each in its
// colour (the header lines amber, the bodies grey, the selected line white), one under the other.
void read_about(const std::string& name, const Picture& p, const Glyphs& g, const Script::AboutState& a) {
    SCOPED_TRACE(name);
    const auto b = border_box(p);
    ASSERT_TRUE(b) << "no panel";
    const Scale s = scale_of(p);
    const st::Box panel = box(*b);
    const float size = 5.0f * static_cast<float>(s.y), pitch = 1.2f * size;
    std::vector<st::Reading> texts{
        st::find(p, zkr(g, client::font::FontKind::Big, "About", static_cast<float>(s.x), static_cast<float>(s.y),
                        client::hud::ORANGE_TOP, client::hud::ORANGE_BOTTOM), panel)};
    const std::string version = client::version::SOURCE.empty()
                                    ? fmt::format("brumak {}, GPL-3.0-or-later", client::version::VERSION)
                                    : fmt::format("brumak {}, GPL-3.0-or-later, source {}", client::version::VERSION, client::version::SOURCE);
    texts.push_back(st::find(p, st::engine_text(version, size, {204, 204, 204}), panel));
    const auto rows = about_rows(a);
    std::optional<std::pair<int, int>> column;  // where row 0's text box stands
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].text.find_first_not_of(' ') == std::string::npos) continue;
        const bool selected = a.top + i == a.selected;
        const st::Rgb colour = selected ? st::Rgb{255, 255, 255} : rows[i].header ? st::Rgb{255, 184, 77} : st::Rgb{204, 204, 204};
        const st::Template t = st::engine_text(rows[i].text, size, colour);
        const int dy = static_cast<int>(std::lround(pitch * static_cast<float>(i)));
        const st::Box area = column ? st::Box{column->first - 3, column->second + dy - 3, column->first + t.w + 3, column->second + dy + t.h + 3}
                                    : panel;
        st::Reading r = st::find(p, t, area);
        if (!column && r.read) column = std::pair{r.x, r.y - dy};
        texts.push_back(std::move(r));
    }
    expect_read(name, texts);
}

}  // namespace screens
