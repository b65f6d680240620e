// The collision probe over the drivable fixture level (a flat 4 x 4 grid at y = 0).
#include <gtest/gtest.h>

#include "client/tools/probe.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using client::probe::ProbeState;

// Changes quad 10 alone in the drivable level, giving it id 77 and checkpoint 3 so that a hit in
// the report can be traced to this quad. The spec is built to bytes and parsed back, so the probe
// works on a level that came through the loader.
loader::level::Level level_with_quad10(std::uint16_t flags, std::uint8_t terrain = 0) {
    support::LevSpec s = support::drivable_lev_spec();
    s.quads[10].flags = flags;
    s.quads[10].terrain = terrain;
    s.quads[10].id = 77;
    s.quads[10].checkpoint = 3;
    return support::parse_lev(support::build_lev(s).bytes);
}

const glm::vec3 ABOVE_QUAD10{1.0f, 5.0f, 1.0f};  // level (100, 500, 100)
const glm::vec3 FORWARD{0.0f, 0.0f, -1.0f};

TEST(Probe, KeysToggleAndTheTextFollows) {
    const loader::level::Level level = level_with_quad10(0x3001);
    ProbeState state;
    std::string text = client::probe::run_probe(state, level, ABOVE_QUAD10, FORWARD, nullptr);
    // The match stops before the number of triangles tested, which is left free.
    EXPECT_TRUE(text.starts_with("probe: down\n  wanted: ground | surface  (F / T to change)\ntriangles tested: ")) << text;
    EXPECT_NE(text.find("\nhit: quad block 10 (id 77), terrain 0, checkpoint 3\nflags 0x3001: reflect1 ground surface\n"
                        "barycentrics "),
              std::string::npos)
        << text;
    // The start at level (100, 500, 100) falls straight down onto the grid at y = 0, so x and z
    // come back unchanged.
    EXPECT_NE(text.find(", hit (100, 0, 100), normal (0.000, 1.000, 0.000) x4096"), std::string::npos) << text;
    EXPECT_EQ(text.find("step flags"), std::string::npos);

    engine::input::Keyboard keys;
    const struct {
        engine::KeyCode key;
        const char* head;
    } steps[] = {{engine::KeyCode::KeyF, "probe: look\n  wanted: ground | surface"},
                 {engine::KeyCode::KeyT, "probe: look\n  wanted: anything"},
                 {engine::KeyCode::KeyF, "probe: down\n  wanted: anything"},
                 {engine::KeyCode::KeyT, "probe: down\n  wanted: ground | surface"}};
    // The state carries over from step to step: F swaps down and look, T swaps the wanted flags,
    // and after F, T, F, T both are back where they began.
    for (const auto& step : steps) {
        keys.clear_just();
        keys.release_all();
        keys.press(step.key);
        client::probe::apply_keys(state, keys);
        text = client::probe::run_probe(state, level, ABOVE_QUAD10, FORWARD, nullptr);
        EXPECT_TRUE(text.starts_with(step.head)) << text;
    }
    // Held, a key does not toggle again.
    keys.clear_just();
    client::probe::apply_keys(state, keys);
    // The last step left T down and "anything" off. Clearing the just-pressed marks without
    // releasing T must leave it off; reacting to a held key would turn it on.
    EXPECT_FALSE(state.anything);
}

TEST(Probe, FlagsMissesAndStepFlags) {
    EXPECT_EQ(client::probe::flag_names(0x3001), "reflect1 ground surface");
    // Sixteen set bits give thirteen names in the next check, so three bits have none, and 0x8 is
    // one of them.
    EXPECT_EQ(client::probe::flag_names(0x8), "");
    EXPECT_EQ(client::probe::flag_names(0xFFFF),
              "reflect1 low-gravity reflect0 no-response trigger echo kill-plane door camera ground surface no-respawn-probe skip-water");

    // Only bit 0x8: found with "anything", shown with an empty name list.
    ProbeState anything;
    anything.anything = true;
    std::string text = client::probe::run_probe(anything, level_with_quad10(0x8), ABOVE_QUAD10, FORWARD, nullptr);
    EXPECT_NE(text.find("\nflags 0x0008: \nbarycentrics"), std::string::npos) << text;

    // Beside the grid: no hit, and only the white segment drawn.
    ProbeState state;
    engine::LineGroup lines;
    text = client::probe::run_probe(state, level_with_quad10(0x1000), {100.0f, 5.0f, 100.0f}, FORWARD, &lines);
    EXPECT_TRUE(text.ends_with("\nno hit")) << text;
    ASSERT_EQ(lines.segments.size(), 1u);
    // The drawn segment begins 0.05 below the start at y = 5 and ends 20.48 below it, which is
    // 2048 level units.
    EXPECT_FLOAT_EQ(lines.segments[0].a.y, 4.95f);
    EXPECT_NEAR(lines.segments[0].b.y, 5.0f - 20.48f, 1e-4f);

    // A trigger quad adds its terrain byte to the step flags and is not a hit.
    text = client::probe::run_probe(state, level_with_quad10(0x1040, 5), ABOVE_QUAD10, FORWARD, nullptr);
    // Flag 0x1000 by itself gives a hit in the next test, so here it is the added 0x40 that turns
    // the quad from a hit into step flags.
    EXPECT_NE(text.find("\nno hit\nstep flags 0x5 (trigger payload / water)"), std::string::npos) << text;
}

TEST(Probe, HitGizmosOnlyWhileEnabled) {
    const loader::level::Level level = level_with_quad10(0x1000);
    ProbeState state;
    engine::LineGroup lines;
    const std::string drawn = client::probe::run_probe(state, level, ABOVE_QUAD10, FORWARD, &lines);
    // Segment, triangle outline, normal, three circles of 32.
    ASSERT_EQ(lines.segments.size(), 1u + 3u + 1u + 96u);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_NEAR(lines.segments[i].a.y, 0.02f, 1e-5f);  // lifted along the normal
    // Index 4 follows the segment and the three outline edges. It is the normal, drawn from the
    // ground up to y = 2.
    EXPECT_NEAR(lines.segments[4].b.y, 2.0f, 1e-5f);
    // Drawing must not alter the report: the same probe without a line group gives the same text.
    EXPECT_EQ(client::probe::run_probe(state, level, ABOVE_QUAD10, FORWARD, nullptr), drawn);
}

// World values are multiplied by 100 and rounded, with halves going away from zero: 0.125 becomes
// 12.5 and then 13, and -0.125 becomes -13. Results outside 16 bits are clamped, so 400 gives
// 40000 and then 32767.
TEST(Probe, LevelUnitsRoundAndSaturate) {
    const struct {
        glm::vec3 world;
        math::SVec3 level;
    } cases[] = {{{0.125f, -0.125f, 1.0f}, {13, -13, 100}},
                 {{327.67f, -327.68f, 0.0f}, {32767, -32768, 0}},
                 {{400.0f, -400.0f, 1e9f}, {32767, -32768, 32767}}};
    for (const auto& c : cases) EXPECT_EQ(client::probe::level_units(c.world), c.level);
}

}  // namespace
