#pragma once
// A world for UI image tests: the asset stores and text resources the UI draws from, a UI camera
// drawing into an image, and a frame drawn the way the app draws it (layout, text shaping, layout
// again with the shaped sizes, text placing, extraction) and read back.
#include <memory>
#include <optional>

#include "engine/engine.hpp"
#include "engine/render/plugin.hpp"
#include "engine/text/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/draw.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"
#include "gpu_fixture.hpp"

namespace gpu_test {

class UiGpuTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        fresh_world();
    }
    // Starts again with an empty world.
    void fresh_world() {
        owned = std::make_unique<World>();
        World& world = *owned;
        world.init_resource<Assets<Mesh>>();
        world.init_resource<Assets<Image>>();
        world.init_resource<Assets<Material>>();
        world.init_resource<Assets<UiMaterial>>();
        world.init_resource<engine::text::Fonts>();
        world.init_resource<engine::text::GlyphAtlas>();
    }
    // A w x h image target with a UI camera drawing into it.
    Handle<Image> ui_target(std::uint32_t w, std::uint32_t h, LinearRgba clear = LinearRgba::black()) {
        World& world = *owned;
        auto t = world.resource<Assets<Image>>().add(Image::target(w, h));
        Camera cam;
        cam.target = ImageTarget{t};
        cam.clear = ClearColorConfig::custom(clear);
        cam.projection = Orthographic{};
        world.spawn(cam, DefaultUiCamera{});
        width = w;
        return t;
    }
    Entity node(ui::Node n, std::optional<Entity> parent = std::nullopt) {
        Entity e = owned->spawn(std::move(n));
        if (parent) owned->insert(e, ChildOf{*parent});
        return e;
    }
    static ui::Node abs_box(float x, float y, float w, float h) {
        ui::Node n;
        n.position_type = ui::PositionType::Absolute;
        n.left = ui::px(x);
        n.top = ui::px(y);
        n.width = ui::px(w);
        n.height = ui::px(h);
        return n;
    }
    // Draws a frame and reads `t` back into `pixels`.
    void draw(const Handle<Image>& t) {
        World& world = *owned;
        ui::layout_ui(world, 0);
        engine::text::shape_texts(world, 0);
        ui::layout_ui(world, 0);
        engine::text::place_texts(world, 0);
        engine::render::FramePacket p = engine::render::extract(world);
        renderer_->draw(p);
        pixels = renderer_->read_image(t.id());
        ASSERT_FALSE(pixels.empty());
    }
    std::unique_ptr<World> owned;
};

}  // namespace gpu_test
