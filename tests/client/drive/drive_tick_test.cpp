// The drive tick without an engine: a race session, a lobby race, a recording network sink and
// scripted local pads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/drive/tick.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "util/panic.hpp"
#include "vehicle/driver.hpp"

namespace {

using client::drive::RaceSession;
using client::drive::TickState;
using client::drive::TickWorld;
using client::lobby::LobbyRace;
using race::Pad;

const loader::level::Level& ring() {
    static const loader::level::Level level = support::parse_lev(support::drivable_lev());
    return level;
}

struct Recorder : client::drive::NetSink {
    std::vector<Pad> pads;
    std::vector<std::vector<Pad>> bot_pads;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> relays;  // slot, first
    std::vector<std::pair<std::uint32_t, std::uint64_t>> hashes;
    void send_pad(Pad p) override { pads.push_back(p); }
    void send_bot_pads(std::vector<Pad> p) override { bot_pads.push_back(std::move(p)); }
    void relay_pads(std::uint32_t slot, std::uint32_t first, std::vector<Pad>) override { relays.emplace_back(slot, first); }
    void tick_hash(std::uint32_t tick, std::uint64_t hash) override { hashes.emplace_back(tick, hash); }
};

struct Harness {
    RaceSession session;
    TickState state;
    Recorder net;
    std::vector<client::toast::Toast> toasts;
    std::string status;
    bool restart = false;
    std::uint32_t single_steps = 0;
    Pad local = race::make_pad(race::PAD_GAS);
    std::optional<LobbyRace> lobby;
    bool pause = false;
    bool freeze = false;
    int frozen_calls = 0;
    int presented = 0;
    std::vector<std::uint32_t> followed;
    std::uint32_t corrections = 0;
    std::vector<std::uint32_t> set_ups;  // the frame of the race each set-up hook saw

    TickWorld world() {
        TickWorld w{session, ring()};
        w.level_track = 4;
        w.lobby_race = lobby ? &*lobby : nullptr;
        w.net = lobby ? &net : nullptr;
        w.pause_open = pause;
        w.restart_requested = &restart;
        w.freeze = freeze;
        w.single_steps = &single_steps;
        w.debug_hud = true;
        w.read_pad = [this] { return local; };
        w.toasts = &toasts;
        w.status = &status;
        w.hooks.freeze_presentation = [this] { ++frozen_calls; };
        w.hooks.present = [this](const client::drive::SteppedFrame& f) {
            ++presented;
            followed.push_back(f.followed_slot);
        };
        w.hooks.correction = [this](const std::vector<race::KartSim>&, std::uint32_t n) { corrections += n; };
        w.hooks.set_up = [this](const client::drive::RaceRollback& rb) { set_ups.push_back(rb.frame()); };
        return w;
    }
    void run(int n = 1) {
        for (int i = 0; i < n; ++i) {
            TickWorld w = world();
            client::drive::run_tick(state, w);
        }
    }
    std::uint32_t frame() const { return session.rollback->frame(); }
};

LobbyRace lobby_race(std::size_t players, std::uint32_t own) {
    LobbyRace lr;
    lr.characters.assign(players, 0);
    for (std::size_t i = 0; i < players; ++i) lr.names.push_back(std::string("p").append(std::to_string(i)));
    lr.their_hashes.resize(players);
    lr.own_slot = own;
    lr.hash_slot = own;
    lr.view_slot = own < players ? own : 0;
    lr.track = 4;
    lr.loaded = true;
    lr.running = true;
    return lr;
}

TEST(DriveTick, OfflinePauseFreezesAndResumes) {
    Harness h;
    h.run(5);
    ASSERT_EQ(h.frame(), 5u);
    EXPECT_EQ(h.session.rollback->race().karts.size(), 1u);
    h.pause = true;
    h.run(4);
    EXPECT_EQ(h.frame(), 5u);
    EXPECT_EQ(h.frozen_calls, 1);
    h.pause = false;
    h.run();
    EXPECT_EQ(h.frame(), 6u);
    EXPECT_FALSE(h.state.frozen);
}

TEST(DriveTick, FreezeWithSingleSteps) {
    Harness h;
    h.run();
    h.freeze = true;
    h.single_steps = 3;
    h.run(6);
    EXPECT_EQ(h.frame(), 4u);
    EXPECT_EQ(h.single_steps, 0u);
}

TEST(DriveTick, RestartBuildsANewRace) {
    Harness h;
    h.run(10);
    h.restart = true;
    h.run();
    EXPECT_FALSE(h.restart);
    EXPECT_EQ(h.frame(), 1u);
    EXPECT_EQ(h.set_ups, (std::vector<std::uint32_t>{0u, 0u}));
}

TEST(DriveTick, GateAndWaitingForTheStart) {
    Harness h;
    h.lobby = lobby_race(2, 0);
    h.lobby->track = 5;
    h.run();
    EXPECT_FALSE(h.session.rollback);  // another track: nothing at all
    h.lobby->track = 4;
    h.lobby->running = false;
    h.run(3);
    ASSERT_TRUE(h.session.rollback);
    EXPECT_FALSE(h.lobby->fresh);
    EXPECT_EQ(h.frame(), 0u);
    EXPECT_EQ(h.status, "NET 0 you p0/2 (waiting)  predicting 0  rollbacks 0 (0 ticks)");
    // Presentation heard of the race once, when it was built, long before its first frame.
    EXPECT_EQ(h.set_ups, std::vector<std::uint32_t>{0u});
    EXPECT_EQ(h.presented, 0);
}

TEST(DriveTick, RemoteLagWaitsAfterSixtyFramesAndToastsEveryNinety) {
    Harness h;
    h.lobby = lobby_race(2, 0);
    h.run(61);  // frames 0..60 predicted for p1 (known until 0)
    EXPECT_EQ(h.frame(), 61u);
    EXPECT_TRUE(h.toasts.empty());
    h.run();  // f = 61 > 0 + 60: wait, toast at once
    EXPECT_EQ(h.frame(), 61u);
    ASSERT_EQ(h.toasts.size(), 1u);
    EXPECT_EQ(h.toasts[0].text, "Waiting for p1...");
    h.run(89);
    EXPECT_EQ(h.toasts.size(), 1u);
    h.run();
    EXPECT_EQ(h.toasts.size(), 2u);
    // The pads come: the wait ends and the mispredictions are re-simulated.
    client::lobby::PadEntry run{1, 0, std::vector<Pad>(61, race::make_pad(race::PAD_BRAKE))};
    h.lobby->pads.push_back(run);
    h.run();
    EXPECT_EQ(h.state.wait, 0u);
    EXPECT_EQ(h.frame(), 62u);
    EXPECT_EQ(h.lobby->rollbacks, 1u);
    EXPECT_EQ(h.lobby->rollback_ticks, 61u);
    EXPECT_EQ(h.corrections, 61u);
    EXPECT_EQ(h.net.pads.size(), 62u);  // one local pad per stepped frame, none while waiting
}

// Online, every run that takes no step holds the presentation, once until a step comes: the start
// not yet given, a wait for a late player, and the same again after the race has run on.
TEST(DriveTick, AnOnlineRaceThatDoesNotStepHoldsItsPresentation) {
    Harness h;
    h.lobby = lobby_race(2, 0);
    h.lobby->running = false;
    h.run(3);
    EXPECT_EQ(h.frame(), 0u);
    EXPECT_TRUE(h.state.frozen);
    EXPECT_EQ(h.frozen_calls, 1);
    h.lobby->running = true;
    h.run();
    EXPECT_EQ(h.frame(), 1u);
    EXPECT_FALSE(h.state.frozen);
    h.run(60);
    ASSERT_EQ(h.frame(), 61u);
    EXPECT_EQ(h.frozen_calls, 1);
    h.run(5);  // p1 is late
    EXPECT_EQ(h.frame(), 61u);
    EXPECT_TRUE(h.state.frozen);
    EXPECT_EQ(h.frozen_calls, 2);
    h.lobby->pads.push_back(client::lobby::PadEntry{1, 0, std::vector<Pad>(61, race::NEUTRAL_PAD)});
    h.run();
    EXPECT_EQ(h.frame(), 62u);
    EXPECT_FALSE(h.state.frozen);
    EXPECT_EQ(h.presented, 62);
    h.run(61);  // late again from frame 122
    EXPECT_EQ(h.frame(), 122u);
    EXPECT_TRUE(h.state.frozen);
    EXPECT_EQ(h.frozen_calls, 3);
}

TEST(DriveTick, WatchingToastsAfterSixtyWaitingRuns) {
    Harness h;
    h.lobby = lobby_race(2, 5);  // watching
    h.run(60);
    EXPECT_EQ(h.frame(), 0u);
    EXPECT_TRUE(h.toasts.empty());
    h.run();
    ASSERT_EQ(h.toasts.size(), 1u);
    EXPECT_EQ(h.toasts[0].text, "Waiting for p0, p1...");
    EXPECT_TRUE(h.net.pads.empty());
}

TEST(DriveTick, LeaverWithGasIsResimulatedAndToasted) {
    Harness h;
    h.lobby = lobby_race(3, 0);
    h.lobby->pads.push_back({1, 0, std::vector<Pad>(5, race::make_pad(race::PAD_GAS))});
    h.lobby->pads.push_back({2, 0, std::vector<Pad>(20, race::NEUTRAL_PAD)});
    h.run(10);
    // Player 1 left after frame 4; its last pads are relayed by the host.
    h.lobby->left_slots.push_back(1);
    h.lobby->relayed.push_back({1, 5, {}});
    h.run();
    EXPECT_TRUE(h.lobby->departed[1]);
    EXPECT_TRUE(h.lobby->gone[1]);
    ASSERT_EQ(h.net.relays.size(), 1u);
    EXPECT_EQ(h.net.relays[0], (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
    ASSERT_FALSE(h.toasts.empty());
    EXPECT_EQ(h.toasts.back().text, "Player p1 left the race");
    EXPECT_EQ(h.corrections, 5u);  // frames 5..9 had gas predicted
}

TEST(DriveTick, HashesAreSentStoredAndComparedOncePerPlayer) {
    Harness h;
    h.lobby = lobby_race(2, 0);
    h.lobby->their_hashes[1].insert(0, 12345);   // differs from ours
    h.lobby->their_hashes[1].insert(30, 6789);   // differs too, but one report per player
    for (int f = 0; f < 70; ++f) {
        h.lobby->pads.push_back({1, static_cast<std::uint32_t>(f), {race::NEUTRAL_PAD}});
        h.run();
    }
    ASSERT_GE(h.net.hashes.size(), 2u);
    EXPECT_EQ(h.net.hashes[0].first, 0u);
    EXPECT_EQ(h.net.hashes[1].first, 30u);
    EXPECT_EQ(h.lobby->our_hashes.get(30), h.net.hashes[1].second);
    ASSERT_EQ(h.lobby->mismatches.size(), 1u);
    EXPECT_EQ(h.lobby->mismatches[0].tick, 0u);
    EXPECT_NE(h.status.find("  DESYNC with p1 at 0"), std::string::npos);
}

TEST(DriveTick, FinishedKartSendsNeutralPadsAndCyclesTheCamera) {
    Harness h;
    h.lobby = lobby_race(3, 0);
    for (std::uint32_t p = 1; p < 3; ++p) h.lobby->pads.push_back({p, 0, std::vector<Pad>(40, race::NEUTRAL_PAD)});
    h.run(5);
    auto& karts = h.session.rollback->race_mut().karts;
    karts[0].driver.actions_flag_set |= vehicle::ACTION_FINISHED;
    karts[0].driver.driver_rank = 0;
    karts[1].driver.driver_rank = 2;
    karts[2].driver.driver_rank = 1;
    h.net.pads.clear();
    h.local = race::make_pad(race::PAD_HOP);  // pressed: one step forward in race order
    h.run();
    ASSERT_EQ(h.net.pads.size(), 1u);
    EXPECT_EQ(h.net.pads[0], race::NEUTRAL_PAD);
    EXPECT_EQ(h.lobby->view_slot, 2u);  // order by place: 0, 2, 1
    h.run();  // still held: no step
    EXPECT_EQ(h.lobby->view_slot, 2u);
}

TEST(DriveTick, BrainBotSlotsGetNeutralPadsWithoutAPolicy) {
    Harness h;
    h.lobby = lobby_race(3, 0);
    h.lobby->brain_bots = 2;
    h.run(3);
    EXPECT_EQ(h.frame(), 3u);
    ASSERT_EQ(h.net.bot_pads.size(), 3u);
    EXPECT_EQ(h.net.bot_pads[0], (std::vector<Pad>{race::NEUTRAL_PAD, race::NEUTRAL_PAD}));
    EXPECT_EQ(h.session.rollback->confirmed_frame(), 3u);
}

// A host whose kart has finished paces its game by how far the pads from elsewhere reach: its own
// brain bots' pads, made here as it plays, are none of them. Paced by them it kept no lead at
// all, played at its slowest while its bots raced on, and the others stood waiting for its pads.
TEST(DriveTick, AFinishedHostPacesByThePadsFromElsewhereNotItsOwnBots) {
    Harness h;
    h.lobby = lobby_race(3, 0);
    h.lobby->brain_bots = 1;
    h.lobby->pads.push_back({1, 0, std::vector<Pad>(200, race::NEUTRAL_PAD)});
    h.run(5);
    h.session.rollback->race_mut().karts[0].driver.actions_flag_set |= vehicle::ACTION_FINISHED;
    h.run(40);
    EXPECT_GT(h.lobby->buffer, 3.0f) << "the others' pads reach far ahead, and the host keeps no lead on them";
}

TEST(DriveTick, ForeignPadsForOurOwnSlotAreDropped) {
    Harness h;
    h.lobby = lobby_race(2, 0);
    h.lobby->pads.push_back({0, 0, std::vector<Pad>(3, race::make_pad(race::PAD_BRAKE))});
    h.run();
    EXPECT_EQ(h.session.rollback->race().karts.size(), 2u);
    EXPECT_EQ(h.net.pads.size(), 1u);  // our own pad, not the peer's
}

TEST(DriveTick, StatusAndIndexHelpers) {
    LobbyRace lr = lobby_race(4, 7);
    lr.view_slot = 2;
    lr.rollbacks = 3;
    lr.rollback_ticks = 17;
    lr.mismatches.push_back({client::lobby::Mismatch::Kind::PadMissing, 0, 0, 1, 90, false});
    EXPECT_EQ(client::drive::status_text(lr, 4, 120, 2),
              "NET 120 watching p2/4  predicting 2  rollbacks 3 (17 ticks)  DESYNC with p1 at 90");
    EXPECT_EQ(client::drive::wrap_index(-1, 4), 3);
    EXPECT_EQ(client::drive::wrap_index(9, 4), 1);
    EXPECT_TRUE(client::drive::neutral_pads(3, 3).empty());
    EXPECT_EQ(client::drive::neutral_pads(2, 4).size(), 2u);
}

}  // namespace
