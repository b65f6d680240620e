// The screens' checks of the lobby's roster and the race: the start lights, the HUD and standings
// board, the other racers' names, the homing tracker, the wrong-way sign, the finish and the debug
// display.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "client/common/figures.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/toast.hpp"
#include "client/common/version.hpp"
#include "client/drive/overlay.hpp"
#include "screens.hpp"

namespace screens {

namespace {

std::string time_text(std::int32_t t) {
    if (t < 1) t = 0;
    return fmt::format("{}:{:02}:{:02}", t / 60000, (t / 1000) % 60, (t % 1000) / 10);
}

}  // namespace

// The roster in the top left corner between races, in the panel's own 2 x 3 scale: the title at
// (40, 42), the first row's 86 x 75 portrait at (40, 72) with the "H" badge in its top right
// corner and the player's own name in yellow on one line centred under it, then the bot lines.
void check_roster(const Picture& before, const Picture& p) {
    SCOPED_TRACE("lobby-roster");
    EXPECT_GT(unlike_around(p, {40, 42, 40 + 17 * 16, 42 + 24}).count, 150u) << "no title";
    const Rect portrait{40, 72, 126, 147};
    EXPECT_GT(unlike_around(p, portrait).count, 86u * 75 / 5) << "no portrait";
    // The badge: "H" in light yellow on a dark box with 2 px of padding, the box's right edge on
    // the portrait's.
    const auto badge_at = [&](Rect corner) {
        const Ink dark = ink(p, corner, [&](int x, int y) { return at(p, x, y).max() <= 48; });
        const Ink yellow = ink(p, corner, [&](int x, int y) {
            const Rgb c = at(p, x, y);
            return c.r >= 200 && c.g >= 150 && c.b <= 170;
        });
        return dark.count >= 30 && yellow.count >= 10;
    };
    EXPECT_TRUE(badge_at({126 - 26, 72, 126, 72 + 36})) << "no badge in the portrait's top right corner";
    EXPECT_FALSE(badge_at({40, 72, 40 + 26, 72 + 36})) << "a badge in the portrait's top left corner";
    // The own name: sRGB (1.0, 0.9, 0.2), 16 px text on one line whose box ends 6 px below the
    // portrait, centred under it.
    const Ink name = ink(p, {0, 92, 200, 147 + 6 + 4}, [&](int x, int y) {
        const Rgb c = at(p, x, y);
        return c.r >= 170 && c.g >= 0.75 * c.r && c.b <= 0.45 * c.r && distance(c, at(before, x, y)) > 40;
    });
    EXPECT_GT(name.count, 60u) << "no yellow name";
    EXPECT_LE(name.box.height(), 18) << "the name breaks over lines: " << str(name.box);
    EXPECT_GE(name.box.width(), 4 * 9) << "the name is cut: " << str(name.box);
    EXPECT_NEAR((name.box.x0 + name.box.x1) / 2.0, 83.0, 12.0) << str(name.box);
    EXPECT_GE(name.box.y1, 147 - 2) << str(name.box);
    // "+3 bots" and "medium, retail" under the row, 3 (28 + 24) below the root and 36 px further.
    EXPECT_GT(unlike_around(p, {40, 192, 40 + 7 * 16, 192 + 24}).count, 100u) << "no \"+3 bots\"";
    EXPECT_GT(unlike_around(p, {40, 228, 40 + 14 * 16, 228 + 24}).count, 150u) << "no bot level and kind";
}

// The start lights: a row of four 96 x 96 lamps centred at the top, 3 (40 - 72 (1 - t)) px down
// as it slides, t from the countdown; as many lit as the countdown says (three red, then the
// green one). Lit red lamps look alike and unlike dark ones, the green one unlike the red, and all
// differ from the view once the row has gone.
void check_lights(const Picture& lit, const Picture& gone, std::int32_t c) {
    SCOPED_TRACE(fmt::format("race-start-lights at countdown {}", c));
    const double t = std::clamp(std::min((3840.0 - c) / 480.0, (c + 960.0) / 480.0), 0.0, 1.0);
    const int top = static_cast<int>(std::lround(3 * (40 - 72 * (1 - t))));
    const int lit_lamps = (c < 2881) + (c < 1921) + (c < 961) + (c <= 0);
    const int mid = static_cast<int>(lit.width) / 2;
    // The picture's countdown was a step's part behind the one the row was placed by.
    const auto lamp = [&](int i) { return Rect{mid - 192 + 96 * i, top - 16, mid - 192 + 96 * (i + 1), top + 96 + 16}; };
    for (int i = 0; i < 4; ++i)
        EXPECT_GT(changed(gone, lit, lamp(i)), 96u * 96 / 6) << "lamp " << i << " at " << str(lamp(i)) << " is not to be seen";
    const auto unlike = [&](int a, int b) {
        std::size_t n = 0;
        for (int y = std::max(0, top); y < top + 96; ++y)
            for (int x = 0; x < 96; ++x)
                n += distance(at(lit, mid - 192 + 96 * a + x, y), at(lit, mid - 192 + 96 * b + x, y)) > 40 ? 1 : 0;
        return n;
    };
    for (int i = 1; i < 3; ++i) {
        if ((i < lit_lamps) == (0 < lit_lamps)) EXPECT_LT(unlike(0, i), 96u * 96 / 20) << "red lamps 0 and " << i << " look unalike";
        else EXPECT_GT(unlike(0, i), 96u * 96 / 20) << "a lit and a dark red lamp look alike: 0 and " << i;
    }
    if (lit_lamps > 0) {
        EXPECT_GT(unlike(0, 3), 96u * 96 / 20) << "the green lamp looks like a lit red one";
    }
}

// The race's HUD in its 2 x 3 pixels: the time at the top left, the lap at the top right, the
// fruit counter right of the top centre, the place at the bottom left, the standings board down
// the left edge and the minimap at the bottom right.
void check_hud(const Picture& p, const std::vector<const Picture*>& all) {
    SCOPED_TRACE("race-hud");
    const int w = static_cast<int>(p.width), h = static_cast<int>(p.height), mid = w / 2;
    expect_ink(p, "the time", {20, 9, 20 + 200, 9 + 100}, 300);
    expect_ink(p, "the lap", {w - 40 - 160, 9, w - 40, 9 + 90}, 300);
    expect_ink(p, "the fruit count", {mid + 160, 24, mid + 260, 84}, 100);
    expect_ink(p, "the place", {16, h - 12 - 150, 16 + 300, h - 12}, 600);
    // The board: a portrait in each of the first four slots, 81 px apart from 171 down, each with
    // its racer's name under it; the place numbers 1 to 4 over the portraits' right parts. A
    // portrait that just gained a place slides and jumps aside for 0.4 s, so one of the pictures
    // shows the board at rest.
    const auto board = [&](const Picture& q) {
        for (int k = 0; k < 4; ++k) {
            const int top = 3 * (57 + 27 * k);
            if (unlike_around(q, {40, top, 126, top + 75}).count < 86u * 75 / 4) return false;
            if (unlike_around(q, {20, top + 75 - 12, 146, top + 75 + 6}).count < 60) return false;
            if (unlike_around(q, {104, 3 * (56 + 27 * k), 104 + 24, 3 * (56 + 27 * k) + 30}).count < 30) return false;
        }
        return true;
    };
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Picture* q) { return board(*q); }))
        << "no standings board with a portrait, a name and a place number in each of four slots";
    // The minimap in the bottom right corner: right 24, bottom 135.
    expect_ink(p, "the minimap", {w - 24 - 300, h - 135 - 240, w - 24, h - 135}, 600);
}

// The other racers' names in light green, each on one line centred over its kart's top, its ink
// ending at most a line above the point 4 px over it; a name's box reaches halfway to the next.
void check_names(const Picture& p, const std::vector<TagPlace>& tags) {
    SCOPED_TRACE("overhead names in race-start-lights");
    EXPECT_GE(tags.size(), 2u) << "fewer than two other karts ahead of the camera on the grid";
    for (const TagPlace& t : tags) {
        const int x = static_cast<int>(std::lround(t.at.x)), y = static_cast<int>(std::lround(t.at.y)) - 4;
        int left = x - 150, right = x + 150;
        for (const TagPlace& o : tags) {
            if (o.slot == t.slot || std::abs(o.at.y - t.at.y) > 60.0f) continue;
            const int mid = static_cast<int>(std::lround((o.at.x + t.at.x) / 2.0f));
            if (o.at.x < t.at.x) left = std::max(left, mid);
            else right = std::min(right, mid);
        }
        const Ink green = ink(p, {left, y - 45, right, y + 3}, [&](int px, int py) {
            const Rgb c = at(p, px, py);
            return c.g >= 170 && c.g >= c.r + 60 && c.g >= c.b + 80;
        });
        SCOPED_TRACE(fmt::format("slot {} at ({}, {})", t.slot, x, y));
        EXPECT_GT(green.count, 20u) << "no name over the kart";
        if (!green.any()) continue;
        EXPECT_NEAR((green.box.x0 + green.box.x1) / 2.0, x, 8.0) << "not centred over the kart: " << str(green.box);
        EXPECT_LE(green.box.y1, y + 2) << str(green.box);
        EXPECT_GE(green.box.y1, y - 16) << str(green.box);
        EXPECT_LE(green.box.height(), 24) << "the name breaks over lines: " << str(green.box);
    }
}

// The homing tracker over the viewed kart, in the tracker's units of a 512 x 216 screen: the
// red framed picture within 32 units either side of the kart's point and 60 to 30 units above it,
// and the two yellow arrowheads 42 units above it, 16 units long, their tips `gap` units either
// side, pointing at it, their backs 16 units further out. Only what changed since the picture
// before the missile counts: the kart's own stripes are red and yellow too.
void check_tracker(const Picture& before, const Picture& p, const TrackerPlace& t) {
    SCOPED_TRACE(fmt::format("race-tracker at ({}, {}), gap {}", t.at.x, t.at.y, t.gap));
    const double ux = p.width / 512.0, uy = p.height / 216.0;
    const auto x_at = [&](double units) { return static_cast<int>(std::lround(t.at.x + units * ux)); };
    const auto y_at = [&](double units) { return static_cast<int>(std::lround(t.at.y + units * uy)); };
    const Ink red = ink(p, {x_at(-32) - 3, y_at(-60) - 3, x_at(32) + 3, y_at(-30) + 3}, [&](int x, int y) {
        const Rgb c = at(p, x, y);
        return c.r >= 120 && c.g * 2 <= c.r && c.b * 2 <= c.r && distance(c, at(before, x, y)) > 60;
    });
    EXPECT_GT(red.count, 300u) << "no red frame over the kart";
    if (red.any()) {
        EXPECT_NEAR((red.box.x0 + red.box.x1) / 2.0, t.at.x, 3 * ux) << "not over the kart: " << str(red.box);
        EXPECT_NEAR((red.box.y0 + red.box.y1) / 2.0, y_at(-45), 6 * uy) << "not above the kart: " << str(red.box);
    }
    // Shades from dark yellow to yellow, whitening towards the tip.
    const auto yellow = [&](int x, int y) {
        const Rgb c = at(p, x, y);
        return c.r >= 100 && c.g * 10 >= c.r * 6 && c.g * 20 <= c.r * 21 && c.b + 40 <= c.r &&
               distance(c, at(before, x, y)) > 40;
    };
    // Their backs, away from the kart's smoke, which the kart's colours tint.
    const double g = t.gap;
    const Ink left = ink(p, {x_at(-g - 24), y_at(-50), x_at(-g - 8), y_at(-34)}, yellow);
    const Ink right = ink(p, {x_at(g + 8), y_at(-50), x_at(g + 24), y_at(-34)}, yellow);
    EXPECT_GT(left.count, 60u) << "no left arrowhead";
    EXPECT_GT(right.count, 60u) << "no right arrowhead";
    if (left.any()) {
        EXPECT_NEAR(left.box.x0, x_at(-g - 16), ux + 3) << "the left arrowhead's back: " << str(left.box);
    }
    if (right.any()) {
        EXPECT_NEAR(right.box.x1, x_at(g + 16), ux + 3) << "the right arrowhead's back: " << str(right.box);
    }
}

// "WRONG WAY!" in the big font at 2 x 3, centred, its top 90 px above the middle.
void check_wrong_way(const std::map<std::string, Picture>& shots) {
    std::size_t taken = 0, seen = 0;
    for (const auto& [name, p] : shots) {
        if (name.rfind("race-wrong-way", 0) != 0) continue;
        ++taken;
        const int w = static_cast<int>(p.width), top = static_cast<int>(p.height) / 2 - 90;
        const Ink sign = unlike_around(p, {w / 2 - 300, top, w / 2 + 300, top + 60});
        if (sign.count > 800 && std::abs((sign.box.x0 + sign.box.x1) / 2 - w / 2) <= 24 && sign.box.width() >= 200) ++seen;
    }
    EXPECT_GT(taken, 0u);
    EXPECT_GT(seen, 0u) << "no \"WRONG WAY!\" across the middle in " << taken << " pictures";
}

// The finish of the lobby race: the placing, every finish toast in the column under the top, the
// time block (the label, the total and a row of label and time for every lap) at the top left,
// the lap counter at the top right and the standings board's place numbers down the left edge.
void read_finish(const Picture& p, const Glyphs& g, const Script::Finish& f) {
    using client::font::FontKind;
    using namespace client::hud;
    const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
    std::vector<st::Reading> texts;
    // The other racers' names float over the race: none may stand over a text the player reads,
    // neither green on a glyph of it (none of these texts is green) nor a name's own light green
    // anywhere on a toast's panel (what stands under the panel shows darkened through it).
    auto green = [](st::Rgb c) { return c.g > c.r + 40 && c.g > c.b + 40; };
    auto name_green = [](st::Rgb c) { return std::abs(c.r - 115) <= 40 && c.g >= 215 && std::abs(c.b - 89) <= 40; };
    auto look = [&](const st::Template& t, st::Box area, bool panel = false) {
        st::Reading r = st::find(p, t, area);
        if (const int n = !r.read ? 0 : panel ? st::covered(p, t, r, name_green, true) : st::covered(p, t, r, green))
            ADD_FAILURE() << "race-finish: an overhead name stands over \"" << r.text << "\" (" << n << " px)";
        return r;
    };
    texts.push_back(look(zkr(g, FontKind::Small, f.placing, 3.0f, 4.5f, {255, 230, 51}, {176, 158, 35}), {0, 60, w, h * 3 / 4}));
    for (const std::string& toast : f.toasts) {
        const auto [top, bottom] = client::toast::tints(1.0f, 0.9f, 0.2f);
        const auto [sx, sy] = client::toast::bitmap_scale(28.0f);
        const st::Template t = client::toast::bitmap_lines(toast) ? zkr(g, FontKind::Small, toast, sx, sy, top, bottom)
                                                                 : st::engine_text(toast, 28.0f, {top[0], top[1], top[2]});
        texts.push_back(look(t, {0, 100, w, h * 3 / 4}, true));
    }
    // The split of this player's finish stands among the finish toasts, red when behind the best
    // and green when it is the best, a green no overhead name has.
    EXPECT_TRUE(f.split) << "race-finish: no split toast among the finish toasts";
    if (f.split) {
        const auto [top, bottom] = f.split_ahead ? client::toast::tints(0.4f, 1.0f, 0.4f) : client::toast::tints(1.0f, 0.3f, 0.3f);
        const auto [sx, sy] = client::toast::bitmap_scale(28.0f);
        st::Template t = client::toast::bitmap_lines(*f.split) ? zkr(g, FontKind::Small, *f.split, sx, sy, top, bottom)
                                                              : st::engine_text(*f.split, 28.0f, {top[0], top[1], top[2]});
        // Its row may stand over this player's own kart, whose red paint shows through the panel
        // in the gaps of a red split's glyphs.
        if (!f.split_ahead) t.stray_percent = 40;
        texts.push_back(f.split_ahead ? st::find(p, t, {0, 100, w, h * 3 / 4}) : look(t, {0, 100, w, h * 3 / 4}, true));
    }
    std::int32_t total = 0;
    for (std::int32_t t : f.laps) total += t;
    texts.push_back(look(zkr(g, FontKind::Small, "Time", 2, 3, ORANGE_TOP, ORANGE_BOTTOM), {0, 0, w / 2, 120}));
    texts.push_back(look(zkr(g, FontKind::Big, time_text(total), 2, 3, ORANGE_TOP, ORANGE_BOTTOM), {0, 0, w / 2, 150}));
    // A lap's time stands right of its label, on its line: two laps may take the same time.
    for (std::size_t i = 0; i < f.laps.size(); ++i) {
        st::Reading label = look(zkr(g, FontKind::Small, fmt::format("L{}", i + 1), 2, 3, RED_TOP, RED_BOTTOM), {0, 60, w / 2, h / 2});
        const st::Box beside = label.read ? st::Box{label.ink.x1, label.ink.y0 - 6, w / 2, label.ink.y1 + 6} : st::Box{0, 60, w / 2, h / 2};
        texts.push_back(std::move(label));
        texts.push_back(look(zkr(g, FontKind::Small, time_text(f.laps[i]), 2, 3, WHITE_TOP, WHITE_BOTTOM), beside));
    }
    texts.push_back(look(zkr(g, FontKind::Small, "Lap", 2, 3, WHITE_TOP, WHITE_BOTTOM), {w / 2, 0, w, 120}));
    texts.push_back(look(zkr(g, FontKind::Big, f.counter, 2, 3, WHITE_TOP, WHITE_BOTTOM), {w / 2, 0, w, 150}));
    for (std::size_t k = 0; k < std::min<std::size_t>(f.karts, 4); ++k) {
        const int top = 3 * (56 + 27 * static_cast<int>(k));
        const bool red = k < f.finished;
        texts.push_back(look(zkr(g, FontKind::Small, fmt::format("{}", k + 1), 2, 3, red ? RED_TOP : WHITE_TOP,
                                        red ? RED_BOTTOM : WHITE_BOTTOM),
                                 {90, top - 10, 160, top + 34}));
    }
    expect_read("race-finish", texts);
}

// The debug display's last line, the build, right of which the reserves stand a gap apart at the
// bottom right; the speedometer in its corner above them.
void read_debug(const Picture& p, std::int16_t reserves) {
    const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
    const st::Box corner{w / 2, h - 90, w, h};
    // Right-justified, a line begins wherever its width takes it, at any fraction of a pixel.
    const auto looks = [](const std::string& text) {
        std::vector<st::Template> out;
        for (int tenth = 0; tenth < 10; ++tenth)
            out.push_back(st::engine_text(text, client::drive::overlay::DEBUG_TEXT_SIZE, {255, 255, 255}, false, 0.1f * static_cast<float>(tenth)));
        return out;
    };
    expect_read("race-debug", {read_any(p, looks(fmt::format("build {}", client::version::VERSION)), corner),
                               read_any(p, looks(fmt::format("Reserves: {}", reserves)), corner)});
    expect_ink(p, "the speedometer", {w - 214, h - 285, w - 4, h - 90}, 210u * 195 / 6);
}

}  // namespace screens
