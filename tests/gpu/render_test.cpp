#include "gpu_fixture.hpp"

namespace gpu_test {
namespace {

// 64 x 64 target; pixel (32, 32) lies in a quad from -8 to 8.
constexpr std::uint32_t size = 64;

struct BlendCase {
    const char* name;
    Rgb background;
    BlendMode mode;
    LinearRgba base;
    glm::vec4 vertex;
    Rgb want;
};

TEST_F(GpuTest, BlendModesOverAKnownBackground) {
    const BlendCase cases[] = {
        {"opaque ignores alpha", {1, 1, 1}, BlendMode::Opaque, {0.25f, 0.5f, 1.0f, 0.3f}, glm::vec4(1), {0.25f, 0.5f, 1.0f}},
        {"blend at half", {1, 1, 1}, BlendMode::Blend, {1.0f, 0.0f, 0.0f, 0.5f}, glm::vec4(1), {1.0f, 0.5f, 0.5f}},
        {"add", {0.25f, 0.25f, 0.25f}, BlendMode::Add, {0.5f, 0.0f, 0.25f, 1.0f}, glm::vec4(1), {0.75f, 0.25f, 0.5f}},
        {"add scaled by alpha", {0.25f, 0.25f, 0.25f}, BlendMode::Add, {0.5f, 0.5f, 0.5f, 0.5f}, glm::vec4(1), {0.5f, 0.5f, 0.5f}},
        {"subtract", {1, 1, 1}, BlendMode::Subtract, {0.25f, 0.5f, 1.0f, 1.0f}, glm::vec4(1), {0.75f, 0.5f, 0.0f}},
        {"subtract at half", {1, 1, 1}, BlendMode::Subtract, {0.25f, 0.5f, 1.0f, 0.5f}, glm::vec4(1), {0.875f, 0.75f, 0.5f}},
        {"subtract an over-bright vertex colour", {1, 1, 1}, BlendMode::Subtract, LinearRgba::white(),
         glm::vec4(2.977f, 2.977f, 2.977f, 1.0f), {0, 0, 0}},
        {"mask below the cutoff", {0, 0, 1}, BlendMode::Mask, {1.0f, 0.0f, 0.0f, 0.49f}, glm::vec4(1), {0, 0, 1}},
        {"mask above the cutoff", {0, 0, 1}, BlendMode::Mask, {1.0f, 0.0f, 0.0f, 0.51f}, glm::vec4(1), {1, 0, 0}},
        {"vertex colour times base", {0, 0, 0}, BlendMode::Opaque, {0.5f, 0.5f, 0.5f, 1.0f},
         glm::vec4(1.5f, 0.5f, 0.0f, 1.0f), {0.75f, 0.25f, 0.0f}},
    };
    for (const BlendCase& c : cases) {
        SCOPED_TRACE(c.name);
        cameras.clear();
        draws.clear();
        auto t = target(size, size);
        cameras.push_back(camera(t, LinearRgba{c.background.r, c.background.g, c.background.b, 1.0f}));
        add(quad(-8, -8, 8, 8, -10, c.vertex), material(c.base, c.mode));
        read(t);
        EXPECT_TRUE(near(32, 32, c.want));
        EXPECT_TRUE(near(2, 2, c.background));
    }
}

TEST_F(GpuTest, TextureMultipliesBaseAndVertexColour) {
    // 2 x 2 texture, nearest: left column sRGB 128 grey, right column pure green.
    auto tex = images.add(*Image::rgba(2, 2, {128, 128, 128, 255, 0, 255, 0, 255, 128, 128, 128, 255, 0, 255, 0, 255},
                                      Sampler::nearest()));
    auto t = target(size, size);
    cameras.push_back(camera(t, LinearRgba::black()));
    auto mat = material({0.5f, 1.0f, 1.0f, 1.0f});
    materials.get_mut(mat)->texture = tex;
    add(quad(-16, -16, 16, 16, -10, glm::vec4(1.0f, 0.5f, 1.0f, 1.0f)), mat);
    read(t);
    const float grey = LinearRgba::srgb_to_linear(128.0f / 255.0f);
    EXPECT_TRUE(near(24, 32, {0.5f * grey, 0.5f * grey, grey}));
    EXPECT_TRUE(near(40, 32, {0.0f, 0.5f, 0.0f}));
}

TEST_F(GpuTest, DepthBiasedCoplanarQuadWins) {
    for (bool biased_first : {true, false}) {
        SCOPED_TRACE(biased_first ? "biased drawn first" : "biased drawn last");
        cameras.clear();
        draws.clear();
        auto t = target(size, size);
        cameras.push_back(camera(t, LinearRgba::black()));
        auto biased = [&] { add(quad(-8, -8, 8, 8, -10), material({0, 1, 0, 1}, BlendMode::Opaque, 1.0f)); };
        auto plain = [&] { add(quad(-8, -8, 8, 8, -10), material({1, 0, 0, 1})); };
        if (biased_first) {
            biased();
            plain();
        } else {
            plain();
            biased();
        }
        read(t);
        EXPECT_TRUE(near(32, 32, {0, 1, 0}));
    }
}

TEST_F(GpuTest, LaterCameraClearsItsOwnDepth) {
    auto t = target(size, size);
    // Listed out of order: cameras draw by ascending order.
    cameras.push_back(camera(t, std::nullopt, 1, RenderLayers::layer(1)));
    cameras.push_back(camera(t, LinearRgba::black(), 0, RenderLayers::layer(0)));
    add(quad(-16, -16, 16, 16, -5), material({1, 0, 0, 1}), RenderLayers::layer(0));
    add(quad(-8, -8, 8, 8, -50), material({0, 1, 0, 1}), RenderLayers::layer(1));
    read(t);
    EXPECT_TRUE(near(32, 32, {0, 1, 0}));  // layer-1 quad, though farther, drawn over
    EXPECT_TRUE(near(20, 20, {1, 0, 0}));  // layer-0 quad kept by the loading camera
    EXPECT_TRUE(near(2, 2, {0, 0, 0}));
}

TEST_F(GpuTest, LoadingCameraKeepsTheTarget) {
    // The same scene with the loading camera single- and multisampled: the second copies the
    // target into its samples first.
    for (std::uint32_t msaa : {1u, 4u}) {
        SCOPED_TRACE(msaa);
        cameras.clear();
        draws.clear();
        auto t = target(size, size);
        cameras.push_back(camera(t, LinearRgba{0, 0, 1, 1}, 0, RenderLayers::layer(0)));
        cameras.push_back(camera(t, std::nullopt, 1, RenderLayers::layer(1), msaa));
        add(quad(-30, -30, 0, 0, -10), material({1, 1, 0, 1}), RenderLayers::layer(0));
        add(quad(0, 0, 8, 8, -10), material({0, 1, 0, 1}), RenderLayers::layer(1));
        read(t);
        EXPECT_TRUE(near(60, 60, {0, 0, 1}));  // the first camera's clear
        EXPECT_TRUE(near(20, 40, {1, 1, 0}));  // the first camera's quad
        EXPECT_TRUE(near(36, 28, {0, 1, 0}));  // the second camera's quad
    }
}

TEST_F(GpuTest, Msaa4ResolvesPartialCoverage) {
    auto t = target(size, size);
    cameras.push_back(camera(t, LinearRgba::black(), 0, {}, 4));
    // The right edge at x = -21.5 splits pixel column 10 in half: two of four samples.
    add(quad(-32, -32, -21.5f, 32, -10), material(LinearRgba::white()));
    read(t);
    EXPECT_TRUE(near(5, 32, {1, 1, 1}));
    EXPECT_TRUE(near(10, 32, {0.5f, 0.5f, 0.5f}));
    EXPECT_TRUE(near(11, 32, {0, 0, 0}));
}

TEST_F(GpuTest, TwoSampleRequestFallsBackToASupportedCount) {
    const std::uint32_t got = renderer_->samples_for(2);
    EXPECT_TRUE(got == 2 || got == 4 || got == 1) << got;
    auto t = target(size, size);
    cameras.push_back(camera(t, LinearRgba::black(), 0, {}, 2));
    add(quad(-8, -8, 8, 8, -10), material({1, 0, 0, 1}));
    read(t);
    EXPECT_TRUE(near(32, 32, {1, 0, 0}));
}

TEST_F(GpuTest, TransparentMeshesDrawBackToFront) {
    auto t = target(size, size);
    cameras.push_back(camera(t, LinearRgba::white()));
    // Listed nearest first; blue (far) must blend before red (near). The sort goes by the
    // meshes' positions, so the depth is in their transforms.
    add(quad(-8, -8, 8, 8, 0), material({1, 0, 0, 0.5f}, BlendMode::Blend), {},
        glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10)));
    add(quad(-8, -8, 8, 8, 0), material({0, 0, 1, 0.5f}, BlendMode::Blend), {},
        glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -20)));
    read(t);
    EXPECT_TRUE(near(32, 32, {0.75f, 0.25f, 0.5f}));
}

TEST_F(GpuTest, CullModesAndPerspective) {
    struct Case {
        CullMode cull;
        bool flip;  // wound clockwise as seen by the camera
        bool visible;
    };
    const Case cases[] = {{CullMode::Back, false, true}, {CullMode::Back, true, false},
                          {CullMode::Front, false, false}, {CullMode::Front, true, true},
                          {CullMode::None, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.cull) * 2 + int(c.flip));
        cameras.clear();
        draws.clear();
        auto t = target(size, size);
        auto cam = camera(t, LinearRgba::black());
        cam.projection = Perspective{};
        cameras.push_back(cam);
        auto mesh = quad(-1, -1, 1, 1, -5);
        if (c.flip) meshes.get_mut(mesh)->indices = {0, 2, 1, 0, 3, 2};
        auto mat = material({1, 1, 1, 1});
        materials.get_mut(mat)->cull = c.cull;
        add(mesh, mat);
        read(t);
        EXPECT_TRUE(near(32, 32, c.visible ? Rgb{1, 1, 1} : Rgb{0, 0, 0}));
        // 45 degrees of view at 5 units: the quad spans 2 / (2 * 5 * tan(22.5)) of the target.
        EXPECT_TRUE(near(2, 32, {0, 0, 0}));
    }
}

TEST_F(GpuTest, MeshesAndImagesAreReplacedBetweenFrames) {
    auto t = target(size, size);
    cameras.push_back(camera(t, LinearRgba::black()));
    auto tex = images.add(Image::solid(1, 1, 255, 0, 0, 255));
    auto mesh = quad(-24, -24, -16, -16, -10);
    auto mat = material(LinearRgba::white());
    materials.get_mut(mat)->texture = tex;
    add(mesh, mat);
    read(t);
    EXPECT_TRUE(near(12, 52, {1, 0, 0}));
    // Move the quad, change the texture in place, then grow the mesh beyond its first buffer.
    meshes.get_mut(mesh)->positions = {{16, 16, -10}, {24, 16, -10}, {24, 24, -10}, {16, 24, -10}};
    images.set(tex, Image::solid(1, 1, 0, 255, 0, 255));
    read(t);
    EXPECT_TRUE(near(12, 52, {0, 0, 0}));
    EXPECT_TRUE(near(52, 12, {0, 1, 0}));
    Mesh big = *meshes.get(mesh);
    for (int i = 0; i < 100; ++i) {
        const std::uint32_t b = std::uint32_t(big.positions.size());
        const float x = -30.0f + float(i % 10);
        // Each triangle clearly covers the pixel centre (x + 0.5, -29.5).
        big.positions.insert(big.positions.end(), {{x - 0.5f, -31, -10}, {x + 1.5f, -31, -10}, {x + 0.5f, -28, -10}});
        big.colors.insert(big.colors.end(), 3, glm::vec4(1));
        big.uvs.insert(big.uvs.end(), 3, glm::vec2(0));
        big.indices.insert(big.indices.end(), {b, b + 1, b + 2});
    }
    meshes.set(mesh, std::move(big));
    read(t);
    EXPECT_TRUE(near(52, 12, {0, 1, 0}));
    EXPECT_TRUE(near(2, 61, {0, 1, 0}));
}

}  // namespace
}  // namespace gpu_test

namespace gpu_test {
namespace {

TEST_F(GpuTest, SamplersFilterAndAddress) {
    // A 2 x 1 texture, red then green, on a quad 64 pixels wide with u from 0 to 2.
    struct Case {
        const char* name;
        Sampler sampler;
        Rgb quarters[4];  // at x = 8, 24, 40, 56
    };
    const Rgb red{1, 0, 0}, green{0, 1, 0};
    const Case cases[] = {
        {"nearest, repeat", {Filter::Nearest, Filter::Nearest, AddressMode::Repeat, AddressMode::Repeat},
         {red, green, red, green}},
        {"nearest, clamp", Sampler::nearest(), {red, green, green, green}},
        // Linear: texel centres sit at u = 0.25 and 0.75; pixel 16's centre is at u = 0.515625,
        // 0.53125 of the way from red to green.
        {"linear, clamp", Sampler{}, {red, {0.46875f, 0.53125f, 0}, green, green}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cameras.clear();
        draws.clear();
        auto tex = images.add(*Image::rgba(2, 1, {255, 0, 0, 255, 0, 255, 0, 255}, c.sampler));
        auto t = target(size, size);
        cameras.push_back(camera(t, LinearRgba::black()));
        auto mesh = quad(-32, -8, 32, 8, -10);
        meshes.get_mut(mesh)->uvs = {{0, 1}, {2, 1}, {2, 0}, {0, 0}};
        auto mat = material(LinearRgba::white());
        materials.get_mut(mat)->texture = tex;
        add(mesh, mat);
        read(t);
        const bool linear = c.sampler.mag == Filter::Linear;
        const std::uint32_t xs[4] = {linear ? 2u : 8u, linear ? 16u : 24u, 40, 56};
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(near(xs[i], 32, c.quarters[i])) << i;
    }
}

}  // namespace
}  // namespace gpu_test

namespace gpu_test {
namespace {

TEST_F(GpuTest, ATargetNoCameraDrewIntoIsEmpty) {
    // Sampled before any camera draws into it, a new target shows nothing (transparent black)
    // over the white background, and reading it back gives no pixels.
    auto undrawn = target(8, 8);
    auto t = target(size, size);
    cameras.push_back(camera(t, LinearRgba::white()));
    auto mat = material(LinearRgba::white(), BlendMode::Blend);
    materials.get_mut(mat)->texture = undrawn;
    add(quad(-8, -8, 8, 8, -10), mat);
    read(t);
    EXPECT_TRUE(near(32, 32, {1, 1, 1}));
    EXPECT_TRUE(renderer_->read_image(undrawn.id()).empty());
}

}  // namespace
}  // namespace gpu_test

namespace gpu_test {
namespace {

// A small staging budget: a 256 x 256 picture goes up in bands of 64 rows and a mesh of more than
// 64 KiB in pieces, the frame waiting for its earlier pieces; the picture comes out whole.
TEST_F(GpuTest, UploadsInPiecesWithinTheStagingBudget) {
    renderer_->set_staging_budget(VkDeviceSize{64} << 10);
    std::vector<std::uint8_t> px(256 * 256 * 4);
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            std::uint8_t* p = &px[(y * 256 + x) * 4];
            const bool band = y >= 200 && y < 210;
            p[0] = !band && x < 128 ? 255 : 0;
            p[1] = band ? 255 : 0;
            p[2] = !band && x >= 128 ? 255 : 0;
            p[3] = 255;
        }
    }
    Material m;
    m.texture = images.add(*Image::rgba(256, 256, std::move(px), Sampler::nearest()));
    m.cull = CullMode::None;
    // The quad over the whole 64 x 64 target, with 3,000 empty triangles after it.
    Mesh mesh;
    mesh.positions = {{-32, -32, 0}, {32, -32, 0}, {32, 32, 0}, {-32, 32, 0}};
    mesh.uvs = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    mesh.indices = {0, 1, 2, 0, 2, 3};
    for (std::uint32_t i = 0; i < 3000; ++i) {
        mesh.positions.push_back({0, 0, 0});
        mesh.uvs.push_back({0, 0});
        mesh.indices.push_back(4 + i);
    }
    ASSERT_GT(mesh.positions.size() * (sizeof(glm::vec3) + sizeof(glm::vec4) + sizeof(glm::vec2)), std::size_t{64} << 10);
    add(meshes.add(std::move(mesh)), materials.add(std::move(m)));
    auto img = target(64, 64);
    cameras.push_back(camera(img, LinearRgba::black()));
    read(img);
    EXPECT_TRUE(near(16, 10, {1, 0, 0}));
    EXPECT_TRUE(near(48, 10, {0, 0, 1}));
    EXPECT_TRUE(near(16, 51, {0, 1, 0})) << "rows 200-209 of the picture, from its fourth band";
    EXPECT_TRUE(near(48, 60, {0, 0, 1}));
    EXPECT_LE(renderer_->staging_capacity(), VkDeviceSize{64} << 10);
    EXPECT_GT(renderer_->staging_flushes(), 0u);
}

}  // namespace
}  // namespace gpu_test
