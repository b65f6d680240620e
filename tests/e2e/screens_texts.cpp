// Every text on the race screen, found from what the world drew and read off the picture where its
// layout put it, and no two that meet: the texts a check of its own reads are only some of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "client/common/font.hpp"
#include "screens.hpp"

namespace screens {

namespace {

// How far from its layout's place a text's glyphs may stand: the engine rounds pens and images to
// whole pixels.
constexpr int SLACK = 6;

struct Read {
    st::Reading r;
    const HudText* text = nullptr;
};

// The templates of one look of a text, each with where its corner stands in the window.
std::vector<std::pair<st::Template, st::Box>> looks(const HudText& t, const Glyphs& g) {
    std::vector<std::pair<st::Template, st::Box>> out;
    const auto around = [](int x, int y, const st::Template& tpl) {
        return st::Box{x - SLACK, y - SLACK, x + tpl.w + SLACK, y + tpl.h + SLACK};
    };
    if (t.bitmap) {
        const auto& z = *t.bitmap;
        const auto& atlas = z.font == 0 ? g.big : g.small;
        st::Template tpl = st::bitmap_text(atlas, z.text, t.sx, t.sy, z.top, z.bottom, z.bold);
        const st::Box area = around(t.box.x0, t.box.y0, tpl);
        out.emplace_back(std::move(tpl), area);
        return out;
    }
    for (st::Line& line : st::engine_lines(t.spans, t.width, t.justify, t.linebreak, t.line_height, t.x, t.y, t.label)) {
        const st::Box area = around(line.x, line.y, line.t);
        out.emplace_back(std::move(line.t), area);
    }
    return out;
}

// The lines of a look where its layout puts them, as if read there.
std::vector<Read> placed(const HudText& t, const Glyphs& g) {
    std::vector<Read> out;
    for (const auto& [tpl, area] : looks(t, g)) {
        Read r{{tpl.text, true, area.x0 + SLACK, area.y0 + SLACK}, &t};
        r.r.ink = {r.r.x + tpl.ink.x0, r.r.y + tpl.ink.y0, r.r.x + tpl.ink.x1, r.r.y + tpl.ink.y1};
        r.r.drawn = {r.r.x + tpl.drawn.x0, r.r.y + tpl.drawn.y0, r.r.x + tpl.drawn.x1, r.r.y + tpl.drawn.y1};
        r.r.space = tpl.space;
        r.r.why = "taken where its layout puts it";
        out.push_back(std::move(r));
    }
    return out;
}

// The text in the first look, of those that the two frames the picture may show gave it (the
// newest first), whose every line reads. The console's lines are drawn over the race through its
// corner's faint background, its grey on the grey of a track as often as not: they are taken where
// their layout puts them, in the look of the frame presented last.
std::vector<Read> read_text(const Picture& p, const Glyphs& g, const std::vector<const HudText*>& versions) {
    if (versions.front()->part == HudText::Part::Console) return placed(*versions.front(), g);
    std::vector<Read> first;
    for (const HudText* t : versions) {
        std::vector<Read> lines;
        bool all = true;
        for (const auto& [tpl, area] : looks(*t, g)) {
            lines.push_back({st::find(p, tpl, area), t});
            all = all && lines.back().r.read;
        }
        if (all && !lines.empty()) return lines;
        if (first.empty()) first = std::move(lines);
    }
    return first;
}

bool is(const Read& r, HudText::Part part) { return r.text->part == part; }

// A picture stands where its layout puts it, its whole box drawn.
Read picture(const HudText& t) {
    Read r{{t.label, true, t.box.x0, t.box.y0}, &t};
    r.r.ink = r.r.drawn = t.box;
    r.r.why = "a picture, taken where its layout puts it";
    return r;
}

// The box of `a` that `b` may not meet: a toast's panel for a text that is not a toast's, else what
// its glyphs put colour on.
st::Box box_for(const Read& a, const Read& b) {
    return is(a, HudText::Part::Toast) && !is(b, HudText::Part::Toast) ? a.text->panel : a.r.drawn;
}

// What is wrong with two texts of the window, if anything.
std::optional<std::string> clash(const Read& a, const Read& b) {
    if (a.text->group == b.text->group) return std::nullopt;  // lines of one text or one notice
    const bool debug = is(a, HudText::Part::Debug) != is(b, HudText::Part::Debug);
    if ((is(a, HudText::Part::Console) || is(b, HudText::Part::Console)) && !debug) return std::nullopt;
    // A picture is looked at only against the debug display: the HUD's own texts stand over its
    // pictures where their Parts put them (the place numbers on the portraits).
    const bool pictured = is(a, HudText::Part::Picture) || is(b, HudText::Part::Picture);
    if (pictured && !debug) return std::nullopt;
    const st::Box x = box_for(a, b), y = box_for(b, a);
    const int gap_x = std::max(x.x0, y.x0) - std::min(x.x1, y.x1);
    const int gap_y = std::max(x.y0, y.y0) - std::min(x.y1, y.y1);
    // A picture has no space of its own: the text's keeps them apart.
    const int space = pictured ? std::max(a.r.space, b.r.space) : std::min(a.r.space, b.r.space);
    const auto where = [&] {
        return fmt::format("\"{}\" {} and \"{}\" {}", a.r.text, st::str(x), b.r.text, st::str(y));
    };
    if (debug) {
        // The debug display keeps a space from everything else, whichever way.
        if (std::max(gap_x, gap_y) >= space) return std::nullopt;
        return fmt::format("{} stand {} px apart, less than a space ({} px)", where(), std::max(gap_x, gap_y), space);
    }
    // One over the other, not meeting (rows that touch count as one line); side by side on a line,
    // a space apart, unless both are of one element, whose own layout sets the gap (the fruit
    // counter's "x" and count, a lap row's label and time).
    if (gap_y > 0) return std::nullopt;
    if (gap_x > 0 && (a.text->root == b.text->root || gap_x >= space)) return std::nullopt;
    if (gap_x <= 0) return fmt::format("{} {}", where(), gap_x < 0 && gap_y < 0 ? "overlap" : "touch");
    return fmt::format("{} stand {} px apart on one line, less than a space ({} px)", where(), gap_x, space);
}

const char* part_name(HudText::Part p) {
    switch (p) {
        case HudText::Part::Hud: return "hud";
        case HudText::Part::Toast: return "toast";
        case HudText::Part::Debug: return "debug";
        case HudText::Part::Console: return "console";
        case HudText::Part::Picture: return "picture";
    }
    return "?";
}

}  // namespace

void read_every_text(const std::string& name, const Picture& p, const Glyphs& g, const std::vector<std::vector<HudText>>& frames) {
    SCOPED_TRACE(name + ": every text");
    ASSERT_GE(frames.size(), 2u) << "fewer than two frames before the picture";
    // The frame presented last and the one before it, which the window may still show: a text of
    // both is read in the look of either.
    const auto& last = frames[frames.size() - 1];
    const auto& before = frames[frames.size() - 2];
    const bool trace = std::getenv("BRUMAK_E2E_SCREENS_TRACE") != nullptr;
    std::vector<Read> all;
    std::size_t skipped = 0;
    for (const HudText& t : last) {
        std::vector<const HudText*> versions{&t};
        bool in_both = false;
        for (const HudText& o : before) {
            if (o.entity != t.entity) continue;
            in_both = true;
            if (!(o == t)) versions.push_back(&o);
        }
        const bool faded = std::any_of(versions.begin(), versions.end(), [](const HudText* v) { return v->faded; });
        if (!in_both || faded) {
            ++skipped;
            if (trace) fmt::print(stderr, "{}: \"{}\" not read ({})\n", name, t.label, faded ? "faded or cut" : "new in the last frame");
            // A toast in its fade or a text the window may not show yet is not read, but it stands
            // where its layout puts it all the same and may not meet what stands there; a text cut
            // by a clip shows less than its layout's place.
            if (t.cut) continue;
            if (t.part == HudText::Part::Picture) all.push_back(picture(t));
            else
                for (Read& r : placed(t, g)) all.push_back(std::move(r));
            continue;
        }
        if (t.part == HudText::Part::Picture) {
            if (trace) fmt::print(stderr, "{}: picture at {}\n", name, st::str(t.box));
            all.push_back(picture(t));
            continue;
        }
        std::vector<Read> lines = read_text(p, g, versions);
        // A line that does not read still stands where its layout puts it, for what it meets there.
        const std::vector<Read> laid = placed(t, g);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            Read& r = lines[k];
            if (trace)
                fmt::print(stderr, "{}: {} \"{}\" {} at {}{}\n", name, part_name(r.text->part), r.r.text, r.r.read ? "reads" : "does not read",
                           st::str(r.r.ink), r.r.why.empty() ? "" : ": " + r.r.why);
            EXPECT_TRUE(r.r.read) << name << ": \"" << r.r.text << "\" does not read where its layout put it: " << r.r.why;
            all.push_back(r.r.read || k >= laid.size() ? std::move(r) : laid[k]);
        }
    }
    EXPECT_GT(std::count_if(all.begin(), all.end(), [](const Read& r) { return !is(r, HudText::Part::Picture); }), 10)
        << "hardly any text read";
    for (std::size_t i = 0; i < all.size(); ++i)
        for (std::size_t j = i + 1; j < all.size(); ++j)
            if (const auto m = clash(all[i], all[j])) ADD_FAILURE() << name << ": " << *m;
    if (trace) fmt::print(stderr, "{}: {} lines read, {} texts not read\n", name, all.size(), skipped);
}

}  // namespace screens
