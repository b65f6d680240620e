/*
 * Draws small scenes and compares the resulting pixels with expected linear colours. A test fills
 * the asset stores and the camera, draw and line lists; a read gathers them into one packet, draws
 * it and copies the target's bytes into `pixels`, which the pixel checks then index. A check
 * therefore sees the last read, not later changes to the lists. The lists are not emptied by a
 * read, so a second one draws the earlier items again.
 */
#pragma once
// An offscreen renderer and asset stores for image tests. Cameras are orthographic over a
// target of `size` pixels, one world unit per pixel, origin at the centre, y up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "engine/gpu/device.hpp"
#include "engine/gpu/renderer.hpp"
#include "engine/render/packet.hpp"

namespace gpu_test {

using namespace engine;

// Clamping comes first so that a blended sum above 1 still fits a byte: 1.3 becomes 1 and gives
// 255.
inline std::uint8_t encode(float linear) {
    float c = std::clamp(linear, 0.0f, 1.0f);
    return std::uint8_t(std::lround(LinearRgba::linear_to_srgb(c) * 255.0f));
}

struct Rgb {
    float r, g, b;
};

class GpuTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto device = gpu::Device::create({});
        ASSERT_TRUE(device.has_value()) << device.error();
        device_ = std::move(*device);
    }
    static void TearDownTestSuite() { device_.reset(); }

    void SetUp() override {
        // A failed assertion in the suite's set-up leaves the pointer null, and the next line
        // would dereference it.
        ASSERT_NE(device_, nullptr);
        renderer_ = std::make_unique<gpu::Renderer>(*device_);
    }
    // The renderer is built on the device, so it goes after each test, before the suite releases
    // the device.
    void TearDown() override { renderer_.reset(); }

    Handle<Image> target(std::uint32_t w, std::uint32_t h) { return images.add(Image::target(w, h)); }

    // An axis-aligned quad from (x0, y0) to (x1, y1) at depth z, wound counter-clockwise as seen
    // from +z, every vertex with colour `c`.
    Handle<Mesh> quad(float x0, float y0, float x1, float y1, float z, glm::vec4 c = glm::vec4(1.0f)) {
        Mesh m;
        m.positions = {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}};
        m.colors = {c, c, c, c};
        // v runs against y: 0 along the top edge y1, 1 along the bottom edge y0.
        m.uvs = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
        m.indices = {0, 1, 2, 0, 2, 3};
        return meshes.add(std::move(m));
    }

    Handle<Material> material(LinearRgba base, BlendMode blend = BlendMode::Opaque, float bias = 0.0f) {
        Material m;
        m.base_color = base;
        m.blend = blend;
        m.depth_bias = bias;
        // With no culling, a quad still shows when its world matrix mirrors it and reverses its
        // winding.
        m.cull = CullMode::None;
        return materials.add(std::move(m));
    }

    // Only builds the view; the caller may change it, for instance its projection, and must push
    // it to `cameras` itself.
    engine::render::CameraView camera(const Handle<Image>& target, std::optional<LinearRgba> clear,
                              std::int32_t order = 0, RenderLayers layers = {}, std::uint32_t msaa = 1) {
        engine::render::CameraView c;
        c.order = order;
        c.target = ImageTarget{target};
        c.clear = clear;
        c.projection = Orthographic{};
        c.msaa = msaa;
        c.layers = layers;
        return c;
    }

    void add(const Handle<Mesh>& mesh, const Handle<Material>& mat, RenderLayers layers = {},
             glm::mat4 world = glm::mat4(1.0f)) {
        // The draw item carries only ids, so the handles are kept alongside for the life of the
        // test.
        draws.push_back({mesh.id(), mat.id(), world, layers});
        keep_meshes.push_back(mesh);
        keep_materials.push_back(mat);
    }

    void render() {
        engine::render::FramePacket p;
        p.cameras = cameras;
        // Sorts the packet's copy, leaving the test's own list in the order it was filled.
        engine::render::sort_cameras(p.cameras);
        p.draws = draws;
        p.meshes = &meshes;
        p.images = &images;
        p.materials = &materials;
        p.lines = lines;
        renderer_->draw(p);
    }

    // Renders and reads back `image`.
    void read(const Handle<Image>& image) {
        render();
        pixels = renderer_->read_image(image.id());
        const Image* img = images.get(image);
        width = img->width;
        ASSERT_EQ(pixels.size(), std::size_t{img->width} * img->height * 4);
    }

    std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
        // Rows are packed without padding, four bytes a pixel: with width 128, (3, 2) starts at (2
        // * 128 + 3) * 4 = 1036. The index is unchecked, so x and y must lie inside the image.
        const std::size_t i = (std::size_t{y} * width + x) * 4;
        return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
    }

    // The pixel's colour matches `want` (linear) within 2/255 after sRGB encoding.
    ::testing::AssertionResult near(std::uint32_t x, std::uint32_t y, Rgb want) const {
        auto got = at(x, y);
        std::uint8_t e[3] = {encode(want.r), encode(want.g), encode(want.b)};
        // Only the three colour channels count; alpha is not compared. A wanted 1.0 encodes to 255
        // and accepts 253 to 255.
        for (int i = 0; i < 3; ++i) {
            if (std::abs(int(got[i]) - int(e[i])) > 2)
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is (" << int(got[0]) << ", " << int(got[1]) << ", "
                       << int(got[2]) << "), want (" << int(e[0]) << ", " << int(e[1]) << ", " << int(e[2]) << ")";
        }
        return ::testing::AssertionSuccess();
    }

    static inline std::unique_ptr<gpu::Device> device_;
    std::unique_ptr<gpu::Renderer> renderer_;
    Assets<Mesh> meshes;
    Assets<Image> images;
    Assets<Material> materials;
    std::vector<engine::render::CameraView> cameras;
    std::vector<engine::render::DrawItem> draws;
    std::vector<engine::render::LineBatch> lines;
    std::vector<Handle<Mesh>> keep_meshes;
    std::vector<Handle<Material>> keep_materials;
    std::vector<std::uint8_t> pixels;
    // Row length of the image in `pixels`; code that fills `pixels` without read() must set this
    // too.
    std::uint32_t width = 0;
};

}  // namespace gpu_test
