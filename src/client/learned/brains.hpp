#pragma once
// Brain bots: karts driven by a small neural network (the `Policy`). They run outside the race's
// step, on the machine that is player 0 (and for the local autopilot): each frame, before the frame
// is stepped, every bot's lane bookkeeping is brought up to date, its 51 observation numbers are
// built, the network is evaluated and its four heads become a pad. The pads then enter the race as
// ordinary pads, so the race itself stays integer-only; nothing here is ever rolled back.
//
// All float code of the brain bots lives in client/learned and is built without contraction or
// fast-math (the build refuses it elsewhere), with sums in the order written, the functions of
// fmath and round-to-nearest, so a brain bot's pads are the same in every build of the program.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/drive/brains_set_up.hpp"
#include "loader/level.hpp"
#include "race/bot/path.hpp"
#include "race/infer.hpp"
#include "race/pad.hpp"
#include "race/race.hpp"
#include "util/result.hpp"

namespace client::learned {

using TrackId = std::uint32_t;

inline constexpr const char* BUILTIN_NAME = "chain-boost-v1 (built in)";
// The built-in brain's game track whose lane 2 brain bots never use.
inline constexpr TrackId NO_LANE_2_TRACK = 7;

// The built-in brain's file bytes.
std::span<const std::uint8_t> builtin_brain();

// The network prepared for evaluation: each layer's weights transposed (input-major), so that one
// pass over an input updates every output's running sum, which keeps each output's sum in input
// order while the loop runs across outputs.
struct Network {
    struct Layer {
        std::vector<float> weights_t;  // inputs x outputs
        std::vector<float> bias;
        std::size_t inputs = 0;
    };
    std::vector<Layer> layers;
    std::size_t widest = 0;
    static Network from(const race::infer::Policy& policy);
};

// Evaluates the network: out[j] = bias[j] + sum over i of w[j][i] in[i] (from i = 0 up, single
// precision), tanh after every layer but the last. `scratch` holds two buffers of `widest` floats.
void evaluate(const Network& net, std::span<const float> in, std::span<float> out, std::vector<float>& scratch);

// splitmix64: the brain bots' own generator, never the race's.
inline constexpr std::uint64_t SPLITMIX_START = 0x9E3779B97F4A7C14ull;
std::uint64_t splitmix64(std::uint64_t& state);
// A uniform number in [0, 1): the draw's top 24 bits.
float uniform(std::uint64_t& state);

// Action heads over the 17 logits: (first index, count) in head order steer, pedal, hop, hop2.
inline constexpr std::array<std::pair<std::size_t, std::size_t>, 4> HEADS{{{0, 9}, {9, 3}, {12, 3}, {15, 2}}};
// The index of the largest value in IEEE total order, the later one on a tie.
std::size_t greedy(std::span<const float> logits);
// The index sampled with uniform number u from the softmax of the logits.
std::size_t sampled(std::span<const float> logits, float u);

// The steering byte of a steering index 0-8.
std::uint8_t steer_byte(std::uint32_t index);

struct Action {
    std::uint8_t hop2 = 0;
    std::uint8_t pedal = 0;
    std::uint8_t hop = 0;
    std::uint8_t steer = 4;
};

struct Xz {
    std::int64_t x = 0, z = 0;
};

struct StartPlan {
    std::uint32_t hold_from = 0;
    std::uint32_t hold_last = 0;
};

struct BrainBot {
    std::uint64_t slot = 0;
    std::vector<std::uint8_t> lanes;
    std::uint64_t lane = 0;
    race::bot::NavCursor cursor;
    std::vector<std::uint64_t> distances;
    std::int64_t total = 0;
    std::int64_t progress = 0;
    std::int64_t gained = 0;
    std::int64_t best_gained = 0;
    std::int64_t airborne_gain = 0;
    std::uint32_t stall_frames = 0;
    std::uint32_t airborne_frames = 0;
    std::uint32_t since_plant = 0xFFFFFFFFu;
    bool quick_plant = false;
    std::optional<std::int32_t> split_aim;
    std::uint64_t split_frame = 0;
    Xz split_from;
    Xz split_to;
    std::uint32_t takeoff_error = 0;
    std::int32_t takeoff_speed = 0;
    std::int32_t takeoff_y = 0;
    std::int32_t peak_y = 0;
    std::int32_t jump_error = 0;
    bool jump_scored = false;
    std::int16_t last_reserves = 0;
    std::uint8_t last_kart_state = 0;
    std::int8_t last_boosts = 0;
    float reward = 0.0f;
    std::uint32_t hop_timer = 0;
    bool hop_latch = false;
    std::uint8_t last_steer = 4;
    std::uint8_t steer_change = 0;
    Action action;
    std::uint32_t item_countdown = 0;
    std::optional<StartPlan> start_plan;
    std::uint32_t skill = 0;
    std::uint32_t jitter = 0;

    // A brain bot for `slot` of the race, or none when the slot has no kart or no usable lane.
    static std::optional<BrainBot> make(const loader::level::Level& level, TrackId track, const race::Race& race,
                                        std::uint64_t slot, std::optional<std::uint8_t> lane_preference,
                                        std::uint32_t skill, std::uint32_t jitter, std::uint64_t& rng);
};

// (skill, jitter) of a difficulty (80 easy, 160 medium, 240 hard).
std::pair<std::uint32_t, std::uint32_t> difficulty_row(std::uint32_t difficulty);

// Resource: the loaded brain, the bots it drives and their shared generator.
struct Brains {
    std::optional<race::infer::Policy> policy;
    std::optional<Network> network;
    std::optional<std::filesystem::path> override_path;
    std::vector<BrainBot> bots;
    std::optional<TrackId> track;
    bool autopilot = false;
    std::optional<std::uint64_t> autopilot_slot;
    std::uint64_t rng = SPLITMIX_START;
    // Scratch of the evaluation, kept to spare the allocations.
    std::vector<float> scratch;
};

// Loads the brain that `policy_name` names (the override path, else BRAIN_POLICY, else the built-in
// one) into `brains`; its name, or the error text. On failure the loaded brain stays.
util::Result<std::string> load_policy(Brains& brains);
// Loads the built-in brain into `brains` whatever is asked for; its name, or the error text.
util::Result<std::string> load_builtin_policy(Brains& brains);
std::string policy_name(const Brains& brains);

// ---- one frame of the bots ----

// Frame-level inputs of a bot step.
struct StepWorld {
    const loader::level::Level& level;
    const race::Race& race;
};

// Lane bookkeeping, progress, stall, plants, split aim, reward and lane change of one bot for the
// kart as it is now.
void track(BrainBot& bot, const StepWorld& w);

// The 51 observation numbers.
std::array<float, race::infer::OBSERVATIONS> observe(const BrainBot& bot, const StepWorld& w);

// Frames left before the kart may go, or nullopt when the gas is simply held.
std::optional<std::uint32_t> frames_to_go(const race::Race& race, const vehicle::Driver& kart);
// The start-line gas decision (0 or 1) of a kart in kart state 4; makes the plan when due.
std::uint32_t start_gas(BrainBot& bot, const race::Race& race, const vehicle::Driver& kart, std::uint64_t& rng);

// The pad of a bot from its chosen action.
race::Pad make_pad(BrainBot& bot, const StepWorld& w, std::uint64_t& rng);

// The whole step for every bot: tracking, observation, evaluation, action choice and pad. Empty
// when no brain is loaded.
std::vector<std::pair<std::uint32_t, race::Pad>> step_bots(Brains& brains, const StepWorld& w);

// Keeps the list in step with the race's track and the autopilot setting (before each step).
void sync_list(Brains& brains, const loader::level::Level& level, TrackId track, const race::Race& race,
               std::optional<std::uint32_t> local_slot);

// A new online race's bots: the brain loaded and one bot per slot (the last n slots). A brain asked
// for that cannot be read leaves the bots to the built-in one, and says so.
util::Result<drive::BrainsSetUp> setup_race(Brains& brains, const loader::level::Level& level, TrackId track,
                                     const race::Race& race, std::span<const std::uint32_t> slots,
                                     std::uint32_t difficulty);

}  // namespace client::learned
