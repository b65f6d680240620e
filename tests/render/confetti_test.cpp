/*
 * Steps the confetti through make_confetti() and checks how many pieces appear, their colours,
 * their fall and the vertices built from them. One Confetti state carries the previous and the
 * current step, so tests of movement or blending call make_confetti() twice before they compare.
 * confetti_vertices() then blends the two steps, and hold() makes them equal.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "render/confetti.hpp"

namespace {

namespace cf = render::confetti;

// The mean of the four corners, so a piece turning about its middle does not register as a fall.
float centre_y(const cf::ConfettiPiece& p) {
    return (p.corners[0][1] + p.corners[1][1] + p.corners[2][1] + p.corners[3][1]) * 0.25f;
}

TEST(Confetti, ShownByModeAndWin) {
    struct Case {
        cf::ConfettiMode mode;
        bool won;
        std::size_t pieces;
    };
    for (const Case c : {Case{cf::ConfettiMode::Auto, false, 0}, Case{cf::ConfettiMode::Auto, true, 250},
                         Case{cf::ConfettiMode::On, false, 250}, Case{cf::ConfettiMode::Off, true, 0}}) {
        cf::Confetti state;
        // Without this call the cases expecting 0 pieces would pass on a state that was empty from
        // the start.
        cf::make_confetti(state, cf::ConfettiMode::On, false, {0, 0, 0}, 0);  // a running shower first
        cf::make_confetti(state, c.mode, c.won, {0, 0, 0}, 0);
        EXPECT_EQ(state.current.size(), c.pieces);
        EXPECT_EQ(state.count, static_cast<std::int32_t>(c.pieces));
        // The timer reads the same whether or not pieces are shown.
        EXPECT_EQ(state.timer, 4);
    }
}

TEST(Confetti, ColoursCycleFromMagenta) {
    cf::Confetti state;
    cf::make_confetti(state, cf::ConfettiMode::On, false, {0, 0, 0}, 0);
    // Counters 5, 4, 3, 2, 1, 6: magenta, blue, yellow, green, red, cyan.
    const std::array<std::array<bool, 3>, 6> lit{{{true, false, true},
                                                  {false, false, true},
                                                  {true, true, false},
                                                  {false, true, false},
                                                  {true, false, false},
                                                  {false, true, true}}};
    for (std::size_t i = 0; i < 12; ++i) {
        const auto& col = state.current[i].color;
        // Only whether a channel is lit is compared, so brightness may vary; piece 7 must match
        // entry 7 % 6 = 1, blue.
        for (std::size_t ch = 0; ch < 3; ++ch) EXPECT_EQ(col[ch] > 0.0f, lit[i % 6][ch]) << i << " " << ch;
        EXPECT_FLOAT_EQ(col[3], 1.0f);
    }
    // A copy, because the next call replaces the current pieces.
    const auto first = state.current;
    cf::make_confetti(state, cf::ConfettiMode::On, false, {0, 0, 0}, 0);
    for (std::size_t i = 0; i < 250; ++i) {
        for (std::size_t ch = 0; ch < 3; ++ch) EXPECT_EQ(first[i].color[ch] > 0.0f, state.current[i].color[ch] > 0.0f);
    }
}

TEST(Confetti, FallsTwentyUnitsAStepAndWraps) {
    cf::Confetti state;
    const std::array<std::int16_t, 3> cam{300, -200, 1000};
    // The same camera in both calls leaves the fall as the only vertical movement.
    cf::make_confetti(state, cf::ConfettiMode::On, false, cam, 512);
    cf::make_confetti(state, cf::ConfettiMode::On, false, cam, 512);
    ASSERT_EQ(state.previous.size(), 250u);
    int falling = 0, wrapped = 0;
    for (std::size_t i = 0; i < 250; ++i) {
        const float dy = centre_y(state.current[i]) - centre_y(state.previous[i]);
        if (std::abs(dy + 0.2f) < 1e-3f) ++falling;
        else if (std::abs(dy - (20.48f - 0.2f)) < 1e-3f) ++wrapped;
    }
    // A piece that moved by any other distance lands in neither count and fails here.
    EXPECT_EQ(falling + wrapped, 250);
    // With a fall of 0.2 in a height of 20.48, about 250 * 0.2 / 20.48 = 2.4 evenly spread pieces
    // wrap per step, so 10 is a wide margin.
    EXPECT_GE(falling, 240);
    // Across the view the cube reaches 20.48 units ahead; up and down it is centred on the camera.
    for (const auto& p : state.current) {
        // Camera height -200 becomes -2.0 at 100 units to 1. Half the cube is 10.24, and the extra
        // 0.2 allows for corners reaching past a piece's centre.
        for (const auto& c : p.corners) EXPECT_LT(std::abs(c[1] + 2.0f), 10.24f + 0.2f);
    }
}

TEST(Confetti, HoldKeepsThePictureStill) {
    cf::Confetti state;
    cf::make_confetti(state, cf::ConfettiMode::On, false, {0, 0, 0}, 0);
    cf::make_confetti(state, cf::ConfettiMode::On, false, {0, 0, 0}, 0);
    cf::hold(state);
    EXPECT_EQ(state.previous, state.current);
}

}  // namespace

namespace {

TEST(Confetti, ShownHalfwayUnlessWrapped) {
    cf::Confetti state;
    cf::make_confetti(state, cf::ConfettiMode::On, false, {0, 0, 0}, 0);
    cf::make_confetti(state, cf::ConfettiMode::On, false, {0, 0, 0}, 0);
    std::vector<std::array<float, 3>> pos;
    std::vector<std::array<float, 4>> col;
    cf::confetti_vertices(state, 0.5f, pos, col);
    ASSERT_EQ(pos.size(), 1000u);
    int halfway = 0, jumped = 0;
    for (std::size_t i = 0; i < 250; ++i) {
        const float now = centre_y(state.current[i]);
        const float shown = (pos[4 * i][1] + pos[4 * i + 1][1] + pos[4 * i + 2][1] + pos[4 * i + 3][1]) * 0.25f;
        // The current step lies 0.2 below the previous one, so halfway is 0.1 above it. A wrapped
        // piece is shown at its current place, since blending would put it in the middle of the
        // cube.
        if (std::abs(shown - (now + 0.1f)) < 1e-3f) ++halfway;
        else if (std::abs(shown - now) < 1e-4f) ++jumped;
        EXPECT_EQ(col[4 * i + 3], state.current[i].color);
    }
    EXPECT_EQ(halfway + jumped, 250);
    EXPECT_GT(jumped, 0);  // some pieces wrap between these two steps

    // Off: nothing shown, every vertex at zero.
    cf::make_confetti(state, cf::ConfettiMode::Off, true, {0, 0, 0}, 0);
    // pos still holds the last picture, so the call has to overwrite it.
    cf::confetti_vertices(state, 0.5f, pos, col);
    for (const auto& p : pos) EXPECT_EQ(p, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(cf::confetti_indices().size(), 1500u);
    // Six indices make one piece, so index 7 is the second of piece 1, whose vertices are 4 to 7.
    EXPECT_EQ(cf::confetti_indices()[7], 6u);
}

}  // namespace
