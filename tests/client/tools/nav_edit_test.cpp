// The bot-path amendment editor over the drivable fixture level (a flat grid at y = 0 from -2048
// to 2048 in x and z).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <glm/gtc/matrix_transform.hpp>

#include "client/console/command/line.hpp"
#include "client/tools/fly.hpp"
#include "client/tools/nav_edit.hpp"
#include "client/common/scene.hpp"
#include "engine/input/messages.hpp"
#include "engine/render/camera.hpp"
#include "engine/window/window.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/support.hpp"

namespace client::nav_edit {
namespace {

using loader::level::NavFrame;
using loader::level::NavPaths;

constexpr std::uint32_t TRACK = 3;

NavPaths five_frames() {
    NavPaths paths{};
    for (std::int16_t i = 0; i < 5; ++i) {
        NavFrame f{};
        f.pos = {static_cast<std::int16_t>(-1000 + 500 * i), 40, 0};  // 40 above the ground
        paths[0].frames.push_back(f);
    }
    paths[0].frames[2].flags = 0x1000;  // drift-right
    return paths;
}

struct Fixture {
    support::TempDir tmp;
    loader::level::Level level = support::parse_lev(support::build_lev(support::drivable_lev_spec()).bytes);
    NavEdit edit;
    Fixture() {
        edit.source = tmp.path() / "missing" / "amendments.txt";
        edit.tables = {};
        edit.unamended = five_frames();
        edit.key = TRACK;
        edit.editing = true;
        edit.reapply(level);
    }
    EditKeys key(std::optional<std::uint16_t> flag = std::nullopt) {
        EditKeys k;
        if (flag) k.flags.push_back(*flag);
        return k;
    }
};

TEST(NavEdit, RadiusFrames) {
    using Frames = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(radius_frames(0, 5, 4), (Frames{{0, 0}, {1, 1}, {4, 1}, {2, 2}, {3, 2}}));
    EXPECT_EQ(radius_frames(1, 2, 4), (Frames{{1, 0}}));
    EXPECT_EQ(radius_frames(0, 0, 4), (Frames{{0, 0}}));
    EXPECT_EQ(radius_frames(6, 8, 1), (Frames{{6, 0}, {7, 1}, {5, 1}}));
}

TEST(NavEdit, RadiusKeysUndoAndHint) {
    Fixture f;
    EXPECT_EQ(hint_text(f.edit),
              "editing (E): drag a frame  radius 4 (-/=)  reset (Backspace)  undo (Z)  save (Ctrl+S)\nflags: jump (1) drift left "
              "(2) right (3) turbo (4), Shift: the radius too\n0 frames moved, 0 flagged here");
    EditKeys minus;
    minus.minus = true;
    for (int i = 0; i < 6; ++i) apply_keys(f.edit, f.level, minus);
    EXPECT_EQ(f.edit.radius, 0u);
    EditKeys equal;
    equal.equal = true;
    for (int i = 0; i < 40; ++i) apply_keys(f.edit, f.level, equal);
    EXPECT_EQ(f.edit.radius, 32u);
    // Z with an empty history changes nothing.
    EditKeys undo;
    undo.undo = true;
    apply_keys(f.edit, f.level, undo);
    EXPECT_FALSE(f.edit.unsaved);
    // Editing off: only E counts, and the hint says so.
    EditKeys toggle;
    toggle.toggle = true;
    apply_keys(f.edit, f.level, toggle);
    apply_keys(f.edit, f.level, equal);
    EXPECT_EQ(f.edit.radius, 32u);
    EXPECT_EQ(hint_text(f.edit), "editing: off (E)");
}

TEST(NavEdit, FlagTogglesResetAndUndo) {
    Fixture f;
    f.edit.selection = {{0, 2}};
    // 2 on drift-right: drift-left set, drift-right cleared; again: both clear.
    apply_keys(f.edit, f.level, f.key(0x0800));
    EXPECT_EQ(f.level.nav_paths[0].frames[2].flags, 0x0800);
    ASSERT_EQ(f.edit.tables.flags.size(), 1u);
    EXPECT_EQ(f.edit.tables.flags[0].was, 0x1000);
    EXPECT_TRUE(f.edit.unsaved);
    apply_keys(f.edit, f.level, f.key(0x0800));
    EXPECT_EQ(f.level.nav_paths[0].frames[2].flags, 0);
    // 3 brings drift-right back: the unamended flags, so no change is stored.
    apply_keys(f.edit, f.level, f.key(0x1000));
    EXPECT_EQ(f.level.nav_paths[0].frames[2].flags, 0x1000);
    EXPECT_TRUE(f.edit.tables.flags.empty());
    EXPECT_EQ(f.edit.history.size(), 3u);
    // Shift: the radius frames too (radius 1: frames 1, 2, 3); then Backspace resets them.
    f.edit.radius = 1;
    EditKeys jump = f.key(0x0400);
    jump.shift = true;
    apply_keys(f.edit, f.level, jump);
    EXPECT_EQ(f.edit.tables.flags.size(), 3u);
    EXPECT_EQ(f.level.nav_paths[0].frames[3].flags, 0x0400);
    EXPECT_NE(hint_text(f.edit).find("0 frames moved, 3 flagged here, not saved"), std::string::npos);
    EditKeys reset;
    reset.reset = true;
    apply_keys(f.edit, f.level, reset);
    EXPECT_TRUE(f.edit.tables.flags.empty());
    EXPECT_EQ(f.level.nav_paths, five_frames());
    // Undo twice: back to the three jump flags, then to none.
    EditKeys undo;
    undo.undo = true;
    apply_keys(f.edit, f.level, undo);
    EXPECT_EQ(f.edit.tables.flags.size(), 3u);
    EXPECT_EQ(f.level.nav_paths[0].frames[1].flags, 0x0400);
}

TEST(NavEdit, DragsFollowTheGround) {
    Fixture f;
    f.edit.radius = 0;
    f.edit.selection = {{0, 1}};
    begin_drag(f.edit, f.level);
    ASSERT_TRUE(f.edit.drag);
    EXPECT_EQ(f.edit.drag->entries[0].lift, 40);
    // A ray straight down onto (3, 0, 2): the frame lands at the hit plus its lift.
    ASSERT_TRUE(drag_to(f.edit, f.level, {3.0f, 10.0f, 2.0f}, {0.0f, -1.0f, 0.0f}));
    EXPECT_EQ(f.level.nav_paths[0].frames[1].pos, (loader::level::SVec3{300, 40, 200}));
    EXPECT_EQ(f.level.nav_paths[0].frames[0].pos, five_frames()[0].frames[0].pos);
    EXPECT_EQ(f.edit.tables.positions.size(), 1u);
    EXPECT_NE(hint_text(f.edit).find("1 frames moved"), std::string::npos);
    // A ray that misses the track changes nothing.
    EXPECT_FALSE(drag_to(f.edit, f.level, {3.0f, 10.0f, 2.0f}, {0.0f, 1.0f, 0.0f}));
    // Back to where it was: the change goes.
    ASSERT_TRUE(drag_to(f.edit, f.level, {-5.0f, 10.0f, 0.0f}, {0.0f, -1.0f, 0.0f}));
    EXPECT_TRUE(f.edit.tables.positions.empty());
    EXPECT_NE(hint_text(f.edit).find("0 frames moved"), std::string::npos);
    end_drag(f.edit);
    EXPECT_FALSE(f.edit.unsaved) << "a drag that ends where it began is no edit";
    EXPECT_TRUE(f.edit.history.empty());

    // Radius 2 on five frames: the neighbours follow by the cosine weight (1/2 at distance 1 of m 3
    // is 0.75, at 2 it is 0.25).
    f.edit.radius = 2;
    f.edit.selection = {{0, 2}};
    begin_drag(f.edit, f.level);
    ASSERT_TRUE(drag_to(f.edit, f.level, {0.0f, 10.0f, 4.0f}, {0.0f, -1.0f, 0.0f}));
    EXPECT_EQ(f.level.nav_paths[0].frames[2].pos.z, 400);
    EXPECT_EQ(f.level.nav_paths[0].frames[1].pos.z, 300);
    EXPECT_EQ(f.level.nav_paths[0].frames[3].pos.z, 300);
    EXPECT_EQ(f.level.nav_paths[0].frames[0].pos.z, 100);
    EXPECT_EQ(f.level.nav_paths[0].frames[0].pos.y, 40) << "ground under it plus its lift";
    // E ends the drag like a release: one step of the history, unsaved.
    EditKeys toggle;
    toggle.toggle = true;
    apply_keys(f.edit, f.level, toggle);
    EXPECT_FALSE(f.edit.drag);
    EXPECT_TRUE(f.edit.unsaved);
    EXPECT_EQ(f.edit.history.size(), 1u);
}

TEST(NavEdit, SaveIntoAMissingFolderFails) {
    Fixture f;
    f.edit.selection = {{0, 0}};
    apply_keys(f.edit, f.level, f.key(0x0001));
    EditKeys save;
    save.save = true;
    const auto toasts = apply_keys(f.edit, f.level, save);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_TRUE(toasts[0].text.starts_with("not saved: " + f.edit.source.string() + ": ")) << toasts[0].text;
    EXPECT_EQ(toasts[0].duration_ms, 3000u);
    EXPECT_FALSE(std::filesystem::exists(f.edit.source.parent_path()));
    const std::string hint = hint_text(f.edit);
    EXPECT_NE(hint.find(", not saved\nnot saved: "), std::string::npos) << hint;
}

TEST(NavEdit, MakeReadsTheSourceOrFallsBack) {
    support::TempDir tmp;
    const auto& dir = tmp.path();
    loader::nav_amend::NavAmendments table;
    table.set_flags({0, 1, 5, 0, 0x400});
    {
        std::ofstream(dir / "good.txt") << loader::nav_amend::write(table);
        std::ofstream(dir / "bad.txt") << "[[[";
    }
    EXPECT_EQ(NavEdit::make(dir / "good.txt", {}).tables, table);
    EXPECT_EQ(NavEdit::make(dir / "bad.txt", {}).tables, loader::nav_amend::builtin());
    EXPECT_EQ(NavEdit::make(dir / "none.txt", {}).tables, loader::nav_amend::builtin());
}

// The whole editor in an app: the level sync, a hover and drag by the scripted cursor, Ctrl+S,
// and Z.
TEST(NavEdit, HeadlessFlow) {
    support::TempDir tmp;
    const auto source = tmp.path() / "amendments.txt";

    engine::App app;
    app.init_resource<engine::input::Keyboard>();
    app.init_resource<engine::input::Mouse>();
    app.add_message<toast::Toast>();
    app.add_message<command::Action>();
    app.add_plugin(nav::NavPlugin{});
    app.add_plugin(NavEditPlugin{});
    engine::World& w = app.world();
    w.insert_resource(NavEdit::make(source, [](std::uint32_t track) -> std::optional<NavPaths> {
        if (track != TRACK) return std::nullopt;
        return five_frames();
    }));
    w.resource_mut<NavEdit>().tables = {};
    loader::level::Level level = support::parse_lev(support::build_lev(support::drivable_lev_spec()).bytes);
    w.insert_resource(scene::LoadedLevel{level, TRACK});
    engine::Window window;
    window.physical_width = 200;
    window.physical_height = 100;
    w.insert_resource(window);
    // Looking straight down from 20 units above the origin.
    engine::Camera camera;
    camera.projection = engine::Perspective{1.5707964f, 0.1f, std::nullopt};
    const glm::mat4 pose = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 20.0f, 0.0f)), -1.5707964f,
                                       glm::vec3(1.0f, 0.0f, 0.0f));
    w.spawn(fly::FlyCamera{}, camera, engine::GlobalTransform{pose});

    auto& keys = w.resource_mut<engine::input::Keyboard>();
    const auto frame = [&] {
        app.update();
        w.resource_mut<engine::input::Keyboard>().clear_just();
        w.resource_mut<engine::input::Mouse>().buttons.clear_just();
    };
    frame();
    EXPECT_EQ(w.resource<scene::LoadedLevel>().level.nav_paths, five_frames());
    // "e" typed into the open command line does not switch editing.
    w.insert_resource(command::CommandLine{});
    w.resource_mut<command::CommandLine>().open = true;
    keys.press(engine::KeyCode::KeyE);
    frame();
    EXPECT_FALSE(w.resource<NavEdit>().editing);
    w.resource_mut<command::CommandLine>().open = false;
    keys.release(engine::KeyCode::KeyE);
    keys.press(engine::KeyCode::KeyE);
    frame();
    ASSERT_TRUE(w.resource<NavEdit>().editing);

    // Frame 2 of path 0 is at the origin, the centre of the 100 x 50 logical view.
    const auto project = [&](glm::vec3 p) { return *engine::world_to_viewport(camera.projection, {{200, 100}, 1.0f}, pose, p); };
    const glm::vec2 centre = project(nav::display_position(five_frames()[0].frames[2]));
    auto& mouse = w.resource_mut<engine::input::Mouse>();
    mouse.position = centre + glm::vec2(3.0f, 0.0f);
    frame();
    ASSERT_EQ(w.resource<NavEdit>().selection, (std::optional<std::pair<std::size_t, std::size_t>>{{0, 2}}));
    w.resource_mut<NavEdit>().radius = 0;
    mouse.buttons.press(engine::input::MouseButton::Left);
    frame();
    ASSERT_TRUE(w.resource<NavEdit>().drag);
    mouse.position = project({0.0f, 0.0f, 3.0f});
    frame();
    const auto moved = w.resource<scene::LoadedLevel>().level.nav_paths[0].frames[2].pos;
    EXPECT_NEAR(moved.z, 300, 2);
    EXPECT_EQ(moved.y, 40);
    mouse.buttons.release(engine::input::MouseButton::Left);
    frame();
    EXPECT_FALSE(w.resource<NavEdit>().drag);
    EXPECT_TRUE(w.resource<NavEdit>().unsaved);
    EXPECT_EQ(w.resource<NavEdit>().history.size(), 1u);

    // Ctrl+S writes the table; it reads back the same.
    keys.press(engine::KeyCode::ControlLeft);
    keys.press(engine::KeyCode::KeyS);
    frame();
    keys.release_all();
    EXPECT_FALSE(w.resource<NavEdit>().unsaved);
    std::ifstream in(source);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto parsed = loader::nav_amend::parse(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, w.resource<NavEdit>().tables);
    ASSERT_EQ(parsed->positions.size(), 1u);
    EXPECT_EQ(parsed->positions[0].track, TRACK);

    // Z: the level's paths as they were.
    keys.press(engine::KeyCode::KeyZ);
    frame();
    EXPECT_EQ(w.resource<scene::LoadedLevel>().level.nav_paths, five_frames());
    EXPECT_TRUE(w.resource<NavEdit>().unsaved);

    // A new level of the same track (a rebuilt scene) is taken up again by the sync.
    w.insert_resource(scene::LoadedLevel{level, TRACK});
    w.resource_mut<NavEdit>().selection = {{0, 1}};
    mouse.position = glm::vec2(0.0f, 0.0f);
    frame();
    EXPECT_FALSE(w.resource<NavEdit>().selection);
    EXPECT_EQ(w.resource<scene::LoadedLevel>().level.nav_paths, five_frames());
}

}  // namespace
}  // namespace client::nav_edit
