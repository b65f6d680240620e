// The effects settings and panel, the confetti mesh, the level's sprite sets, the screen flash and the crates' explosions.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/common/font.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/plugin.hpp"
#include "client/effects/confetti.hpp"
#include "client/effects/explosion.hpp"
#include "client/effects/fire.hpp"
#include "client/effects/fx.hpp"
#include "client/effects/plugin.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/node.hpp"
#include "support/scene_fixture.hpp"
#include "support/scene_level.hpp"

namespace {

using client::command::Fx;
using client::command::FxKind;
using client::fx::Effects;

// The texts come from the settings alone, and a click turns the present settings into an action,
// which apply_fx then carries out. The test goes through both halves, as the panel does.
TEST(Effects, RowTextsAndClicks) {
    Effects fx;
    const char* start[] = {"CONFETTI: AUTO", "FLASH", "FINISH FIRST", "SPEED: 1X", "FREEZE: OFF", "STEP ONE TICK",
                           "WEATHER: ON", "BEAKER RAIN: ON"};
    for (std::size_t k = 0; k < client::fx::ROWS; ++k) EXPECT_EQ(client::fx::row_text(k, fx), start[k]);
    // The factor is written without trailing zeros, so 0.25 and 1 have texts of different lengths.
    fx.speed = 0.25f;
    EXPECT_EQ(client::fx::row_text(3, fx), "SPEED: 0.25X");

    // Six clicks on SPEED come back to 1.
    client::flash::Flash flash;
    fx = {};
    std::vector<std::string> seen;
    for (int i = 0; i < 6; ++i) {
        // The action is made anew from the current settings each time, so every click starts from
        // where the last one ended.
        client::fx::apply_fx(client::fx::row_action(3, fx), false, fx, flash);
        seen.push_back(client::fx::row_text(3, fx));
    }
    // The clicks go down through 0.5, 0.25 and 0.1, wrap to the fastest step, 4, and come back by
    // way of 2.
    EXPECT_EQ(seen, (std::vector<std::string>{"SPEED: 0.5X", "SPEED: 0.25X", "SPEED: 0.1X", "SPEED: 4X", "SPEED: 2X",
                                              "SPEED: 1X"}));
    // 3 is a valid speed but not one of the row's own steps. A click from such a value has to lead
    // somewhere known, and goes back to 1.
    client::fx::apply_fx({FxKind::Speed, 0, 3.0f}, false, fx, flash);
    EXPECT_EQ(client::fx::row_action(3, fx).factor, 1.0f);
    // The confetti row cycles auto, on, off.
    EXPECT_EQ(client::fx::row_action(0, fx).value, 1);
    fx.confetti = client::fx::ConfettiMode::Off;
    // The values are 0 for auto, 1 for on and 2 for off, so the click after off wraps to 0.
    EXPECT_EQ(client::fx::row_action(0, fx).value, 0);
}

TEST(Effects, ActionsAndRefusals) {
    struct Case {
        Fx action;
        bool online;
        const char* toast;  // nullptr: none
    };
    // Speed, freeze and single steps would change how fast one player's race runs, so they are
    // refused online. Weather is allowed there. A step offline also needs the freeze to be on.
    for (const Case c : {Case{{FxKind::Speed, 0, 2.0f}, true, "Not online"}, Case{{FxKind::Freeze, 1, 1.0f}, true, "Not online"},
                         Case{{FxKind::Step, 0, 1.0f}, true, "Not online"}, Case{{FxKind::Step, 0, 1.0f}, false, "Not frozen"},
                         Case{{FxKind::Weather, 0, 1.0f}, true, nullptr}}) {
        Effects fx;
        client::flash::Flash flash;
        const auto done = client::fx::apply_fx(c.action, c.online, fx, flash);
        ASSERT_EQ(done.toast.has_value(), c.toast != nullptr);
        if (c.toast) {
            EXPECT_EQ(done.toast->text, c.toast);
            // A refusal gives a toast and nothing else: no change is reported and the settings
            // stay at their defaults.
            EXPECT_FALSE(done.changed);
            EXPECT_EQ(fx, Effects{});
        }
    }
    Effects fx;
    client::flash::Flash flash;
    // Speeds outside the range are pulled to its ends, 10 to 4 and 0 to 0.05, and not refused. A
    // speed of 0 therefore cannot stop the race; that is what freeze is for.
    client::fx::apply_fx({FxKind::Speed, 0, 10.0f}, false, fx, flash);
    EXPECT_FLOAT_EQ(fx.speed, 4.0f);
    client::fx::apply_fx({FxKind::Speed, 0, 0.0f}, false, fx, flash);
    EXPECT_FLOAT_EQ(fx.speed, 0.05f);
    // Comparisons with NaN are false, so limits alone need not catch it. It has to be turned down
    // before it reaches the setting, which keeps its 0.05.
    EXPECT_FALSE(client::fx::apply_fx({FxKind::Speed, 0, std::numeric_limits<float>::quiet_NaN()}, false, fx, flash).changed);
    EXPECT_FLOAT_EQ(fx.speed, 0.05f);

    // Steps pile up while frozen; setting freeze again throws them away.
    client::fx::apply_fx({FxKind::Freeze, 1, 1.0f}, false, fx, flash);
    for (int i = 0; i < 3; ++i) client::fx::apply_fx({FxKind::Step, 0, 1.0f}, false, fx, flash);
    // Nothing uses up the steps in this test, so three clicks leave exactly three waiting.
    EXPECT_EQ(fx.steps, 3u);
    client::fx::apply_fx({FxKind::Freeze, 0, 1.0f}, false, fx, flash);
    client::fx::apply_fx({FxKind::Freeze, 1, 1.0f}, false, fx, flash);
    // Steps left over from the earlier freeze must not run by themselves when a new one begins.
    EXPECT_EQ(fx.steps, 0u);

    client::fx::apply_fx({FxKind::Flash, 0, 1.0f}, false, fx, flash);
    // Previous and current are both set to the full value, so the flash is at full strength at
    // once, whatever fraction between the two frames is drawn.
    EXPECT_EQ(flash, (client::flash::Flash{4095, 4095}));

    // Here freeze is on and the speed is 0.05. The first call puts both back to what online play
    // needs and reports a change; the second finds nothing to do and says so.
    EXPECT_TRUE(client::fx::hold_online(fx));
    EXPECT_FALSE(fx.freeze);
    EXPECT_FLOAT_EQ(fx.speed, 1.0f);
    EXPECT_FALSE(client::fx::hold_online(fx));
}


TEST(ConfettiMesh, HiddenUntilPiecesFallThenWritten) {
    engine::App app;
    // This app has no render plugin, so the mesh and material stores that the effects write into
    // are made by hand.
    app.init_resource<engine::Assets<engine::Mesh>>();
    app.init_resource<engine::Assets<engine::Material>>();
    app.add_plugin(client::drive::DrivePlugin{});
    app.add_plugin(client::effects::RaceEffectsPlugin{});
    app.insert_resource(client::drive::Drive{});
    // No fixed steps: the confetti is written by the frame, not by the race.
    app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{0};
    // Returns copies of the mesh and its visibility, because later updates rewrite the stored mesh
    // and the values before and after must not be mixed.
    const auto look = [&app] {
        for (auto [m, mesh3d, vis] : engine::Query<const client::confetti::ConfettiMesh, const engine::Mesh3d,
                                                   const engine::Visibility>(app.world())) {
            (void)m;
            return std::pair{*app.world().resource<engine::Assets<engine::Mesh>>().get(mesh3d.mesh), vis};
        }
        // Reached only when the query finds nothing. The failure is recorded and an empty mesh
        // returned, so the caller still has a value to look at.
        ADD_FAILURE() << "no confetti entity";
        return std::pair{engine::Mesh{}, engine::Visibility::Visible};
    };
    app.update();
    app.update();
    auto [mesh, vis] = look();
    EXPECT_EQ(vis, engine::Visibility::Hidden);
    // The mesh has its full size even while hidden: 1000 corners make 250 pieces of four, and 250
    // x 6 = 1500 indices for two triangles each. Falling pieces then only change values, not
    // sizes.
    EXPECT_EQ(mesh.positions.size(), 1000u);
    EXPECT_EQ(mesh.indices.size(), 1500u);

    auto& c = app.world().resource_mut<client::drive::Drive>().weather.confetti;
    // Fills the pieces directly, with no race step involved, so what appears in the mesh can only
    // have come from the frame's own systems.
    render::confetti::make_confetti(c, render::confetti::ConfettiMode::On, false, {100, 200, 300}, 0);
    app.update();
    app.update();
    std::tie(mesh, vis) = look();
    EXPECT_EQ(vis, engine::Visibility::Inherited);
    // Corner 0 of piece 0 is vertex 0 of the mesh, and its height must be carried over unscaled.
    EXPECT_NEAR(mesh.positions[0].y, c.current[0].corners[0][1], 1e-4f);
    EXPECT_NEAR(mesh.colors[0].w, 1.0f, 1e-6f);
}


// The column decides where in video memory the icon's pixels lie, so icons with different columns
// have different sources.
loader::icon::Icon column_icon(std::uint32_t column, std::uint8_t w, std::uint8_t h) {
    return support::icon_at(support::column_placement(support::TPAGE_15BIT, column), w, h);
}

TEST(SpriteSets, MadeOnlyWhenTheLevelCallsForThem) {
    const auto vram = support::scene_vram();
    const loader::icon::Icon tyres[] = {column_icon(2, 16, 8), column_icon(3, 8, 8)};
    struct Case {
        bool plants;
        std::size_t tyre_icons;
        std::size_t payload;
        std::size_t sets;
        bool shard = false;
    };
    // The first case has plants and tyre icons and gets its set. The second lacks the plants and
    // the third the icons, so neither gets one. The last has an empty payload and only a shard
    // icon, which shows that the shard set depends on neither.
    for (const Case c : {Case{true, 2, 63, 1}, Case{false, 2, 63, 0}, Case{true, 0, 64, 0}, Case{false, 0, 0, 0, true}}) {
        engine::App app;
        app.add_plugin(engine::RenderPlugin{});
        engine::World& w = app.world();
        engine::CommandQueue queue;
        engine::Commands commands(w, queue);
        instance::LevelInstances lists;
        if (c.plants) lists.plants.emplace_back();
        lists.fireballs.emplace_back();  // no fire icon in these payloads: still no fire sprites
        const std::vector<std::uint8_t> payload(c.payload, 0);
        const auto ps = client::fire::spawn_sprite_sets(commands, w.resource_mut<engine::Assets<engine::Mesh>>(),
                                                        w.resource_mut<engine::Assets<engine::Material>>(),
                                                        w.resource_mut<engine::Assets<engine::Image>>(), payload, vram, lists,
                                                        std::span(tyres, c.tyre_icons),
                                                        c.shard ? std::optional(column_icon(4, 8, 16)) : std::nullopt);
        // Spawning only queues the entities; before this line the queries below would find none of
        // them.
        queue.apply(w);
        std::size_t shard_sets = 0;
        for (auto [m, mesh] : engine::Query<const client::fire::ShardSprites, const engine::Mesh3d>(w)) {
            (void)m;
            ++shard_sets;
            // One quad is enough for a whole set, hence four corners.
            EXPECT_EQ(w.resource<engine::Assets<engine::Mesh>>().get(mesh.mesh)->positions.size(), 4u);
        }
        EXPECT_EQ(shard_sets, c.shard ? 1u : 0u);
        EXPECT_EQ(ps.shard_flag, c.shard ? 1u : 0u);
        // The size is the icon's own, 8 x 16, and stays 0 when there is no shard icon.
        EXPECT_EQ(ps.shard_width, c.shard ? 8 : 0);
        EXPECT_EQ(ps.shard_height, c.shard ? 16 : 0);
        std::size_t sets = 0;
        for (auto [m, mesh] : engine::Query<const client::fire::TireSprites, const engine::Mesh3d>(w)) {
            (void)m;
            ++sets;
            EXPECT_EQ(w.resource<engine::Assets<engine::Mesh>>().get(mesh.mesh)->positions.size(), 4u);
        }
        for (auto [m] : engine::Query<const client::fire::FireSprites>(w)) {
            (void)m;
            // The loop body is itself the failure: fireballs are listed in each case, but without
            // an icon for them no set may appear.
            ADD_FAILURE() << "fire sprites without a fire icon";
        }
        EXPECT_EQ(sets, c.sets);
        EXPECT_EQ(ps.tyre_frames.size(), c.sets != 0 ? 2u : 0u);
        EXPECT_EQ(ps.fire_width, 0);
        // The random state starts from the same value whether or not any set is made, so the
        // sprites' sequence does not depend on the level's contents.
        EXPECT_EQ(ps.random, 0x1D872B41u);
        if (c.sets != 0) {
            EXPECT_EQ(ps.tyre_frames[1].width, 8);
            // The second icon begins half-way down the shared picture: both icons are 8 high, so
            // it starts at 8 of 16.
            EXPECT_NEAR(ps.tyre_frames[1].top, 0.5f, 1e-6f);
        }
    }
}


TEST(FlashOverlay, AlphaBetweenRaceFrames) {
    struct Case {
        std::uint16_t previous, current;
        float f, alpha;
    };
    // The values are brought down to 0..255 before they are mixed: 4095 / 16 gives 255 and 3959 /
    // 16 gives 247 when cut. Half-way between them is 251, and 251 / 255 is about 0.984.
    for (const Case c : {Case{0, 0, 0.3f, 0.0f}, Case{4095, 3959, 0.5f, (255.0f + 247.0f) / 2.0f / 255.0f},
                         Case{4095, 4095, 0.77f, 1.0f}, Case{4095, 0, 1.0f, 0.0f}}) {
        EXPECT_NEAR(client::flash::flash_alpha({c.previous, c.current}, c.f), c.alpha, 1e-6f);
    }
    EXPECT_NEAR(client::flash::flash_alpha({4095, 3959}, 0.5f), 0.984f, 1e-3f);

    engine::App app;
    app.add_plugin(client::drive::DrivePlugin{});
    app.add_plugin(client::effects::RaceEffectsPlugin{});
    app.insert_resource(client::drive::Drive{});
    app.update();  // spawns the node, transparent
    // Previous and current are equal, so the expected alpha of 1 does not depend on how far the
    // frame lies between two race steps.
    app.world().resource_mut<client::flash::Flash>() = {4095, 4095};
    app.update();
    int nodes = 0;
    for (auto [o, bg, z] : engine::Query<const client::flash::Overlay, const engine::ui::BackgroundColor,
                                         const engine::ui::GlobalZIndex>(app.world())) {
        (void)o;
        ++nodes;
        EXPECT_NEAR(bg.color.a, 1.0f, 1e-6f);
        EXPECT_EQ(z.value, -2);
    }
    // Two updates have run, so a node spawned on each of them, and not just once, would show here
    // as a count of 2.
    EXPECT_EQ(nodes, 1);
}


TEST(CrateExplosions, EveryChangeExplodesButANewListDoesNot) {
    client::explosion::CrateWatch watch;
    // Entry k is the place of crate k's body in the list of values: crate 0 looks at place 1,
    // crate 1 at place 0.
    const std::size_t bodies[] = {1, 0};
    // The first look, and a list of another length later, only remember.
    EXPECT_TRUE(client::explosion::broken_crates(watch, std::vector<std::int32_t>{0, 0}, bodies).empty());
    // Place 1 changed, and it belongs to crate 0. The result names crates, not places.
    EXPECT_EQ(client::explosion::broken_crates(watch, std::vector<std::int32_t>{0, 1}, bodies), (std::vector<std::size_t>{0}));
    // Any change counts, not only the first one away from 0: going from 1 to 2 explodes the same
    // crate again.
    EXPECT_EQ(client::explosion::broken_crates(watch, std::vector<std::int32_t>{0, 2}, bodies), (std::vector<std::size_t>{0}));
    // Values and length both differ from the last look, but the new length means another list, so
    // nothing explodes and the three 5s become the values to compare with.
    EXPECT_TRUE(client::explosion::broken_crates(watch, std::vector<std::int32_t>{5, 5, 5}, bodies).empty());
    // A body past the list ends the pass.
    const std::size_t stray[] = {7, 0};
    // Place 0 did change, from 5 to 6, and crate 1 looks at it. Crate 0's place 7 lies past the
    // three entries and ends the pass before crate 1 is reached.
    EXPECT_TRUE(client::explosion::broken_crates(watch, std::vector<std::int32_t>{6, 5, 5}, stray).empty());

    EXPECT_EQ(client::explosion::explosion_angle(0, 3, 9), 0.0f);
    // The angle is a part of a 4096-unit turn given in radians: 597 units are about 0.146 of a
    // turn, or 0.916.
    EXPECT_NEAR(client::explosion::explosion_angle(1, 1, 0), 597.0f / 4096.0f * 6.2831853f, 1e-5f);
    EXPECT_NEAR(client::explosion::kind_color(1).r, client::explosion::kind_color(1).g, 1e-6f);
}


TEST(EffectsPanel, OpensWithItsRowsAndFollowsTheSettings) {
    engine::App app;
    app.add_plugin(client::drive::DrivePlugin{});
    app.add_plugin(client::fx::FxPlugin{});
    app.insert_resource(client::drive::Drive{});
    // Rows are filed under their own number, so the order in which the query meets them does not
    // matter. A row that is absent leaves an empty text, and a number past the last row throws.
    const auto texts = [&app] {
        std::vector<std::string> out(client::fx::ROWS);
        for (auto [line, text] : engine::Query<const client::fx::Line, const client::font::ZkrText>(app.world())) {
            out.at(line.kind) = text.text;
        }
        return out;
    };
    // The panel is driven by the same action messages that change the settings, so the test needs
    // no mouse or key. The texts are read after two updates, which leaves the spawned rows time to
    // appear.
    app.world().messages<client::command::Action>().write(client::command::Fx{FxKind::Panel, 0, 1.0f});
    app.update();
    app.update();
    EXPECT_EQ(texts()[0], "CONFETTI: AUTO");
    EXPECT_EQ(texts()[7], "BEAKER RAIN: ON");
    // Value 2 is off. The message goes to the settings, and the open panel has to rewrite its row
    // from them.
    app.world().messages<client::command::Action>().write(client::command::Fx{FxKind::Confetti, 2, 1.0f});
    app.update();
    app.update();
    EXPECT_EQ(texts()[0], "CONFETTI: OFF");
    app.world().messages<client::command::Action>().write(client::command::Fx{FxKind::Panel, 0, 1.0f});
    app.update();
    app.update();
    // The same message that opened the panel closes it, and the panel's entity must be gone, not
    // merely hidden.
    EXPECT_EQ(engine::Query<const client::fx::Panel>(app.world()).count(), 0u);
}

}  // namespace
