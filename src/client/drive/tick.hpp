#pragma once
// The drive tick: once per fixed step it decides whether a race must be set up, gathers every pad
// that is due (remote pads, relayed pads of players who left, the computer drivers' pads and the
// local pad), hands them to the rollback session, sends its own pads and state hashes to the
// network thread, advances the race by at most one new frame and lets presentation follow it.
// Nothing here reads a clock: the fixed step is the only time, everything else counts frames.
//
// `run_tick` is the whole logic as a plain function over references, so that it can be driven
// without an engine; the engine system gathers the references and calls it.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/drive/brains_set_up.hpp"
#include "client/common/race.hpp"
#include "client/common/toast.hpp"
#include "instance/instances.hpp"
#include "loader/level.hpp"
#include "race/pad.hpp"
#include "race/race.hpp"
#include "race/rollback.hpp"

namespace client::drive {

using RaceRollback = race::rollback::Rollback<race::Race>;

// Resource: the rollback session of the current race, the level's starting instance lists (each
// new race takes a copy) and the slot the view follows: the local slot, or the watched one.
struct RaceSession {
    std::optional<RaceRollback> rollback;
    instance::LevelInstances instances;
    std::uint32_t viewed_slot = 0;
};

// What the tick sends to the network thread; absent outside a lobby.
class NetSink {
public:
    virtual ~NetSink() = default;
    virtual void send_pad(race::Pad pad) = 0;
    virtual void send_bot_pads(std::vector<race::Pad> pads) = 0;
    virtual void relay_pads(std::uint32_t slot, std::uint32_t first, std::vector<race::Pad> pads) = 0;
    virtual void tick_hash(std::uint32_t tick, std::uint64_t hash) = 0;
};

// A stepped frame, as presentation and sound get it.
struct SteppedFrame {
    const std::vector<race::KartFrame>* karts = nullptr;
    std::uint32_t followed_slot = 0;
    bool followed_changed = false;
    int camera_step = 0;
};

// The places where other parts of the program join the tick. Every hook may be left empty.
struct TickHooks {
    // A new online race with brain bots on the machine that makes their pads: load the policy and
    // make one brain per slot. Returns what drives them, or the error text when nothing can.
    std::function<util::Result<BrainsSetUp>(const race::Race&, std::span<const std::uint32_t> bot_slots)> brains_setup;
    // The policy bots' stage for frame `f`: (slot, pad) per brain, the local autopilot included;
    // empty when no policy is loaded or a brain's kart already has its pad.
    std::function<std::vector<std::pair<std::uint32_t, race::Pad>>(const RaceRollback&, std::uint32_t f)> bot_stage;
    // The race stopped stepping (pause or freeze offline; online a late player or a start not yet
    // given): presentation freezes its interpolation.
    std::function<void()> freeze_presentation;
    // A re-simulation is about to run: the karts as they were, and afterwards the frames redone.
    std::function<void(const std::vector<race::KartSim>& before, std::uint32_t frames)> correction;
    // A frame was stepped.
    std::function<void(const SteppedFrame&)> present;
    // A race was just set up (online possibly long before its first frame is stepped).
    std::function<void(const RaceRollback&)> set_up;
};

// The tick's own state between runs.
struct TickState {
    std::uint32_t wait = 0;
    std::uint32_t previous_buttons = 0;
    // The last run took no step, and presentation was told.
    bool frozen = false;
};

// Everything one run reads and writes besides its own state.
struct TickWorld {
    RaceSession& session;
    const loader::level::Level& level;
    std::uint32_t level_track = 0;
    // The lobby's current race; null between races and outside a lobby.
    lobby::LobbyRace* lobby_race = nullptr;
    // Null without a network handle.
    NetSink* net = nullptr;
    bool pause_open = false;
    bool* restart_requested = nullptr;
    bool freeze = false;
    std::uint32_t* single_steps = nullptr;
    bool debug_hud = false;
    // The racer this machine drives offline.
    race::KartSetup local_racer;
    // A racer's set-up for a lobby race (its character's animation frame counts).
    std::function<race::KartSetup(std::uint8_t character)> racer_setup;
    // The game track id of the loaded level, for the retail bots' paths.
    std::optional<std::uint8_t> game_track;
    // Samples the local pad (keyboard, gamepads, bindings).
    std::function<race::Pad()> read_pad;
    std::vector<toast::Toast>* toasts = nullptr;
    // The network status line, when the overlay has one.
    std::string* status = nullptr;
    TickHooks hooks;
};

// The notice that the brain asked for could not be read and the built-in one drives the bots.
toast::Toast unreadable_brain_toast(std::string text);

// One run of the tick.
void run_tick(TickState& state, TickWorld& world);

// "NET {frame} you p{i}/{n}[ (waiting)]  predicting {depth}  rollbacks {r} ({t} ticks)" and one
// "  DESYNC with p{slot} at {tick}" per report.
std::string status_text(const lobby::LobbyRace& race, std::size_t players, std::uint32_t frame, std::uint32_t depth);

// (slot, neutral pad) for every slot from `first` to `end` - 1.
std::vector<std::pair<std::uint64_t, race::Pad>> neutral_pads(std::uint64_t first, std::uint64_t end);

// (place, kart index) of every kart from `first` to `end` - 1 whose flag is not set.
std::vector<std::pair<std::int16_t, std::uint64_t>> collect_indices(const std::vector<bool>& flags, std::uint64_t first,
                                                                    std::uint64_t end, const race::Race& race);

// The Euclidean remainder of `i` by `n` (n > 0).
std::int64_t wrap_index(std::int64_t i, std::int64_t n);

}  // namespace client::drive
