// The pixel rectangles a post pass with regions runs over.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/render/post.hpp"

namespace {

using engine::PixelRect;
using engine::post_rects;
using engine::PostRegion;

// Every pixel of a width x height picture, counted once per rectangle that holds it.
std::vector<int> coverage(const std::vector<PixelRect>& rects, std::uint32_t width, std::uint32_t height) {
    std::vector<int> hits(std::size_t{width} * height, 0);
    for (const PixelRect& r : rects) {
        EXPECT_LE(r.x + r.width, width);
        EXPECT_LE(r.y + r.height, height);
        for (std::uint32_t y = r.y; y < r.y + r.height; ++y)
            for (std::uint32_t x = r.x; x < r.x + r.width; ++x) ++hits[std::size_t{y} * width + x];
    }
    return hits;
}

TEST(PostRects, CoverEveryPixelOfTheRegionsOnceAndStayOnTheTiles) {
    constexpr std::uint32_t W = 200, H = 100;
    // Two overlapping boxes, one reaching off the picture, and one far away on its own.
    const std::vector<PostRegion> regions{{0.10f, 0.10f, 0.30f, 0.40f}, {0.20f, 0.30f, 0.45f, 0.60f},
                                          {0.90f, 0.80f, 1.50f, 1.20f}, {-0.2f, 0.95f, 0.01f, 1.0f}};
    const auto rects = post_rects(regions, W, H);
    const auto hits = coverage(rects, W, H);
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            const float u = (float(x) + 0.5f) / W, v = (float(y) + 0.5f) / H;
            bool inside = false;
            for (const PostRegion& r : regions) inside = inside || (u >= r.min_x && u <= r.max_x && v >= r.min_y && v <= r.max_y);
            ASSERT_LE(hits[y * W + x], 1) << x << "," << y;  // disjoint
            if (inside) {
                ASSERT_EQ(hits[y * W + x], 1) << x << "," << y;
            }
        }
    }
    // Far from every region nothing runs: the middle of the right half's top.
    EXPECT_EQ(hits[5 * W + 150], 0);
    for (const PixelRect& r : rects) {
        EXPECT_EQ(r.x % engine::POST_TILE, 0u);
        EXPECT_EQ(r.y % engine::POST_TILE, 0u);
    }
}

TEST(PostRects, NothingForRegionsOffThePictureEmptyOrNotFinite) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    for (const PostRegion& r : {PostRegion{1.2f, 0.1f, 1.5f, 0.2f}, PostRegion{0.1f, -0.9f, 0.2f, -0.2f},
                                PostRegion{0.5f, 0.5f, 0.4f, 0.6f}, PostRegion{nan, 0.1f, 0.2f, 0.2f},
                                PostRegion{-inf, 0.1f, inf, 0.2f}}) {
        EXPECT_TRUE(post_rects({r}, 64, 64).empty()) << r.min_x << " " << r.min_y << " " << r.max_x << " " << r.max_y;
    }
    EXPECT_TRUE(post_rects({{0, 0, 1, 1}}, 0, 64).empty());
    // The whole picture: one rectangle, whatever the tiles leave over at the edges.
    EXPECT_EQ(post_rects({{0, 0, 1, 1}}, 70, 40), (std::vector<PixelRect>{{0, 0, 70, 40}}));
}

// What a pass reads is copied for it: a box off the picture reads the edge nearest to it, since the
// picture is sampled clamped; without boxes, or with one not finite, everything is copied.
TEST(PostRects, ReadsAreTakenIntoThePictureAndOtherwiseEverything) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<PixelRect> whole{{0, 0, 100, 64}};
    EXPECT_EQ(engine::post_read_rects({}, 100, 64), whole);
    EXPECT_EQ(engine::post_read_rects({{0.1f, 0.1f, nan, 0.2f}, {0.1f, 0.1f, 0.2f, 0.2f}}, 100, 64), whole);
    EXPECT_TRUE(engine::post_read_rects({{0, 0, 1, 1}}, 0, 64).empty());
    // Right of the picture: the last column's tiles, in the rows the box spans.
    const auto right = engine::post_read_rects({{1.2f, 0.6f, 1.5f, 0.9f}}, 100, 64);
    ASSERT_EQ(right.size(), 1u);
    EXPECT_EQ(right[0].x + right[0].width, 100u);
    EXPECT_LT(right[0].x, 100u);
    EXPECT_EQ(right[0].y, 32u);
    // Reaching past two corners: the whole picture; an empty box reads nothing.
    EXPECT_EQ(engine::post_read_rects({{-0.5f, -0.5f, 1.5f, 1.5f}}, 100, 64), whole);
    EXPECT_TRUE(engine::post_read_rects({{0.5f, 0.5f, 0.4f, 0.6f}}, 100, 64).empty());
}

}  // namespace
