// The clock trail and the heat shimmer as post passes of a camera, against values computed here.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "client/effects/clock.hpp"
#include "client/effects/flash.hpp"
#include "client/effects/heat.hpp"
#include "engine/ecs/system.hpp"
#include "engine/render/plugin.hpp"
#include "engine/text/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"
#include "gpu_fixture.hpp"

namespace {

using namespace gpu_test;
using client::clock::ClockTrail;

class ScreenEffects : public GpuTest {};

TEST_F(ScreenEffects, ClockFlashIsWhite) {
    const auto img = target(16, 16);
    auto cam = camera(img, LinearRgba{0.0f, 0.0f, 1.0f, 1.0f});
    cam.posts.push_back(*client::clock::trail_pass(ClockTrail{client::clock::FLASH, 0.0f, {}}));
    cameras.push_back(cam);
    read(img);
    EXPECT_TRUE(near(0, 0, {1, 1, 1}));
    EXPECT_TRUE(near(15, 9, {1, 1, 1}));
}

TEST_F(ScreenEffects, ClockTrailBlendsStoredValuesWithAnEmptyHistory) {
    const auto img = target(16, 16);
    auto cam = camera(img, LinearRgba{1.0f, 1.0f, 1.0f, 1.0f});
    cam.posts.push_back(*client::clock::trail_pass(ClockTrail{client::clock::TRAIL, 0.5f, {}}));
    cameras.push_back(cam);
    read(img);
    // White now, black before: half of the stored value, 0.5 in sRGB.
    for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{8u, 8u}, std::pair{15u, 15u}}) {
        const auto px = at(x, y);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], 128, 2) << x << "," << y;
    }
}

TEST_F(ScreenEffects, ClockInsetEnlargesTheLastPicture) {
    const auto img = target(32, 32);
    add(quad(-4, -4, 4, 4, 0), material(LinearRgba{1, 1, 1, 1}));
    auto cam = camera(img, LinearRgba{0, 0, 0, 1});
    cam.posts.push_back(*client::clock::trail_pass(ClockTrail{client::clock::START, 0.0f, {}}));
    cameras = {cam};
    read(img);
    EXPECT_TRUE(near(16, 16, {1, 1, 1}));
    EXPECT_TRUE(near(9, 16, {0, 0, 0}));
    // Next frame: nothing drawn, the last picture kept whole and taken from a quarter in.
    draws.clear();
    cam.posts = {*client::clock::trail_pass(ClockTrail{client::clock::TRAIL, 1.0f, {0.25f, 0.25f}})};
    cameras = {cam};
    read(img);
    EXPECT_TRUE(near(16, 16, {1, 1, 1}));
    EXPECT_TRUE(near(9, 16, {1, 1, 1}));
    EXPECT_TRUE(near(16, 22, {1, 1, 1}));
    EXPECT_TRUE(near(6, 16, {0, 0, 0}));
    EXPECT_TRUE(near(16, 26, {0, 0, 0}));
    // And the next: the picture the trail left is the one kept, not the one taken before it.
    cam.posts = {*client::clock::trail_pass(ClockTrail{client::clock::TRAIL, 1.0f, {}})};
    cameras = {cam};
    read(img);
    EXPECT_TRUE(near(9, 16, {1, 1, 1}));
    EXPECT_TRUE(near(16, 22, {1, 1, 1}));
    EXPECT_TRUE(near(6, 16, {0, 0, 0}));
}

// A trail frame at 30 frames a second over a last picture of hard edges (a checkerboard in red,
// ramps in green and blue), taken from a fraction of a texel in: every pixel against the blend
// computed here in doubles, with the last picture filtered as linear values and then blended with
// the white picture as stored values.
TEST_F(ScreenEffects, ClockTrailAgainstTheBlendOnTheCpu) {
    constexpr std::uint32_t N = 48;
    std::vector<std::uint8_t> board(N * N * 4);
    for (std::uint32_t y = 0; y < N; ++y) {
        for (std::uint32_t x = 0; x < N; ++x) {
            const std::size_t i = (y * N + x) * 4;
            board[i] = (x + y) % 2 == 0 ? 255 : 0;
            board[i + 1] = static_cast<std::uint8_t>(x * 5);
            board[i + 2] = static_cast<std::uint8_t>(255 - y * 5);
            board[i + 3] = 255;
        }
    }
    Material m;
    m.texture = images.add(*Image::rgba(N, N, board, Sampler::nearest()));
    m.cull = CullMode::None;
    add(quad(-float(N) / 2, -float(N) / 2, float(N) / 2, float(N) / 2, 0), materials.add(std::move(m)));
    const auto img = target(N, N);
    auto cam = camera(img, LinearRgba{0, 0, 0, 1});
    cam.posts = {*client::clock::trail_pass(ClockTrail{client::clock::START, 0.0f, {}})};
    cameras = {cam};
    read(img);
    const std::vector<std::uint8_t> last = pixels;

    // The next frame: nothing drawn over white, the last picture taken from a race frame's inset.
    draws.clear();
    const float keep = 0.5f;
    const glm::vec2 inset{0.0127f, 0.0231f};
    cam = camera(img, LinearRgba{1, 1, 1, 1});
    cam.posts = {*client::clock::trail_pass(ClockTrail{client::clock::TRAIL, keep, inset})};
    cameras = {cam};
    read(img);

    const auto to_linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const auto to_srgb = [](double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; };
    const auto texel = [&](std::int64_t x, std::int64_t y, int c) {
        x = std::clamp<std::int64_t>(x, 0, N - 1);
        y = std::clamp<std::int64_t>(y, 0, N - 1);
        return last[(static_cast<std::size_t>(y) * N + static_cast<std::size_t>(x)) * 4 + c] / 255.0;
    };
    std::size_t wrong = 0, edges = 0;
    for (std::uint32_t y = 0; y < N; ++y) {
        for (std::uint32_t x = 0; x < N; ++x) {
            const double sx = (inset.x + (x + 0.5) / N * (1.0 - 2.0 * inset.x)) * N - 0.5;
            const double sy = (inset.y + (y + 0.5) / N * (1.0 - 2.0 * inset.y)) * N - 0.5;
            const auto x0 = static_cast<std::int64_t>(std::floor(sx)), y0 = static_cast<std::int64_t>(std::floor(sy));
            const double fx = sx - std::floor(sx), fy = sy - std::floor(sy);
            const auto got = at(x, y);
            for (int c = 0; c < 3; ++c) {
                const auto filter = [&](auto decode) {
                    const auto row = [&](std::int64_t ty) {
                        return decode(texel(x0, ty, c)) * (1 - fx) + decode(texel(x0 + 1, ty, c)) * fx;
                    };
                    return row(y0) * (1 - fy) + row(y0 + 1) * fy;
                };
                const double before = to_srgb(filter(to_linear));
                const double want = (1.0 - keep) * 1.0 + keep * before;
                if (std::abs(got[c] - want * 255.0) > 1.5 && ++wrong <= 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << " is " << int(got[c]) << ", want "
                                  << want * 255.0;
                // Where filtering the stored values instead would show.
                const double stored = (1.0 - keep) + keep * filter([](double v) { return v; });
                if (std::abs(stored - want) * 255.0 > 8.0) ++edges;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(edges, std::size_t{N * N / 4});
}

// The race's cameras at pixel scale 1, all on the window (an image stands in for it) at the
// anti-aliasing the settings give them: the chase camera draws the scene, the overlay camera that
// shares its picture carries the trail and loads what the chase camera drew, and the window's
// overlay camera loads the result. The trail shows at MSAA 4 as it does without.
TEST_F(ScreenEffects, ClockTrailOnTheWindowOverlayCameraAtEveryMsaa) {
    for (const std::uint32_t msaa : {1u, 4u}) {
        SCOPED_TRACE(msaa);
        cameras.clear();
        draws.clear();
        const auto window = target(32, 24);
        // A red square on the chase camera's layer, in the middle of the picture.
        add(quad(-4, -4, 4, 4, 0), material(LinearRgba{1, 0, 0, 1}));
        const auto frame = [&](LinearRgba clear, std::uint32_t mode, float keep) {
            auto chase = camera(window, clear, 0, {}, msaa);
            chase.entity = Entity{1, 0};
            auto overlay = camera(window, std::nullopt, 1, RenderLayers::layer(1), msaa);
            overlay.entity = Entity{2, 0};
            overlay.posts = {*client::clock::trail_pass(ClockTrail{mode, keep, {}})};
            auto on_window = camera(window, std::nullopt, 3, RenderLayers::layer(3), msaa);
            on_window.entity = Entity{3, 0};
            cameras = {chase, overlay, on_window};
            read(window);
        };
        // The first frame takes the picture only: the scene as drawn.
        frame(LinearRgba{0, 0, 0, 1}, client::clock::START, 0.0f);
        EXPECT_TRUE(near(16, 12, {1, 0, 0}));
        EXPECT_TRUE(near(2, 2, {0, 0, 0}));
        // The next blends white now with the black before: 0.5 in stored values, round the square.
        frame(LinearRgba{1, 1, 1, 1}, client::clock::TRAIL, 0.5f);
        for (const auto& [x, y] : {std::pair{2u, 2u}, std::pair{29u, 20u}}) {
            const auto px = at(x, y);
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], 128, 3) << x << "," << y;
        }
        // A flash whites the whole picture out, the scene's square too.
        frame(LinearRgba{0, 0, 0, 1}, client::clock::FLASH, 0.0f);
        EXPECT_TRUE(near(16, 12, {1, 1, 1}));
        EXPECT_TRUE(near(2, 2, {1, 1, 1}));
    }
}

TEST_F(ScreenEffects, FlashNodeBetweenRaceFramesOverBlack) {
    World world;
    world.init_resource<Assets<Mesh>>();
    world.init_resource<Assets<Image>>();
    world.init_resource<Assets<Material>>();
    world.init_resource<Assets<UiMaterial>>();
    world.init_resource<engine::text::Fonts>();
    world.init_resource<engine::text::GlyphAtlas>();
    const auto img = world.resource<Assets<Image>>().add(Image::target(8, 8));
    Camera cam;
    cam.target = ImageTarget{img};
    cam.clear = ClearColorConfig::custom(LinearRgba::black());
    cam.projection = Orthographic{};
    world.spawn(cam, DefaultUiCamera{});
    // Half-way from 4095 to 3959: alpha (255 + 247) / 2 / 255 = 0.984.
    world.insert_resource(client::flash::Flash{4095, 3959});
    FixedTime fixed;
    fixed.overstep = fixed.step / 2;
    world.insert_resource(fixed);
    const auto id = world.register_system(engine::SystemConfigs(&client::flash::show_flash));
    world.run_system(id);  // spawns the node
    world.run_system(id);  // sets its opacity
    engine::ui::layout_ui(world, 0);
    renderer_->draw(engine::render::extract(world));
    pixels = renderer_->read_image(img.id());
    width = 8;
    ASSERT_EQ(pixels.size(), 8u * 8u * 4u);
    const float alpha = (255.0f + 247.0f) / 2.0f / 255.0f;
    EXPECT_TRUE(near(0, 0, {alpha, alpha, alpha}));
    EXPECT_TRUE(near(7, 5, {alpha, alpha, alpha}));
}

// A pass's code is told apart from other code that comes to stand where freed code stood: both
// read a 5,008-byte block, in which no lens leaves the picture and mode 3 whites it out.
TEST_F(ScreenEffects, CodeInTheRoomOfFreedCodeGetsItsOwnPipeline) {
    const auto img = target(8, 8);
    client::heat::HeatWarp one;
    one.count = 1;
    const engine::PostPass heat = *client::heat::warp_pass(one);
    const engine::PostPass clock = *client::clock::trail_pass(ClockTrail{client::clock::FLASH, 0.0f, {}});
    const auto with_code = [](const engine::PostPass& pass, bool flash) {
        engine::PostPass p = pass;
        p.fragment = std::make_shared<const std::vector<std::uint32_t>>(*pass.fragment);
        p.uniform.assign(client::heat::UNIFORM_BYTES, std::byte{0});
        if (flash) p.uniform[0] = std::byte{client::clock::FLASH};
        return p;
    };
    cameras = {camera(img, LinearRgba{0, 0, 1, 1})};
    cameras[0].posts = {with_code(heat, false)};
    read(img);
    EXPECT_TRUE(near(4, 4, {0, 0, 1}));
    cameras.clear();  // the heat code's only owner now is the renderer, if anyone

    cameras = {camera(img, LinearRgba{0, 0, 1, 1})};
    cameras[0].posts = {with_code(clock, true)};
    read(img);
    EXPECT_TRUE(near(4, 4, {1, 1, 1}));
}

// --- the heat shimmer ---

constexpr std::uint32_t SIZE = 64;
constexpr float LENS_DEPTH = 0.6f;
// The nearer quad's pixels (depth 0.7, red), and the transparent one's.
constexpr std::uint32_t NEAR_X0 = 36, NEAR_X1 = 44, NEAR_Y0 = 20, NEAR_Y1 = 28;
constexpr std::uint32_t GLASS_X0 = 16, GLASS_X1 = 24, GLASS_Y0 = 36, GLASS_Y1 = 44;

client::heat::Lens test_lens(glm::vec2 c = {0.5f, 0.5f}, float scale = 1.0f) {
    client::heat::Lens lens{};
    const float radii[3] = {0.35f, 0.22f, 0.1f};
    const float d = 0.70703125f;
    for (int k = 0; k < 3; ++k) {
        const float r = radii[k] * scale;
        const glm::vec2 o[8] = {{0, -r}, {d * r, -d * r}, {r, 0}, {d * r, d * r}, {0, r}, {-d * r, d * r}, {-r, 0}, {-d * r, -d * r}};
        for (int i = 0; i < 8; ++i) lens[2 + 8 * k + i] = glm::vec4(c + o[i], 0, 0);
    }
    lens[1] = glm::vec4(c, 2.0f, LENS_DEPTH);
    glm::vec4 box(1e30f, 1e30f, -1e30f, -1e30f);
    for (int i = 1; i < 26; ++i) {
        box = {std::min(box.x, lens[i].x), std::min(box.y, lens[i].y), std::max(box.z, lens[i].x), std::max(box.w, lens[i].y)};
    }
    lens[0] = box;
    return lens;
}

// The shader's warp, on the CPU.
glm::vec2 warp_tri(glm::vec2 p, glm::vec2 da, glm::vec2 db, glm::vec2 dc, glm::vec2 sa, glm::vec2 sb, glm::vec2 sc,
                   glm::vec2 otherwise) {
    const glm::vec2 e = db - da, g = dc - da, h = p - da;
    const float det = e.x * g.y - g.x * e.y;
    if (std::abs(det) < 1e-12f) return otherwise;
    const float v = (h.x * g.y - g.x * h.y) / det;
    const float w = (e.x * h.y - h.x * e.y) / det;
    const float u = 1.0f - v - w;
    if (u >= 0 && v >= 0 && w >= 0) return sa * u + sb * v + sc * w;
    return otherwise;
}

glm::vec2 warp_lens(glm::vec2 p, const client::heat::Lens& l) {
    const glm::vec4 box = l[0];
    if (p.x < box.x || p.y < box.y || p.x > box.z || p.y > box.w) return p;
    static constexpr int sectors[8][7] = {{1, 0, 2, 2, 1, 1, 0}, {1, 2, 2, 2, 1, 1, 0}, {2, 3, 2, 2, 1, 1, 0},
                                          {3, 4, 2, 2, 1, 1, 0}, {5, 4, 1, 2, 2, 1, 1}, {6, 5, 1, 1, 2, 2, 1},
                                          {7, 6, 1, 1, 2, 2, 1}, {7, 0, 1, 2, 2, 1, 1}};
    const auto ring = [&](int r, int i) { return glm::vec2(l[2 + 8 * r + i]); };
    const glm::vec2 c(l[1]);
    glm::vec2 q = p;
    for (const auto& s : sectors) {
        const glm::vec2 da = ring(s[2], s[0]), db = ring(s[3], s[1]), fa = ring(s[4], s[0]), fb = ring(s[5], s[1]);
        const glm::vec2 oa = ring(0, s[0]), ob = ring(0, s[1]);
        q = warp_tri(p, c, da, db, c, fa, fb, q);
        if (s[6]) {
            q = warp_tri(p, oa, ob, da, oa, ob, fa, q);
            q = warp_tri(p, ob, da, db, ob, fa, fb, q);
        } else {
            q = warp_tri(p, da, db, oa, fa, fb, oa, q);
            q = warp_tri(p, db, oa, ob, fb, oa, ob, q);
        }
    }
    return q;
}

bool in_near_quad(std::uint32_t x, std::uint32_t y) { return x >= NEAR_X0 && x < NEAR_X1 && y >= NEAR_Y0 && y < NEAR_Y1; }
std::uint32_t texel(float t) { return static_cast<std::uint32_t>(std::clamp(std::floor(t * SIZE), 0.0f, float(SIZE - 1))); }
bool in_front(glm::vec2 q) { return (in_near_quad(texel(q.x), texel(q.y)) ? 0.7f : 0.5f) > LENS_DEPTH; }

// Where the pass takes the pixel from, and whether that is too near a texel edge to tell.
std::pair<glm::uvec2, bool> source_of(std::uint32_t x, std::uint32_t y, const client::heat::Lens& lens) {
    glm::vec2 uv((x + 0.5f) / SIZE, (y + 0.5f) / SIZE);
    const glm::vec2 warped = warp_lens(uv, lens);
    if (!(warped == uv) && !in_front(uv)) {
        const glm::vec2 source = uv + (warped - uv) * lens[1].z;
        if (!in_front(source)) uv = source;
    }
    const glm::vec2 t = uv * float(SIZE);
    const auto edge = [](float v) { return std::abs(v - std::round(v)) < 0.02f; };
    return {{texel(uv.x), texel(uv.y)}, edge(t.x) || edge(t.y)};
}

// The picture before the pass: a texel ramp (red x, green y), the nearer quad red.
std::array<std::uint8_t, 3> picture(std::uint32_t x, std::uint32_t y) {
    if (in_near_quad(x, y)) return {255, 0, 0};
    return {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 4), 64};
}


class HeatShimmer : public GpuTest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    static constexpr std::uint32_t BIG = 128;
    // A BIG x BIG picture of a texel ramp (red 2x, green 2y) that fills an orthographic view of it.
    void add_ramp() {
        std::vector<std::uint8_t> ramp(BIG * BIG * 4);
        for (std::uint32_t y = 0; y < BIG; ++y) {
            for (std::uint32_t x = 0; x < BIG; ++x) {
                const std::size_t i = (y * BIG + x) * 4;
                ramp[i] = static_cast<std::uint8_t>(x * 2);
                ramp[i + 1] = static_cast<std::uint8_t>(y * 2);
                ramp[i + 2] = 64;
                ramp[i + 3] = 255;
            }
        }
        Material m;
        m.texture = images.add(*Image::rgba(BIG, BIG, ramp, Sampler::nearest()));
        m.cull = CullMode::None;
        add(quad(-float(BIG) / 2, -float(BIG) / 2, float(BIG) / 2, float(BIG) / 2, 0), materials.add(std::move(m)));
    }
};

TEST_P(HeatShimmer, OneLensOverARampAgainstTheWarpOnTheCpu) {
    std::vector<std::uint8_t> ramp(SIZE * SIZE * 4);
    for (std::uint32_t y = 0; y < SIZE; ++y) {
        for (std::uint32_t x = 0; x < SIZE; ++x) {
            const std::size_t i = (y * SIZE + x) * 4;
            ramp[i] = static_cast<std::uint8_t>(x * 4);
            ramp[i + 1] = static_cast<std::uint8_t>(y * 4);
            ramp[i + 2] = 64;
            ramp[i + 3] = 255;
        }
    }
    Material m;
    m.texture = images.add(*Image::rgba(SIZE, SIZE, ramp, Sampler::nearest()));
    m.cull = CullMode::None;
    const float h = SIZE / 2.0f;
    add(quad(-h, -h, h, h, 0), materials.add(std::move(m)));
    // Pixel rectangles in world units: x = px - 32, y = 32 - py; z 400 is depth 0.7.
    add(quad(float(NEAR_X0) - h, h - float(NEAR_Y1), float(NEAR_X1) - h, h - float(NEAR_Y0), 400),
        material(LinearRgba{1, 0, 0, 1}));
    add(quad(float(GLASS_X0) - h, h - float(GLASS_Y1), float(GLASS_X1) - h, h - float(GLASS_Y0), 500),
        material(LinearRgba{0, 1, 0, 0.5f}, BlendMode::Blend));

    const client::heat::Lens lens = test_lens();
    std::vector<client::heat::KeyedLens> found{{1.0f, lens}};
    client::heat::HeatWarp warp;
    client::heat::fill_warp(found, warp);
    const auto img = target(SIZE, SIZE);
    auto cam = camera(img, LinearRgba{0, 0, 0, 1}, 0, {}, GetParam());
    cam.posts.push_back(*client::heat::warp_pass(warp));
    cameras.push_back(cam);
    read(img);

    std::size_t checked = 0, moved = 0, wrong = 0;
    for (std::uint32_t y = 0; y < SIZE; ++y) {
        for (std::uint32_t x = 0; x < SIZE; ++x) {
            const bool glass = x >= GLASS_X0 && x < GLASS_X1 && y >= GLASS_Y0 && y < GLASS_Y1;
            const auto [src, unsure] = source_of(x, y, lens);
            if (unsure) continue;
            ++checked;
            if (src != glm::uvec2(x, y)) ++moved;
            const auto want = picture(src.x, src.y);
            Rgb rgb{LinearRgba::srgb_to_linear(want[0] / 255.0f), LinearRgba::srgb_to_linear(want[1] / 255.0f),
                    LinearRgba::srgb_to_linear(want[2] / 255.0f)};
            // The transparent quad goes on over the warped picture.
            if (glass) rgb = {rgb.r * 0.5f, rgb.g * 0.5f + 0.5f, rgb.b * 0.5f};
            if (!near(x, y, rgb)) {
                if (++wrong <= 5) ADD_FAILURE() << near(x, y, rgb).message() << " from texel " << src.x << "," << src.y;
            }
        }
    }
    EXPECT_EQ(wrong, 0u) << "of " << checked;
    EXPECT_GT(moved, 500u);
    // The nearer quad is not warped.
    for (std::uint32_t y = NEAR_Y0; y < NEAR_Y1; ++y)
        for (std::uint32_t x = NEAR_X0; x < NEAR_X1; ++x) EXPECT_TRUE(near(x, y, {1, 0, 0}));
}

// A small lens in a corner of a bigger picture: the pass runs over the tiles round its box only,
// and the rest of the picture (every sample of it) stays as it was.
TEST_P(HeatShimmer, ASmallLensChangesOnlyWhatItWarps) {
    constexpr std::uint32_t N = BIG;
    add_ramp();

    const client::heat::Lens lens = test_lens({0.2f, 0.25f}, 1.0f / 3.0f);
    client::heat::HeatWarp warp;
    client::heat::fill_warp({{1.0f, lens}}, warp);
    const auto img = target(N, N);
    auto cam = camera(img, LinearRgba{0, 0, 0, 1}, 0, {}, GetParam());
    cam.posts.push_back(*client::heat::warp_pass(warp));
    cameras.push_back(cam);
    read(img);

    std::size_t moved = 0, wrong = 0;
    const auto texel_of = [](float t) { return static_cast<std::uint32_t>(std::clamp(std::floor(t * N), 0.0f, float(N - 1))); };
    for (std::uint32_t y = 0; y < N; ++y) {
        for (std::uint32_t x = 0; x < N; ++x) {
            glm::vec2 uv((x + 0.5f) / N, (y + 0.5f) / N);
            const glm::vec2 warped = warp_lens(uv, lens);
            if (!(warped == uv)) uv += (warped - uv) * lens[1].z;
            const glm::vec2 t = uv * float(N);
            if (std::abs(t.x - std::round(t.x)) < 0.02f || std::abs(t.y - std::round(t.y)) < 0.02f) continue;
            const glm::uvec2 src(texel_of(uv.x), texel_of(uv.y));
            if (src != glm::uvec2(x, y)) ++moved;
            const Rgb want{LinearRgba::srgb_to_linear(float(src.x * 2) / 255.0f),
                           LinearRgba::srgb_to_linear(float(src.y * 2) / 255.0f), LinearRgba::srgb_to_linear(64 / 255.0f)};
            if (!near(x, y, want) && ++wrong <= 5) ADD_FAILURE() << near(x, y, want).message();
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(moved, 100u);
}

// Two lenses over each other, one of them half off the right edge and taking its picture from
// further than its box: the nearer is looked through first and the farther warps what it shows,
// points off the picture read its edge, and the pass reads only round the lenses.
TEST_P(HeatShimmer, OverlappingLensesAndALensAtTheEdgeAgainstTheWarpOnTheCpu) {
    constexpr std::uint32_t N = BIG;
    client::heat::Lens edge = test_lens({0.94f, 0.55f}, 0.6f);  // the farther
    edge[1].z = 2.9f;
    client::heat::Lens over = test_lens({0.7f, 0.42f}, 0.7f);
    client::heat::HeatWarp warp;
    client::heat::fill_warp({{1.0f, over}, {2.0f, edge}}, warp);
    ASSERT_EQ(warp.count, 2u);
    const auto img = target(N, N);
    // A first frame leaves a red picture in what the renderer copies for its passes, so that a
    // point the pass reads outside what it copies shows.
    engine::PostPass everywhere = *client::heat::warp_pass(warp);
    everywhere.reads.clear();
    cameras = {camera(img, LinearRgba{1, 0, 0, 1}, 0, {}, GetParam())};
    cameras[0].posts = {everywhere};
    read(img);

    add_ramp();

    auto cam = camera(img, LinearRgba{0, 0, 0, 1}, 0, {}, GetParam());
    cam.posts.push_back(*client::heat::warp_pass(warp));
    cameras = {cam};
    read(img);

    std::size_t moved = 0, both = 0, off = 0, wrong = 0;
    const auto texel_of = [](float t) { return static_cast<std::uint32_t>(std::clamp(std::floor(t * N), 0.0f, float(N - 1))); };
    for (std::uint32_t y = 0; y < N; ++y) {
        for (std::uint32_t x = 0; x < N; ++x) {
            glm::vec2 uv((x + 0.5f) / N, (y + 0.5f) / N);
            int warps = 0;
            for (const client::heat::Lens* lens : std::array{&over, &edge}) {
                const glm::vec2 warped = warp_lens(uv, *lens);
                if (warped == uv) continue;
                uv += (warped - uv) * (*lens)[1].z;
                ++warps;
            }
            const glm::vec2 t = uv * float(N);
            if (std::abs(t.x - std::round(t.x)) < 0.02f || std::abs(t.y - std::round(t.y)) < 0.02f) continue;
            const glm::uvec2 src(texel_of(uv.x), texel_of(uv.y));
            if (src != glm::uvec2(x, y)) ++moved;
            if (warps == 2) ++both;
            if (uv.x > 1.0f) ++off;
            const Rgb want{LinearRgba::srgb_to_linear(float(src.x * 2) / 255.0f),
                           LinearRgba::srgb_to_linear(float(src.y * 2) / 255.0f), LinearRgba::srgb_to_linear(64 / 255.0f)};
            if (!near(x, y, want) && ++wrong <= 5) ADD_FAILURE() << near(x, y, want).message() << " from texel " << src.x << "," << src.y;
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(moved, 500u);
    EXPECT_GT(both, 50u);
    EXPECT_GT(off, 20u);
}

// Lenses the pass warps by sectors (fans) and lenses it warps by every triangle (an inner ring on
// the centre alone, inner rings outside the outer one so that triangles lie over each other, an
// inner point off its ray, an outer ring folded back), each against the warp on the CPU.
TEST_P(HeatShimmer, FansAndOtherLensesAgainstTheWarpOnTheCpu) {
    constexpr std::uint32_t N = BIG;
    const auto scaled = [](std::array<float, 3> radii) {
        client::heat::Lens lens = test_lens({0.45f, 0.55f}, 1.0f);
        const glm::vec2 c(lens[1]);
        for (std::size_t k = 0; k < 3; ++k)
            for (std::size_t i = 0; i < 8; ++i) {
                const glm::vec2 o = glm::vec2(lens[2 + 8 * k + i]) - c;
                lens[2 + 8 * k + i] = glm::vec4(radii[k] > 0.0f ? c + o / glm::length(o) * radii[k] : c, 0, 0);
            }
        return lens;
    };
    const auto boxed = [](client::heat::Lens lens) {
        glm::vec4 box(1e30f, 1e30f, -1e30f, -1e30f);
        for (int i = 1; i < 26; ++i)
            box = {std::min(box.x, lens[i].x), std::min(box.y, lens[i].y), std::max(box.z, lens[i].x), std::max(box.w, lens[i].y)};
        lens[0] = box;
        return lens;
    };
    client::heat::Lens off_ray = scaled({0.3f, 0.2f, 0.1f});
    off_ray[2 + 8 + 3] += glm::vec4(0.03f, -0.02f, 0, 0);
    client::heat::Lens folded = scaled({0.3f, 0.2f, 0.1f});
    std::swap(folded[2 + 1], folded[2 + 2]);
    // An innermost ring far smaller than the outer one, turned from its rays: the pixel just off
    // the centre lies in the next sector's triangle of it, which the one-sector path never tries.
    client::heat::Lens turned_core{};
    {
        const glm::vec2 p(57.5f / N, 70.5f / N);
        const float at = glm::radians(20.0f);
        const glm::vec2 c = p - 2e-6f * glm::vec2(std::cos(at), std::sin(at));
        const float radii[3] = {0.3f, 0.2f, 4e-6f};
        const float turns[3] = {0.0f, 0.0f, glm::radians(-35.0f)};
        for (std::size_t k = 0; k < 3; ++k)
            for (std::size_t i = 0; i < 8; ++i) {
                const float a = glm::radians(-90.0f + 45.0f * static_cast<float>(i)) + turns[k];
                turned_core[2 + 8 * k + i] = glm::vec4(c + radii[k] * glm::vec2(std::cos(a), std::sin(a)), 0, 0);
            }
        turned_core[1] = glm::vec4(c, 2.0f, LENS_DEPTH);
    }
    const struct {
        const char* name;
        client::heat::Lens lens;
        std::uint32_t variant;
        bool moves;
    } cases[] = {
        {"a fan", boxed(scaled({0.3f, 0.2f, 0.1f})), 1, true},
        {"a fan whose innermost ring is wider than the middle one", boxed(scaled({0.3f, 0.1f, 0.25f})), 1, true},
        {"a fan whose inner rings are its centre", boxed(scaled({0.3f, 0.0f, 0.0f})), 1, false},
        {"a lens whose innermost ring is its centre", boxed(scaled({0.3f, 0.15f, 0.0f})), 0, true},
        {"a lens whose inner rings stand outside its outer one", boxed(scaled({0.12f, 0.3f, 0.2f})), 0, true},
        {"an inner point off its ray", boxed(off_ray), 0, true},
        {"an outer ring folded back", boxed(folded), 0, true},
        {"an innermost ring turned off its rays", boxed(turned_core), 0, false},
    };
    add_ramp();
    const auto img = target(N, N);
    const auto texel_of = [](float t) { return static_cast<std::uint32_t>(std::clamp(std::floor(t * N), 0.0f, float(N - 1))); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client::heat::HeatWarp warp;
        client::heat::fill_warp({{1.0f, c.lens}}, warp);
        const engine::PostPass pass = *client::heat::warp_pass(warp);
        EXPECT_EQ(pass.variant, c.variant);
        auto cam = camera(img, LinearRgba{0, 0, 0, 1}, 0, {}, GetParam());
        cam.posts = {pass};
        cameras = {cam};
        read(img);
        std::size_t moved = 0, wrong = 0;
        for (std::uint32_t y = 0; y < N; ++y) {
            for (std::uint32_t x = 0; x < N; ++x) {
                glm::vec2 uv((x + 0.5f) / N, (y + 0.5f) / N);
                const glm::vec2 warped = warp_lens(uv, c.lens);
                if (!(warped == uv)) uv += (warped - uv) * c.lens[1].z;
                const glm::vec2 t = uv * float(N);
                if (std::abs(t.x - std::round(t.x)) < 0.02f || std::abs(t.y - std::round(t.y)) < 0.02f) continue;
                const glm::uvec2 src(texel_of(uv.x), texel_of(uv.y));
                if (src != glm::uvec2(x, y)) ++moved;
                const Rgb want{LinearRgba::srgb_to_linear(float(src.x * 2) / 255.0f),
                               LinearRgba::srgb_to_linear(float(src.y * 2) / 255.0f), LinearRgba::srgb_to_linear(64 / 255.0f)};
                if (!near(x, y, want) && ++wrong <= 5) ADD_FAILURE() << near(x, y, want).message() << " from texel " << src.x << "," << src.y;
            }
        }
        EXPECT_EQ(wrong, 0u);
        if (c.moves) {
            EXPECT_GT(moved, 500u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, HeatShimmer, ::testing::Values(1u, 4u));

}  // namespace
