// The drive tick's network line lands in the overlay's network text, and only when it differs.
#include <gtest/gtest.h>

#include "client/drive/overlay.hpp"
#include "engine/text/plugin.hpp"
#include "engine/ui/node.hpp"

namespace {

TEST(NetStatus, WrittenIntoTheNetworkTextOnlyWhenItDiffers) {
    engine::World world;
    const engine::Entity net = world.spawn(client::drive::overlay::NetHud{}, engine::ui::Node{}, engine::text::Text{});
    const engine::Entity other = world.spawn(engine::text::Text{});
    std::string line;
    const engine::SystemId id =
        world.register_system([&](engine::World&, engine::Ctx& ctx) { client::drive::overlay::write_net_status(ctx, line); });
    const auto text = [&](engine::Entity e) {
        const auto* t = std::as_const(world).get<engine::text::Text>(e);
        return t->spans.empty() ? std::string() : t->spans[0].text;
    };
    const auto changed = [&] { return world.ticks<engine::text::Text>(net).changed; };

    // Offline the line stays empty and the text untouched.
    const auto before = changed();
    world.run_system(id);
    EXPECT_EQ(changed(), before);

    line = "NET 12 you p1/2  predicting 3  rollbacks 0 (0 ticks)";
    world.run_system(id);
    EXPECT_EQ(text(net), line);
    EXPECT_EQ(text(other), "");
    const auto written = changed();
    world.run_system(id);
    EXPECT_EQ(changed(), written);

    line.clear();
    world.run_system(id);
    EXPECT_EQ(text(net), "");
}

}  // namespace
