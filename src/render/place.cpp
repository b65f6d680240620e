/*
 * Rasterises model triangles into small RGBA images on the CPU and gathers the start lamps into
 * one strip. A digit's vertices are first scaled and measured, since their bounds fix the image
 * size. Each triangle then marks the samples it covers on a grid four times as fine in each
 * direction, and the last pass averages every 4 x 4 block into one pixel. The coverage array
 * decides which colour samples may be read.
 */
#include "render/place.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace render::place {

namespace {

struct Vert {
    float x, y;
    std::array<float, 3> colour;
};

// Converting a negative, NaN or too large float to an integer is undefined, so those are caught
// first; the negated test sends NaN to 0 as well.
std::uint32_t saturate_u32(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// The first frame of the first animation wins over the base frame. The pointer refers into the
// model, so it must not outlive it.
const loader::model::Frame* shown_frame(const loader::model::Lod& m) {
    if (!m.animations.empty() && !m.animations.front().frames.empty()) return &m.animations.front().frames.front();
    if (m.frame) return &*m.frame;
    return nullptr;
}

}  // namespace

util::Result<hud_icons::IconImage> render_big_digit(const loader::model::Lod& model) {
    const loader::model::Frame* frame = shown_frame(model);
    if (frame == nullptr) return util::fail("a big digit has no frame");
    const auto tris = loader::model::triangles(model, frame->vertices);
    const float sx = static_cast<float>(model.scale[0]) / 4096.0f, sy = static_cast<float>(model.scale[1]) / 4096.0f;
    std::vector<std::array<Vert, 3>> verts;
    verts.reserve(tris.size());
    // With no triangles these extremes survive, max minus min falls to minus infinity, and the
    // image comes out as 2 x 2 transparent pixels.
    float min_x = std::numeric_limits<float>::max(), min_y = min_x;
    float max_x = -std::numeric_limits<float>::max(), max_y = max_x;
    for (const auto& t : tris) {
        std::array<Vert, 3> v{};
        for (int k = 0; k < 3; ++k) {
            v[k].x = static_cast<float>(t.vertices[k][0]) * sx;
            v[k].y = static_cast<float>(t.vertices[k][1]) * sy;
            const std::uint32_t c = t.colours[k];
            v[k].colour = {float(c & 0xFF), float((c >> 8) & 0xFF), float((c >> 16) & 0xFF)};
            // fmin/fmax skip a NaN coordinate.
            min_x = std::fmin(min_x, v[k].x);
            max_x = std::fmax(max_x, v[k].x);
            min_y = std::fmin(min_y, v[k].y);
            max_y = std::fmax(max_y, v[k].y);
        }
        verts.push_back(v);
    }
    // Rounded up, plus a border pixel on both sides: a digit 2.6 units wide gives ceil(10.4) + 2 =
    // 13 pixels, hence 52 sample columns.
    const std::uint32_t w = saturate_u32(std::ceil(4.0f * (max_x - min_x))) + 2;
    const std::uint32_t h = saturate_u32(std::ceil(4.0f * (max_y - min_y))) + 2;
    const std::size_t cols = std::size_t{w} * 4, rows = std::size_t{h} * 4;
    std::vector<std::uint8_t> covered(cols * rows, 0);
    // Read only where covered, so left uninitialised.
    std::unique_ptr<std::array<float, 3>[]> colour(new std::array<float, 3>[cols * rows]);
    for (const auto& tri : verts) {
        std::array<float, 3> X{}, Y{};
        for (int k = 0; k < 3; ++k) {
            // Sixteen samples a unit; the 4 added is the border pixel in samples. Y is flipped, so
            // the highest vertex lands on row 4.
            X[k] = 16.0f * (tri[k].x - min_x) + 4.0f;
            Y[k] = 16.0f * (max_y - tri[k].y) + 4.0f;
        }
        // Twice the signed area in samples. Zero means a triangle seen edge-on, whose weights
        // would divide by zero; both other signs are drawn, so no facing is culled.
        const float F = (X[1] - X[0]) * (Y[2] - Y[0]) - (Y[1] - Y[0]) * (X[2] - X[0]);
        if (F == 0.0f || std::isnan(F)) continue;
        const float lo_x = std::floor(std::min({X[0], X[1], X[2]})), hi_x = std::ceil(std::max({X[0], X[1], X[2]}));
        const float lo_y = std::floor(std::min({Y[0], Y[1], Y[2]})), hi_y = std::ceil(std::max({Y[0], Y[1], Y[2]}));
        const std::size_t c0 = lo_x > 0.0f ? std::min<std::size_t>(saturate_u32(lo_x), cols) : 0;
        const std::size_t c1 = std::min<std::size_t>(saturate_u32(hi_x), cols);
        const std::size_t r0 = lo_y > 0.0f ? std::min<std::size_t>(saturate_u32(lo_y), rows) : 0;
        const std::size_t r1 = std::min<std::size_t>(saturate_u32(hi_y), rows);
        // A weight e / F is at least 0 exactly when e has F's sign (or is zero), so the division
        // waits for the samples that are inside.
        const bool positive = F > 0.0f;
        const auto inside = [positive](float e) { return positive ? e >= 0.0f : e <= 0.0f; };
        // The edge functions (b - a) x (p - a), each split into its row term and its column term.
        const std::array<std::array<float, 4>, 3> edges = {{{X[2] - X[1], Y[2] - Y[1], X[1], Y[1]},
                                                            {X[0] - X[2], Y[0] - Y[2], X[2], Y[2]},
                                                            {X[1] - X[0], Y[1] - Y[0], X[0], Y[0]}}};
        for (std::size_t j = r0; j < r1; ++j) {
            const float py = float(j) + 0.5f;
            const float row0 = edges[0][0] * (py - edges[0][3]), row1 = edges[1][0] * (py - edges[1][3]),
                        row2 = edges[2][0] * (py - edges[2][3]);
            for (std::size_t k = c0; k < c1; ++k) {
                const float px = float(k) + 0.5f;
                const float e0 = row0 - edges[0][1] * (px - edges[0][2]);
                const float e1 = row1 - edges[1][1] * (px - edges[1][2]);
                const float e2 = row2 - edges[2][1] * (px - edges[2][2]);
                // Samples on a shared edge pass for both triangles, and a later triangle
                // overwrites an earlier one, so triangle order decides what shows.
                if (!(inside(e0) && inside(e1) && inside(e2))) continue;
                // e0 is measured against the edge from vertex 1 to vertex 2, which makes it the
                // weight of vertex 0, and so on round; the three sum to 1.
                const float w0 = e0 / F, w1 = e1 / F, w2 = e2 / F;
                const std::size_t at = j * cols + k;
                covered[at] = 1;
                for (int ch = 0; ch < 3; ++ch)
                    colour[at][ch] = w0 * tri[0].colour[ch] + w1 * tri[1].colour[ch] + w2 * tri[2].colour[ch];
            }
        }
    }
    hud_icons::IconImage out{std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0), w, h};
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            std::uint32_t n = 0;
            std::array<float, 3> sum{};
            for (std::size_t j = 0; j < 4; ++j)
                for (std::size_t k = 0; k < 4; ++k) {
                    const std::size_t at = (y * 4 + j) * cols + x * 4 + k;
                    if (!covered[at]) continue;
                    ++n;
                    for (int ch = 0; ch < 3; ++ch) sum[ch] += colour[at][ch];
                }
            if (n == 0) continue;
            std::uint8_t* px = &out.pixels[(y * w + x) * 4];
            // Dividing by the covered samples rather than by 16 keeps edge pixels at full colour;
            // only alpha carries the coverage.
            for (int ch = 0; ch < 3; ++ch)
                px[ch] = static_cast<std::uint8_t>(std::clamp(std::round(sum[ch] / float(n)), 0.0f, 255.0f));
            // 16 covered samples give 255, 8 give 2040 >> 4 = 127 and 1 gives 15.
            px[3] = static_cast<std::uint8_t>((255 * n) >> 4);
        }
    return out;
}

util::Result<std::vector<hud_icons::IconImage>> render_big_digits(std::span<const loader::model::Lod> models) {
    std::vector<hud_icons::IconImage> out;
    out.reserve(models.size());
    for (const auto& m : models) {
        auto img = render_big_digit(m);
        if (!img) return std::unexpected(img.error());
        out.push_back(std::move(*img));
    }
    return out;
}

const char* place_suffix(std::uint32_t p) {
    // The remainder by 100 catches the teens in every hundred: 112 is TH while 22 is ND. Past this
    // test t can only be 1, 2 or 3.
    const std::uint32_t h = p % 100, t = p % 10;
    if (h == 11 || h == 12 || h == 13 || t == 0 || t >= 4) return "TH";
    return t == 1 ? "ST" : (t == 2 ? "ND" : "RD");
}

hud_icons::IconImage start_light_strip(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram) {
    std::vector<std::optional<loader::icon::Icon>> chosen;
    for (const char* name : {"lightredoff", "lightredon", "lightgreenoff", "lightgreenon"}) {
        auto it = std::find_if(icons.begin(), icons.end(), [&](const auto& i) { return i.name == name; });
        // A lamp that is not found still takes its slot as an empty optional, so the others keep
        // their index.
        chosen.push_back(it == icons.end() ? std::nullopt : std::optional(*it));
    }
    return hud_icons::icon_strip(chosen, vram, LAMP_W, LAMP_H, false);
}

}  // namespace render::place
