// The brain bots' float pin: a brain with fine weights, read from a file the test writes, on
// inputs where a fused multiply-add or another rounding mode changes the last bit of a logit and
// so the pad. The bits below were recorded under the pin (IEEE single precision, each product
// rounded before it is added, round-to-nearest); a build that contracts the learned code, or a
// rounding mode left set by someone else, gives other bits and another steering byte.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>

#include "client/learned/brains.hpp"
#include "fmt/format.h"
#include "support/bot_lanes.hpp"
#include "support/brain_builder.hpp"
#include "support/lev_level.hpp"
#include "support/support.hpp"

namespace {

using namespace client::learned;

// Logit 0 = A obs[32] + W obs[48], summed from input 0 up: the product W obs[48] is added to a
// running sum of A, the place where a contracting compiler fuses. Logit 8 is the bias PIN_SUM
// alone: logit 0's value for obs[48] = 0.75 under the pin, so the greedy steering head sees a tie,
// which the later index wins; a fused sum is one unit in the last place above it.
constexpr std::uint32_t A_BITS = 0x3f4f0110;  // 0.80860996...
constexpr std::uint32_t W_BITS = 0x3f0e5657;  // 0.55600494...
constexpr std::uint32_t PIN_SUM_BITS = 0x3f9ce0e8;
constexpr std::size_t IN_ONE = 32;     // 1 for a kart in kart state 0
constexpr std::size_t IN_STEER = 48;   // (last steering index - 4) / 4

float f(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::string hex(float v) { return fmt::format("{:#010x}", std::bit_cast<std::uint32_t>(v)); }
std::string hex(std::uint32_t v) { return fmt::format("{:#010x}", v); }

std::vector<std::uint8_t> fine_brain() {
    std::vector<float> weights(17 * 51, 0.0f);
    std::vector<float> bias(17, 0.0f);
    weights[0 * 51 + IN_ONE] = f(A_BITS);
    weights[0 * 51 + IN_STEER] = f(W_BITS);
    bias[8] = f(PIN_SUM_BITS);
    bias[9] = 1.0f;   // gas
    bias[12] = 1.0f;  // no hop
    bias[15] = 1.0f;  // no second hop
    return support::brain_file({{"actor.l0.weight", {17, 51}, weights}, {"actor.l0.bias", {17}, bias}});
}

Brains loaded_brain(const support::TempDir& dir) {
    const auto file = dir / "fine.safetensors";
    support::write_file(file, fine_brain());
    Brains b;
    b.override_path = file;
    const auto name = load_policy(b);
    EXPECT_TRUE(name) << name.error();
    return b;
}

constexpr int MODES[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};

const char* mode_name(int mode) {
    switch (mode) {
        case FE_TONEAREST: return "to nearest";
        case FE_UPWARD: return "upward";
        case FE_DOWNWARD: return "downward";
        default: return "toward zero";
    }
}

TEST(FloatPin, LogitBitsUnderThePinInEveryRoundingMode) {
    support::TempDir dir;
    Brains b = loaded_brain(dir);
    ASSERT_TRUE(b.network);
    // (obs[48], logit 0 under the pin, whether a fused multiply-add gives another value). The
    // unfused rows still need round-to-nearest: a directed mode rounds their sum elsewhere.
    struct Row {
        std::uint32_t in, out;
        bool fma_differs;
    } rows[] = {
        {0x3f400000, PIN_SUM_BITS, true},  // 0.75: the fused sum is one unit above
        {0x3e8e3f55, 0x3f768c9e, true},    // 0.27782694: one unit below
        {0xbf0db39f, 0x3f0037a4, true},    // -0.55352205: one unit below
        {0xbf6ccd5e, 0x3e96ae90, true},    // -0.92500865: one unit above
        {0x3e800000, 0x3f7296a6, false},   // 0.25: an exact product
    };
    for (const Row& row : rows) {
        const float fused = std::fma(f(W_BITS), f(row.in), f(A_BITS));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(fused) != row.out, row.fma_differs) << hex(row.in);
        std::array<float, 51> in{};
        in[IN_ONE] = 1.0f;
        in[IN_STEER] = f(row.in);
        for (const int mode : MODES) {
            std::array<float, 17> out{};
            std::fesetround(mode);
            evaluate(*b.network, in, out, b.scratch);
            const int after = std::fegetround();
            std::fesetround(FE_TONEAREST);
            EXPECT_EQ(hex(out[0]), hex(row.out)) << "input " << hex(row.in) << ", rounding " << mode_name(mode);
            EXPECT_EQ(hex(out[8]), hex(PIN_SUM_BITS));
            EXPECT_EQ(after, mode) << "the caller's rounding mode comes back";
        }
    }
}

TEST(FloatPin, TheTieBecomesTheSameSteeringByteInEveryRoundingMode) {
    static const loader::level::Level level =
        support::parse_lev(support::build_lev(support::race_ring_bot_lanes_lev_spec()).bytes);
    support::TempDir dir;
    Brains brains = loaded_brain(dir);
    ASSERT_TRUE(brains.network);
    std::vector<race::KartSetup> setup(2);
    race::RaceSettings settings;
    settings.online = true;
    race::Race r = race::Race::make(level, instance::LevelInstances{}, setup, settings);
    auto& k = r.karts[1].driver;
    k.actions_flag_set |= 1u;
    k.kart_state = 0;
    std::uint64_t rng = SPLITMIX_START;
    auto made = BrainBot::make(level, 0, r, 1, std::nullopt, 90, 1, rng);
    ASSERT_TRUE(made);
    made->last_steer = 7;  // obs[48] = 0.75
    made->item_countdown = 1000;
    const StepWorld w{level, r};
    for (const int mode : MODES) {
        brains.bots = {*made};
        std::fesetround(mode);
        const auto pads = step_bots(brains, w);
        const int after = std::fegetround();
        std::fesetround(FE_TONEAREST);
        ASSERT_EQ(pads.size(), 1u);
        // Steering index 8 (the later of the tied logits), the gas, no hop: a fused sum wins the
        // head with index 0, steering byte 1.
        EXPECT_EQ(pads[0].second, race::make_pad(race::PAD_GAS, 255, 128)) << fmt::format("{:#x}", pads[0].second)
                                                                              << ", rounding " << mode_name(mode);
        EXPECT_EQ(brains.bots[0].action.steer, 8);
        EXPECT_EQ(after, mode);
    }
}

}  // namespace
