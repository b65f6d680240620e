/*
 * Checks with fixed numbers how long a correction is smoothed, what share of it one step keeps,
 * and when it is too large to be smoothed at all.
 */
#include <gtest/gtest.h>

#include "client/common/smoothing.hpp"

namespace {

using namespace client::kart;
using std::chrono::milliseconds;

TEST(KartSmoothing, SmoothingTimeAndDecay) {
    const Smoothing ping{Smoothing::Ping{}}, replay{Smoothing::Replay{}}, zero{std::chrono::nanoseconds(0)};
    struct Case {
        const Smoothing* mode;
        std::optional<std::chrono::nanoseconds> ping;
        float depth;
        double seconds;
        float decay;
    };
    // The factors fit 0.01^(1 / (60 t)): 0.200 s gives 0.01^(1/12) = 0.6813. A ping of 300 ms
    // gives 0.330 s, while one of 20 ms stops at 0.100 s.
    for (const Case c : {Case{&ping, std::nullopt, 2.0f, 0.200, 0.6813f}, Case{&ping, milliseconds(300), 2.0f, 0.330, 0.7925f},
                         Case{&ping, milliseconds(20), 2.0f, 0.100, 0.4642f}, Case{&replay, std::nullopt, 2.0f, 0.100, 0.4642f},
                         Case{&zero, milliseconds(100), 2.0f, 0.0, 0.0f}}) {
        const double t = smoothing_seconds(*c.mode, c.ping, c.depth);
        EXPECT_NEAR(t, c.seconds, 1e-6);
        // Zero seconds must come out as factor 0, not as a division by zero.
        EXPECT_NEAR(decay_factor(t), c.decay, 1e-4f) << t;
    }
    // Eight frames of re-simulation raise the depth from 2.0 to 3.8 and the replay time to ~160 ms.
    const float depth = next_resim_depth(2.0f, 8);
    // The numbers fit 2.0 + 0.3 * (8 - 2.0) = 3.8, a step towards the new count, not a jump to it.
    EXPECT_NEAR(depth, 3.8f, 1e-5f);
    EXPECT_NEAR(smoothing_seconds(replay, std::nullopt, depth), 0.160, 1e-3);
}

TEST(KartSmoothing, CorrectionLimitAndScaleClamp) {
    EXPECT_TRUE(correction_jumps(5.0f, 0.5f, 1));   // limit 4.0
    EXPECT_FALSE(correction_jumps(5.0f, 0.5f, 4));  // limit 6.0
    EXPECT_FALSE(correction_jumps(4.0f, 0.0f, 1));
    EXPECT_NEAR(corrected_scale(1.0f, 0.1f, 1.0f), 4.0f, 1e-6f);  // ten times smaller
    EXPECT_NEAR(corrected_scale(1.0f, 0.1f, 3.0f), 4.0f, 1e-6f);
    EXPECT_NEAR(corrected_scale(0.5f, 1.0f, 1.0f), 0.5f, 1e-6f);
}

}  // namespace
