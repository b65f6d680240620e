/*
 * Turns regions in texture coordinates into pixel rectangles that cover them without overlapping.
 * Regions are marked on a grid of POST_TILE squares, then runs of marked tiles are merged along
 * each row and down equal rows. The variant for reads first settles what an empty, non-finite or
 * outlying region means, then uses the same grid.
 */
#include "engine/render/post.hpp"

#include <algorithm>
#include <cmath>

namespace engine {

std::vector<PixelRect> post_rects(const std::vector<PostRegion>& regions, std::uint32_t width, std::uint32_t height) {
    std::vector<PixelRect> out;
    if (width == 0 || height == 0 || regions.empty()) return out;
    // Rounded up so that a partial tile at the right or bottom edge gets its own column or row.
    const std::uint32_t cols = (width + POST_TILE - 1) / POST_TILE;
    const std::uint32_t rows = (height + POST_TILE - 1) / POST_TILE;
    std::vector<std::uint8_t> marked(static_cast<std::size_t>(cols) * rows, 0);
    // Pixels in [lo, hi] of a size-long axis whose centres may fall in [a, b] (texture
    // coordinates), with a pixel to spare for rounding; none when the span misses the axis.
    const auto span = [](float a, float b, std::uint32_t size, std::uint32_t& lo, std::uint32_t& hi) {
        if (!std::isfinite(a) || !std::isfinite(b) || !(a <= b)) return false;
        const double s = static_cast<double>(size);
        // For example, 0.25 to 0.5 on an axis of 100 gives 25 - 1 = 24 and 50 + 1 = 51, so pixels
        // 24 to 51.
        const double first = std::floor(static_cast<double>(a) * s) - 1.0;
        const double last = std::ceil(static_cast<double>(b) * s) + 1.0;
        // Tested before the casts, as a negative double has no defined value as an unsigned
        // integer.
        if (last < 0.0 || first > s - 1.0) return false;
        lo = static_cast<std::uint32_t>(std::max(first, 0.0));
        hi = static_cast<std::uint32_t>(std::min(last, s - 1.0));
        return true;
    };
    bool any = false;
    for (const PostRegion& r : regions) {
        std::uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        if (!span(r.min_x, r.max_x, width, x0, x1) || !span(r.min_y, r.max_y, height, y0, y1)) continue;
        for (std::uint32_t ty = y0 / POST_TILE; ty <= y1 / POST_TILE; ++ty)
            for (std::uint32_t tx = x0 / POST_TILE; tx <= x1 / POST_TILE; ++tx) marked[ty * cols + tx] = 1;
        any = true;
    }
    if (!any) return out;
    // Spans of marked tiles per row; a row whose spans equal the row above's grows those rectangles.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> above, spans;
    // Index in out of the first rectangle of the latest row that started new ones; from there to
    // the end are those that an equal row below extends.
    std::size_t above_from = 0;
    for (std::uint32_t ty = 0; ty < rows; ++ty) {
        spans.clear();
        for (std::uint32_t tx = 0; tx < cols;) {
            if (marked[ty * cols + tx] == 0) {
                ++tx;
                continue;
            }
            const std::uint32_t start = tx;
            while (tx < cols && marked[ty * cols + tx] != 0) ++tx;
            spans.emplace_back(start, tx);
        }
        const std::uint32_t y = ty * POST_TILE;
        const std::uint32_t h = std::min(POST_TILE, height - y);
        // An empty row never matches. It falls through and empties `above`, so equal spans on both
        // sides of a gap stay separate rectangles.
        if (!spans.empty() && spans == above) {
            for (std::size_t i = above_from; i < out.size(); ++i) out[i].height += h;
            continue;
        }
        above_from = out.size();
        for (const auto& [a, b] : spans) {
            const std::uint32_t x = a * POST_TILE;
            // The right edge is cut to the width, as the last tile may reach past it.
            out.push_back({x, y, std::min(b * POST_TILE, width) - x, h});
        }
        above = spans;
    }
    return out;
}

std::vector<PixelRect> post_read_rects(const std::vector<PostRegion>& reads, std::uint32_t width, std::uint32_t height) {
    const std::vector<PixelRect> whole{{0, 0, width, height}};
    if (width == 0 || height == 0) return {};
    // No regions here means the whole image is read, while post_rects takes an empty list as
    // nothing.
    if (reads.empty()) return whole;
    std::vector<PostRegion> inside;
    inside.reserve(reads.size());
    for (PostRegion r : reads) {
        // One unbounded region makes the answer the whole image; post_rects would skip it and
        // leave out pixels that may be read.
        if (!std::isfinite(r.min_x) || !std::isfinite(r.min_y) || !std::isfinite(r.max_x) || !std::isfinite(r.max_y))
            return whole;
        if (!(r.min_x <= r.max_x) || !(r.min_y <= r.max_y)) continue;  // empty: reads nothing
        // A region wholly outside collapses onto the nearest edge and so still covers the edge
        // pixels: on a width of 100, 1.2 to 1.5 becomes 1 to 1 and yields pixel 99.
        r.min_x = std::clamp(r.min_x, 0.0f, 1.0f);
        r.max_x = std::clamp(r.max_x, 0.0f, 1.0f);
        r.min_y = std::clamp(r.min_y, 0.0f, 1.0f);
        r.max_y = std::clamp(r.max_y, 0.0f, 1.0f);
        inside.push_back(r);
    }
    // If all the regions were inverted, `inside` is empty and so is the result, not the whole
    // image.
    return post_rects(inside, width, height);
}

}  // namespace engine
