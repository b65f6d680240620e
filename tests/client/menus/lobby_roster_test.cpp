// The lobby's roster panel in the app as the program assembles it (without a disc or a window): the
// player's own name differs from the others in its colour only, one line under its portrait, and
// the first row's "H" badge stands in the portrait's right corner on a dark box round it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/common/lobby.hpp"
#include "client/common/portrait_row.hpp"
#include "client/common/racer_pack.hpp"
#include "client/common/font.hpp"
#include "client/common/hud_draw.hpp"
#include "client/data/config.hpp"
#include "client/menus/lobby_list.hpp"
#include "client/startup/assembly.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/text/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/ui/node.hpp"
#include "engine/window/window.hpp"
#include "lobby_fakes.hpp"
#include "window_app.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using namespace client;

TEST(LobbyRoster, TheOwnNameIsYellowOnOneLineAndTheBadgeStandsRight) {
    engine::App app;
    test::assemble_on_a_window(app);
    engine::World& w = app.world();
    app.update();
    app.update();

    lobby_test::RecordingNet net;
    auto& lobby = w.resource_mut<lobby::Lobby>();
    net.attach(lobby);
    const auto entry = [](std::string name, std::uint8_t n, bool you) {
        return lobby::RosterEntry{std::string("k").append(std::to_string(n)), name, name, lobby_test::peer(n), you, n};
    };
    // Names as the lobby shows keys it has no nickname for: ten characters without a space.
    lobby.roster = {entry("Host", 1, false), entry("25aeb69861", 2, true), entry("7c01d2e4f9", 3, false)};
    for (int i = 0; i < 4; ++i) app.update();

    const std::optional<engine::Entity> panel = [&]() -> std::optional<engine::Entity> {
        for (auto [e, list] : engine::Query<engine::Entity, const lobby_list::List>(w)) return e;
        return std::nullopt;
    }();
    ASSERT_TRUE(panel);
    const engine::World& cw = w;
    const engine::LinearRgba yellow = hud::srgb(1.0f, 0.9f, 0.2f);
    std::size_t names = 0;
    for (auto [e, text, node] : engine::Query<engine::Entity, const engine::text::Text, const engine::ui::ComputedNode>(w)) {
        if (text.spans.empty()) continue;
        const std::string& s = text.spans[0].text;
        if (s != "Host" && s != "25aeb69861" && s != "7c01d2e4f9") continue;
        ++names;
        SCOPED_TRACE(s);
        EXPECT_EQ(text.spans[0].style.color, s == "25aeb69861" ? yellow : engine::LinearRgba::white());
        EXPECT_EQ(text.linebreak, engine::text::LineBreak::None);
        EXPECT_FLOAT_EQ(text.line_height, 1.0f);
        // One line of the 16-pixel font and its padding; ten characters of about ten pixels.
        EXPECT_LE(node.size.y, 16.0f + 2.0f + 1.0f);
        EXPECT_GE(node.size.x, s.size() * 9.0f);
    }
    EXPECT_EQ(names, 3u);

    // The badge: a dark box on the first row's portrait, its right edge on the portrait's, holding
    // the "H" with 2 px of its dark background round it on every side.
    std::size_t badges = 0;
    for (auto [e, text, node] : engine::Query<engine::Entity, const font::ZkrText, const engine::ui::ComputedNode>(w)) {
        if (text.text != "H") continue;
        ++badges;
        // The dark box is the text's own node or the one it stands in.
        engine::Entity box = e;
        if (!cw.has<engine::ui::BackgroundColor>(box) && cw.get<engine::ChildOf>(box)) box = cw.get<engine::ChildOf>(box)->parent;
        ASSERT_TRUE(cw.has<engine::ui::BackgroundColor>(box));
        const auto* dark = cw.get<engine::ui::ComputedNode>(box);
        ASSERT_NE(dark, nullptr);
        ASSERT_NE(cw.get<engine::ChildOf>(box), nullptr);
        const auto* portrait = cw.get<engine::ui::ComputedNode>(cw.get<engine::ChildOf>(box)->parent);
        ASSERT_NE(portrait, nullptr);
        EXPECT_NEAR(dark->position.x + dark->size.x, portrait->position.x + portrait->size.x, 0.01f);
        EXPECT_NEAR(dark->position.y, portrait->position.y, 0.01f);
        EXPECT_GT(dark->position.x, portrait->position.x);
        EXPECT_NEAR(node.position.x - dark->position.x, 2.0f, 0.01f);
        EXPECT_NEAR(node.position.y - dark->position.y, 2.0f, 0.01f);
        EXPECT_NEAR(dark->position.x + dark->size.x - (node.position.x + node.size.x), 2.0f, 0.01f);
        EXPECT_NEAR(dark->position.y + dark->size.y - (node.position.y + node.size.y), 2.0f, 0.01f);
    }
    EXPECT_EQ(badges, 1u);
    hud::forget_racer_pack();
}

}  // namespace
