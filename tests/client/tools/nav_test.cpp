// The bot-path display: drawing, the frame description, the viewer and race texts, the keys.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>

#include "client/common/command.hpp"
#include "client/drive/drive.hpp"
#include "client/tools/nav.hpp"
#include "engine/ecs/system.hpp"
#include "engine/input/keyboard.hpp"

namespace client::nav {
namespace {

using loader::level::NavFrame;
using loader::level::NavPath;
using loader::level::NavPaths;

// Checks the bot-path display without a window: the line segments it draws, the text for a frame,
// the viewer's and the race's texts, and the key and command that switch them. Each test builds
// small paths with frame_at, lets viewer_text, race_text or draw_path fill a LineGroup, and
// recognises markers by counting segments of a colour or posts of a height. Path positions are in
// hundredths of a display unit, and the drawing lifts frames by 0.24. The last test runs the
// plugin in an app, where the state carries over from one update to the next.
NavFrame frame_at(std::int16_t x, std::int16_t y, std::int16_t z, std::uint16_t flags = 0, std::uint8_t special = 0) {
    NavFrame f{};
    f.pos = {x, y, z};
    f.flags = flags;
    f.special_bits = special;
    return f;
}

// Compared with a tolerance, as the colours are converted from sRGB in floating point and need not
// match bit for bit.
bool same_colour(engine::LinearRgba a, glm::vec4 b) {
    return std::abs(a.r - b.r) < 1e-5f && std::abs(a.g - b.g) < 1e-5f && std::abs(a.b - b.b) < 1e-5f &&
           std::abs(a.a - b.a) < 1e-5f;
}
std::size_t count_colour(const engine::LineGroup& g, engine::LinearRgba c) {
    std::size_t n = 0;
    // Looks at the colour of the first end alone.
    for (const auto& s : g.segments) n += same_colour(c, s.color_a) ? 1 : 0;
    return n;
}
// Vertical posts of that height above `at`.
std::size_t posts(const engine::LineGroup& g, glm::vec3 at, float height) {
    std::size_t n = 0;
    for (const auto& s : g.segments) {
        // The height tells the kinds of post apart, since several can stand on the same frame. The
        // segment must start at the foot: one drawn from the top down would not count.
        n += glm::length(s.a - at) < 1e-5f && glm::length(s.b - (at + glm::vec3(0, height, 0))) < 1e-5f ? 1 : 0;
    }
    return n;
}

const EditView OFF;

TEST(Nav, EmptyPathsAndShownStates) {
    using Mode = ShownPaths::Mode;
    const NavPaths none{};
    // The message for a level without paths comes before the shown state, even when the paths are
    // hidden.
    for (const ShownPaths shown : {ShownPaths{Mode::All, 0}, ShownPaths{Mode::Path, 1}, ShownPaths{Mode::Hidden, 0}}) {
        engine::LineGroup g;
        EXPECT_EQ(viewer_text(none, shown, {}, OFF, &g), "no bot paths on this level");
        EXPECT_TRUE(g.segments.empty());
    }
    NavPaths paths{};
    paths[0].frames = {frame_at(0, 0, 0), frame_at(100, 0, 0)};
    engine::LineGroup g;
    // Path 0 has frames but path 1 has none, so the text speaks of the chosen path and not of the
    // level.
    EXPECT_EQ(viewer_text(paths, {Mode::Path, 1}, {}, OFF, &g), "bot paths: this one is empty (N)");
    EXPECT_TRUE(g.segments.empty());
    EXPECT_EQ(viewer_text(paths, {Mode::Hidden, 0}, {}, OFF, &g), "bot paths: hidden (N)");
    EXPECT_TRUE(g.segments.empty());
    // Editing without a selection: the hint alone, no ring.
    EditView editing{true, std::nullopt, "HINT"};
    EXPECT_EQ(viewer_text(paths, {Mode::All, 0}, {}, editing, nullptr), "bot paths (N)\nHINT");

    ShownPaths shown;
    // The cycle is five states long, so five steps end at the default. Two more go from all paths
    // to path 0 and then to path 1.
    for (int i = 0; i < 5; ++i) step_shown(shown);
    EXPECT_EQ(shown, ShownPaths{});
    step_shown(shown);
    step_shown(shown);
    EXPECT_EQ(shown, (ShownPaths{Mode::Path, 1}));
}

TEST(Nav, OneFramePathAndItsMarkers) {
    // Every flag with a marker on one frame: the side and the along vectors are zero.
    NavPaths paths{};
    // The flags add up to 0x1f01. In special 0x13 the 0x10 bit marks a ramp and the 3 picks the
    // entry of head_a and head_b, so the -7 and 9 set below must appear in the description.
    paths[2].frames = {frame_at(100, 200, -300, 0x1101 | 0x0800 | 0x0400 | 0x0200, 0x13)};
    paths[2].head_a[3] = -7;
    paths[2].head_b[3] = 9;
    engine::LineGroup g;
    draw_path(g, paths[2].frames, path_colour(2));
    const glm::vec3 p = display_position(paths[2].frames[0]);
    // 200 / 100 = 2, plus the lift of 0.24.
    EXPECT_NEAR(p.y, 2.24f, 1e-5f);
    // The loop line (zero length), the white sphere (3 x 32), drift ticks, two posts, the ramp ring
    // (32) and the two collapsed lines of the cross.
    EXPECT_EQ(g.segments.size(), 1u + 96u + 2u + 2u + 32u + 2u);
    EXPECT_EQ(count_colour(g, engine::LinearRgba::white()), 96u + 1u);  // sphere + jump post
    EXPECT_EQ(posts(g, p, 1.92f), 1u) << "super-turbo post";
    EXPECT_EQ(posts(g, p, 0.96f), 0u) << "no turbo post under a super turbo";
    EXPECT_EQ(posts(g, p, 1.44f), 1u) << "jump post";
    EXPECT_EQ(count_colour(g, engine::LinearRgba::from_srgb(0.65f, 0.35f, 1.0f)), 32u);
    // With a single frame there is no direction to the next one, so these lines must shrink to a
    // point. Dividing by the zero length would give NaN, which does not equal itself and would
    // fail the comparison.
    for (const auto& s : g.segments) {
        if (same_colour(engine::LinearRgba::from_srgb(1.0f, 0.1f, 0.1f), s.color_a) ||
            same_colour(engine::LinearRgba::from_srgb(1.0f, 0.9f, 0.1f), s.color_a)) {
            EXPECT_EQ(s.a, s.b);
        }
    }

    const std::string text = frame_description(2, 0, paths[2]);
    EXPECT_EQ(text,
              "path 2 frame 0/1  pos (100, 200, -300)  rot [0, 0, 0, 0]\nflags 0x1f01: turbo super-turbo kill-plane jump "
              "drift-left drift-right  terrain 0\ndist 0 (xz 0)  path change 0  go back 0  special 0x13  (ramp 3: xz -7, y 9)");
    NavPath one;
    one.frames = {frame_at(0, 0, 0, 0x1101)};
    // Terrain sits in bits 4 to 7, so 0x50 reads as terrain 5 and turns 0x1101 into 0x1151 without
    // adding a flag name.
    one.frames[0].flags |= 0x50;  // terrain 5
    one.frames[0].rot = {1, 2, 3, 255};
    one.frames[0].dist_to_next_xyz = -4;
    EXPECT_EQ(frame_description(0, 0, one),
              "path 0 frame 0/1  pos (0, 0, 0)  rot [1, 2, 3, 255]\nflags 0x1151: turbo super-turbo drift-right  terrain 5\n"
              "dist -4 (xz 0)  path change 0  go back 0  special 0x00");
    // Neither the terrain bits nor 0x8 have a name, so the list is empty.
    EXPECT_EQ(flag_names(0x8 | 0xF0), "");
}

TEST(Nav, NearestFrameTiesGoToTheLowerPathThenFrame) {
    NavPaths paths{};
    // Frames 1 of path 0 and 0 of path 1 and 2 of path 1 are all 1 unit from the camera.
    paths[0].frames = {frame_at(1000, 0, 0), frame_at(100, 0, 0), frame_at(2000, 0, 0)};
    paths[1].frames = {frame_at(-100, 0, 0), frame_at(3000, 0, 0), frame_at(0, 0, 100)};
    // The camera is at the height at which frames on the ground are drawn, so the three near
    // frames are exactly 1 unit away and the tie rule decides.
    const glm::vec3 camera{0.0f, 0.24f, 0.0f};
    engine::LineGroup g;
    const std::string text = viewer_text(paths, {}, camera, OFF, &g);
    EXPECT_TRUE(text.starts_with("bot paths: all (N)\npath 0 frame 1/3  pos (100, 0, 0)")) << text;
    EXPECT_TRUE(text.ends_with("\nediting: off (E)")) << text;
    // The ring around the described frame: 32 white segments beyond the first-frame spheres.
    EXPECT_EQ(count_colour(g, engine::LinearRgba::white()), 2u * 96u + 32u);
    // Path 1 alone: its frame 0 (lower frame index at equal distance).
    const std::string one = viewer_text(paths, {ShownPaths::Mode::Path, 1}, camera, OFF, nullptr);
    EXPECT_TRUE(one.starts_with("bot paths: 1 (N)\npath 1 frame 0/3")) << one;
    // The editor's selection wins over the nearest frame.
    const std::string selected = viewer_text(paths, {}, camera, {true, std::pair<std::size_t, std::size_t>{1, 2}, "H"}, nullptr);
    EXPECT_TRUE(selected.starts_with("bot paths: all (N)\npath 1 frame 2/3")) << selected;
    EXPECT_TRUE(selected.ends_with("\nH"));
}

// The kept segments must follow every edit that changes the drawing, and only the paths shown.
TEST(Nav, CachedDrawingFollowsEdits) {
    NavPaths paths{};
    paths[0].frames = {frame_at(0, 0, 0), frame_at(500, 0, 0, 0x0400), frame_at(500, 0, 500)};
    paths[2].frames = {frame_at(0, 100, 0, 0x0200), frame_at(-500, 0, 0)};
    // The sizes are compared first, so memcmp does not read past the shorter list. Comparing bytes
    // also catches a change in colour or in the order of the segments.
    const auto same = [](const engine::LineGroup& a, const engine::LineGroup& b) {
        return a.segments.size() == b.segments.size() &&
               std::memcmp(a.segments.data(), b.segments.data(), a.segments.size() * sizeof(engine::LineSegment)) == 0;
    };
    // One cache serves all the checks, so each edit meets the segments kept from the state before
    // it.
    PathCache cache;
    const auto check = [&](const ShownPaths& shown, const char* what) {
        engine::LineGroup cached, fresh;
        // The call without a cache draws afresh and is the reference for both the text and the
        // segments.
        EXPECT_EQ(viewer_text(paths, shown, {}, OFF, &cached, &cache), viewer_text(paths, shown, {}, OFF, &fresh)) << what;
        EXPECT_TRUE(same(cached, fresh)) << what;
    };
    check({}, "first");
    // Nothing has changed since the first call, so this covers reuse of the kept segments.
    check({}, "unchanged");
    paths[0].frames[1].pos.y = 300;
    check({}, "moved");
    paths[0].frames[2].flags = 0x0100;
    check({}, "flagged");
    paths[2].frames[1].special_bits = 0x10;
    check({}, "ramp");
    paths[2].frames.push_back(frame_at(0, 0, -500));
    // The path grows while the view narrows to it, so segments kept for the other paths must not
    // show up.
    check({ShownPaths::Mode::Path, 2}, "added, one path shown");
    paths[0].frames.pop_back();
    check({}, "removed");
}

TEST(Nav, RaceTextRingsTrackedKarts) {
    NavPaths paths{};
    paths[0].frames = {frame_at(0, 0, 0), frame_at(100, 0, 0)};
    paths[1].frames = {frame_at(0, 0, 500)};
    race::Race r;
    r.karts.resize(3);
    // Kart 0 has its place in its nav state, kart 1 in a bot record; the display has to follow
    // both.
    r.karts[0].nav.mode = race::NAV_FOLLOW_LANE;
    r.karts[0].nav.lane = 0;
    r.karts[0].nav.frame = 1;
    r.karts[0].nav.stuck = 3;
    r.karts[0].driver.speed = -12;
    r.karts[1].driver.bot.emplace();
    r.karts[1].driver.bot->path = 1;
    r.karts[1].driver.bot->nav_frame = 0;
    // Kart 2 drives by its pad alone: no record.
    EXPECT_EQ(race_text(paths, r, 0u, false, nullptr), "");
    engine::LineGroup g;
    const std::string text = race_text(paths, r, 0u, true, &g);
    EXPECT_EQ(text, "kart 0: " + frame_description(0, 1, paths[0]) + "\nrelocations 0  stuck 3  reversing 0  speed -12");
    // The 1 is the loop line of the one-frame path, which has the same colour as the ring's 32
    // segments.
    EXPECT_EQ(count_colour(g, path_colour(1)), 1u + 32u) << "kart 1's ring in its path's colour";
    // A local racer without a usable record: no text.
    r.karts[0].nav.frame = 7;
    EXPECT_EQ(race_text(paths, r, 0u, true, nullptr), "");
    EXPECT_EQ(race_text(paths, r, 2u, true, nullptr), "");
}

TEST(Nav, InRaceTogglesOncePerCommand) {
    InRace in_race;
    // Two commands flip the state on and off again: it ends where it began, yet each flip has its
    // own toast.
    const auto toasts = toggle(in_race, 2);
    EXPECT_FALSE(in_race.on);
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[0].text, "(debug) bot paths in the race: on");
    EXPECT_EQ(toasts[1].text, "(debug) bot paths in the race: off");
    EXPECT_EQ(toasts[0].duration_ms, 2000u);
    EXPECT_EQ(toasts[0].size, 28.0f);

    // Through the plugin: two commands in one frame; N ignored while a race is set up.
    engine::App app;
    app.init_resource<engine::input::Keyboard>();
    app.add_message<command::Action>();
    app.add_message<toast::Toast>();
    app.add_plugin(NavPlugin{});
    engine::World& w = app.world();
    // The presence of this resource is what marks a race as set up.
    w.insert_resource(drive::Drive{});
    w.write(command::Action{command::NavPaths{}});
    w.write(command::Action{command::NavPaths{}});
    w.resource_mut<engine::input::Keyboard>().press(engine::KeyCode::KeyN);
    app.update();
    EXPECT_FALSE(w.resource<InRace>().on);
    EXPECT_EQ(w.resource<ShownPaths>(), ShownPaths{});
    w.remove_resource<drive::Drive>();
    // The press of N has not been cleared since the first update, so it takes effect as soon as
    // the race is gone and steps from all paths to path 0.
    app.update();
    EXPECT_EQ(w.resource<ShownPaths>(), (ShownPaths{ShownPaths::Mode::Path, 0}));
}

}  // namespace
}  // namespace client::nav
