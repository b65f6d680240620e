// Looking at a picture's pixels, and reading its texts in the program's own glyphs.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "screens.hpp"

namespace screens {

namespace {

// The pause panel's border: sRGB (0.5, 0.85, 0.85), or half of it where a border line falls
// between two pixels.
bool border_ink(Rgb c) { return c.g >= 100 && c.g >= c.r + 35 && c.b >= c.r + 35 && std::abs(c.g - c.b) <= 45; }

}  // namespace

Rgb at(const Picture& p, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * p.width + x) * 3;
    return {p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]};
}

Rgb at(const Picture& p, int x, int y) { return at(p, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)); }

int distance(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

std::string str(const Rect& r) { return fmt::format("({}, {})-({}, {})", r.x0, r.y0, r.x1, r.y1); }

Rect whole(const Picture& p) { return {0, 0, static_cast<int>(p.width), static_cast<int>(p.height)}; }

Rect clip(const Picture& p, Rect r) {
    r.x0 = std::clamp(r.x0, 0, static_cast<int>(p.width));
    r.x1 = std::clamp(r.x1, r.x0, static_cast<int>(p.width));
    r.y0 = std::clamp(r.y0, 0, static_cast<int>(p.height));
    r.y1 = std::clamp(r.y1, r.y0, static_cast<int>(p.height));
    return r;
}

Mask moving(const Picture& a, const Picture& b, int widen) {
    Mask m{a.width, std::vector<bool>(std::size_t{a.width} * a.height, false)};
    const int w = static_cast<int>(a.width), h = static_cast<int>(a.height);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (distance(at(a, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)),
                         at(b, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))) <= 24)
                continue;
            for (int yy = std::max(0, y - widen); yy < std::min(h, y + widen + 1); ++yy)
                for (int xx = std::max(0, x - widen); xx < std::min(w, x + widen + 1); ++xx)
                    m.moving[static_cast<std::size_t>(yy) * a.width + static_cast<std::size_t>(xx)] = true;
        }
    return m;
}

// The border's box: the outermost columns and rows that hold long runs of the border's colour.
std::optional<Rect> border_box(const Picture& p) {
    std::vector<int> cols(p.width, 0), rows(p.height, 0);
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            if (border_ink(at(p, x, y))) {
                ++cols[x];
                ++rows[y];
            }
    const int cmax = *std::max_element(cols.begin(), cols.end()), rmax = *std::max_element(rows.begin(), rows.end());
    if (cmax < 20 || rmax < 20) return std::nullopt;
    Rect r;
    r.x0 = static_cast<int>(std::find_if(cols.begin(), cols.end(), [&](int n) { return n >= cmax / 2; }) - cols.begin());
    r.x1 = static_cast<int>(cols.rend() - std::find_if(cols.rbegin(), cols.rend(), [&](int n) { return n >= cmax / 2; }));
    r.y0 = static_cast<int>(std::find_if(rows.begin(), rows.end(), [&](int n) { return n >= rmax / 2; }) - rows.begin());
    r.y1 = static_cast<int>(rows.rend() - std::find_if(rows.rbegin(), rows.rend(), [&](int n) { return n >= rmax / 2; }));
    return r;
}

// The text scale of a window this high: whole steps of 240 lines, the width two thirds of that.
Scale scale_of(const Picture& p) {
    const int y = std::max(1, static_cast<int>(p.height) / 240);
    const int x = std::max(1, (2 * y + 1) / 3);
    return {x, y};
}

// Pixels of `area` unlike the picture `before` at the same place.
std::size_t changed(const Picture& before, const Picture& p, Rect area, int by) {
    return ink(p, area, [&](int x, int y) { return distance(at(p, x, y), at(before, x, y)) > by; }).count;
}

// The pixels of `area` unlike its surroundings: the colours that fill at least a tenth of a band
// `margin` wide around the area are its background.
Ink unlike_around(const Picture& p, Rect area, int margin) {
    area = clip(p, area);
    const Rect outer = clip(p, {area.x0 - margin, area.y0 - margin, area.x1 + margin, area.y1 + margin});
    std::map<std::uint32_t, std::size_t> counts;
    std::size_t n = 0;
    for (int y = outer.y0; y < outer.y1; ++y)
        for (int x = outer.x0; x < outer.x1; ++x) {
            if (x >= area.x0 && x < area.x1 && y >= area.y0 && y < area.y1) continue;
            const Rgb c = at(p, x, y);
            ++counts[static_cast<std::uint32_t>(c.r / 16) << 8 | static_cast<std::uint32_t>(c.g / 16) << 4 |
                     static_cast<std::uint32_t>(c.b / 16)];
            ++n;
        }
    std::vector<Rgb> background;
    for (const auto& [k, count] : counts)
        if (count * 10 >= n)
            background.push_back({static_cast<int>((k >> 8) * 16 + 8), static_cast<int>(((k >> 4) & 15) * 16 + 8),
                                  static_cast<int>((k & 15) * 16 + 8)});
    return ink(p, area, [&](int x, int y) {
        const Rgb c = at(p, x, y);
        return std::all_of(background.begin(), background.end(), [&](Rgb b) { return distance(c, b) > 32; });
    });
}

void expect_ink(const Picture& p, const std::string& what, Rect area, std::size_t at_least) {
    const Ink i = unlike_around(p, area);
    EXPECT_GE(i.count, at_least) << what << " is not in " << str(area);
}

st::Template zkr(const Glyphs& g, client::font::FontKind kind, std::string_view text, float sx, float sy, Tint top, Tint bottom) {
    return st::bitmap_text(kind == client::font::FontKind::Big ? g.big : g.small, text, sx, sy, top, bottom);
}

st::Box box(Rect r) { return {r.x0, r.y0, r.x1, r.y1}; }

// Every text reads, and no two meet.
void expect_read(const std::string& picture, const std::vector<st::Reading>& texts) {
    if (std::getenv("BRUMAK_E2E_SCREENS_TRACE"))
        for (const st::Reading& r : texts)
            fmt::print(stderr, "{}: \"{}\" {} at {}{}\n", picture, r.text, r.read ? "reads" : "does not read", st::str(r.ink), r.why.empty() ? "" : ": " + r.why);
    for (const st::Reading& r : texts)
        EXPECT_TRUE(r.read) << picture << ": \"" << r.text << "\" does not read: " << r.why;
    for (const std::string& m : st::overlaps(texts)) ADD_FAILURE() << picture << ": " << m;
}

// The first of the looks that reads in the area: a row is drawn in one look when selected and
// in another when not.
st::Reading read_any(const Picture& p, const std::vector<st::Template>& looks, st::Box area) {
    st::Reading first;
    for (std::size_t i = 0; i < looks.size(); ++i) {
        st::Reading r = st::find(p, looks[i], area);
        if (r.read) return r;
        if (i == 0) first = std::move(r);
    }
    return first;
}

void write_png(const fs::path& path, const Picture& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = p.width;
    image.height = p.height;
    image.format = PNG_FORMAT_RGB;
    png_image_write_to_file(&image, path.c_str(), 0, p.rgb.data(), 0, nullptr);
}

}  // namespace screens
