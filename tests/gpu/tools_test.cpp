// The developer tools' lines on the GPU: a probe segment, a bot path's wire sphere and the ring of
// the described frame, seen from straight above on a black background; nothing with gizmos off.
#include <glm/gtc/matrix_transform.hpp>

#include "client/tools/gizmos.hpp"
#include "client/tools/nav.hpp"
#include "client/tools/probe.hpp"
#include "gpu_fixture.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace gpu_test {
namespace {

loader::level::NavFrame frame_at(std::int16_t x, std::int16_t z) {
    loader::level::NavFrame f{};
    f.pos = {x, 0, z};
    return f;
}

// 64 x 64 pixels, 8 per world unit, looking down from 50 above the origin: world (x, z) shows at
// pixel (32 + 8x, 32 + 8z).
class Tools : public GpuTest {
protected:
    void draw(bool enabled) {
        const loader::level::Level level = support::parse_lev(support::build_lev(support::drivable_lev_spec()).bytes);
        engine::Lines lines;
        lines.group(client::gizmos::TOOLS).config.enabled = enabled;
        engine::LineGroup* g = client::gizmos::tools(&lines);
        client::probe::ProbeState probe;
        probe.look = true;
        // Along +x from (-3.5, 5, -2.9375): pixel row 8.5, from column 4 to the edge.
        client::probe::run_probe(probe, level, {-3.5f, 5.0f, -2.9375f}, {1.0f, 0.0f, 0.0f}, g);
        // Path 0: frame 0 at pixel (16, 48) with its white sphere, frame 1 at (48, 48), nearest the
        // viewer's camera, so ringed.
        loader::level::NavPaths paths{};
        paths[0].frames = {frame_at(-200, 200), frame_at(200, 200)};
        client::nav::viewer_text(paths, {}, {2.0f, 5.0f, 2.0f}, {}, g);

        auto img = target(64, 64);
        auto cam = camera(img, engine::LinearRgba::black());
        engine::Orthographic ortho;
        ortho.scale = 0.125f;
        cam.projection = ortho;
        cam.world_from_view = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 50.0f, 0.0f)), -1.5707964f,
                                          glm::vec3(1.0f, 0.0f, 0.0f));
        cameras.push_back(cam);
        const engine::LineGroup& group = lines.group(client::gizmos::TOOLS);
        lines_batch = {group.config.width, engine::RenderLayers::layer(group.config.layer), group.segments};
        this->lines.push_back(lines_batch);
        read(img);
    }
    engine::render::LineBatch lines_batch;
};

TEST_F(Tools, ProbeSegmentSphereAndRing) {
    draw(true);
    EXPECT_TRUE(near(20, 8, {1, 1, 1})) << "probe segment";
    EXPECT_TRUE(near(60, 8, {1, 1, 1})) << "probe segment";
    EXPECT_TRUE(near(16, 43, {1, 1, 1})) << "first frame's sphere, 4.6 pixels from its centre";
    EXPECT_TRUE(near(48, 40, {1, 1, 1})) << "ring, 7.7 pixels from the described frame";
    const auto green = engine::LinearRgba::from_srgb(0.2f, 1.0f, 0.3f);
    EXPECT_TRUE(near(32, 48, {green.r, green.g, green.b})) << "the path between its frames";
    for (const auto& [x, y] : {std::pair{32u, 20u}, std::pair{16u, 37u}, std::pair{48u, 36u}, std::pair{20u, 12u}}) {
        EXPECT_TRUE(near(x, y, {0, 0, 0})) << x << " " << y;
    }
}

TEST_F(Tools, NothingWithGizmosOff) {
    draw(false);
    EXPECT_TRUE(lines_batch.segments.empty());
    for (const auto& [x, y] : {std::pair{20u, 8u}, std::pair{16u, 43u}, std::pair{48u, 40u}, std::pair{32u, 48u}}) {
        EXPECT_TRUE(near(x, y, {0, 0, 0})) << x << " " << y;
    }
}

}  // namespace
}  // namespace gpu_test
