// Toasts: rows in order, the bitmap font or the engine's text, the fade over the last 300 ms and
// the removal at expiry.
#include <gtest/gtest.h>

#include "client/common/command.hpp"
#include "client/common/font.hpp"
#include "client/common/toast.hpp"
#include "engine/engine.hpp"
#include "engine/text/plugin.hpp"
#include "engine/ui/node.hpp"

namespace {

using client::toast::Toast;
using engine::Entity;

struct Toasts {
    engine::World world;
    engine::SystemId read, spawn, fade;
    Toasts() {
        world.insert_resource(engine::RealTime{});
        world.messages<Toast>();
        world.messages<client::command::Action>();
        read = world.register_system(&client::toast::read_toasts);
        spawn = world.register_system(&client::toast::spawn_toasts);
        fade = world.register_system(&client::toast::fade_toasts);
    }
    void at(std::chrono::milliseconds now) {
        world.resource_mut<engine::RealTime>().elapsed = now;
        world.run_system(read);
        world.run_system(spawn);
        world.run_system(fade);
    }
    std::vector<Entity> rows() {
        std::vector<Entity> out;
        for (auto [e, c] : engine::Query<Entity, const engine::Children, engine::With<client::toast::ToastColumn>>(world))
            out = c.entities;
        return out;
    }
    std::vector<Entity> children(Entity e) {
        const auto* c = std::as_const(world).get<engine::Children>(e);
        return c ? c->entities : std::vector<Entity>{};
    }
};

TEST(Toasts, RowsInOrderWithTheirFonts) {
    Toasts t;
    t.world.write(Toast{"MUSIC ON", 1500, {}, 28.0f, 0.0f, false});
    t.world.write(Toast{"caf\xc3\xa9\nline", 1500, {1, 0, 0}, 20.0f, 0.0f, true});
    t.world.write(client::command::Action{client::command::Toast{"ONE\n\nTWO\n"}});
    t.at(std::chrono::milliseconds(0));
    t.at(std::chrono::milliseconds(10));  // the command's toast arrives through the message
    const auto rows = t.rows();
    ASSERT_EQ(rows.size(), 3u);
    // One small-font line at scale (2, 3), tinted white to 176.
    const auto first = t.children(rows[0]);
    ASSERT_EQ(first.size(), 1u);
    const auto& z = *std::as_const(t.world).get<client::font::ZkrText>(first[0]);
    EXPECT_EQ(z.text, "MUSIC ON");
    EXPECT_EQ(z.scale, (std::pair{2.0f, 3.0f}));
    EXPECT_EQ(z.top, (client::font::Rgb{255, 255, 255}));
    EXPECT_EQ(z.bottom, (client::font::Rgb{176, 176, 176}));
    EXPECT_EQ(z.font, 1);
    // A character without a glyph: the whole text in the engine's bold font at its size.
    const auto second = t.children(rows[1]);
    ASSERT_EQ(second.size(), 1u);
    const auto& text = *std::as_const(t.world).get<engine::text::Text>(second[0]);
    EXPECT_EQ(text.spans.at(0).text, "caf\xc3\xa9\nline");
    EXPECT_EQ(text.spans[0].style.font, engine::text::FontHandle::mono_bold());
    EXPECT_FLOAT_EQ(text.spans[0].style.size, 20.0f);
    // The empty middle line and the final line feed give no lines.
    EXPECT_EQ(t.children(rows[2]).size(), 2u);
}

TEST(Toasts, FadeOverTheLast300MsThenGone) {
    Toasts t;
    t.world.write(Toast{"A", 1000, {}, 28.0f, 0.0f, false});
    t.world.write(Toast{"B", 0, {}, 28.0f, 0.0f, false});
    t.at(std::chrono::milliseconds(0));
    ASSERT_EQ(t.rows().size(), 1u);  // duration 0 goes at the first fade
    const Entity row = t.rows()[0];
    const auto alpha = [&] { return std::as_const(t.world).get<engine::ui::BackgroundColor>(row)->color.a; };
    EXPECT_NEAR(alpha(), 0.45f, 1e-6);
    t.at(std::chrono::milliseconds(700));
    EXPECT_NEAR(alpha(), 0.45f, 1e-6);
    t.at(std::chrono::milliseconds(850));
    EXPECT_NEAR(alpha(), 0.225f, 1e-6);
    t.at(std::chrono::milliseconds(1000));
    EXPECT_TRUE(t.rows().empty());
    EXPECT_EQ((engine::Query<Entity, engine::With<client::toast::ToastColumn>>(t.world).count()), 1u);  // the column stays
    // An expiry past the clock's range saturates instead of wrapping into the past.
    t.world.write(Toast{"C", ~std::uint64_t{0}, {}, 28.0f, 0.0f, false});
    t.at(std::chrono::milliseconds(2000));
    EXPECT_EQ(t.rows().size(), 1u);
}

}  // namespace
