// The rollback session's bookkeeping on a toy race whose state depends on every pad of every
// frame, so that any pad used in the wrong frame shows in the final state.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "race/pad.hpp"
#include "race/rollback.hpp"
#include "util/fnv1a.hpp"
#include "util/panic.hpp"

namespace toy {

struct Level {
    std::uint64_t salt = 7;
};

// One accumulator per player in `mix`. A plain copy is a full snapshot, because the vector is
// copied by value.
struct Race {
    std::uint32_t frame = 0;
    std::vector<std::uint64_t> mix;
    std::uint32_t steps = 0;  // counts every step, final or re-simulated

    std::uint32_t step(const Level& level, std::span<const race::Pad> pads) {
        // `mix` needs at least as many entries as there are pads, as nothing checks the index.
        // Multiplying by an odd constant before adding makes the order of pads count, and it can
        // be undone modulo 2^64, so a wrong pad still shows after any number of equal later steps.
        // The mask keeps bits outside the input from changing the state, and `frame` is the value
        // before the increment.
        for (std::size_t i = 0; i < pads.size(); ++i)
            mix[i] = mix[i] * 6364136223846793005ULL + (pads[i] & race::PAD_INPUT_BITS) + level.salt + frame;
        ++frame;
        ++steps;
        return frame;
    }
};

// Hashes only what peers agree on; `steps` is bookkeeping of this test.
std::uint64_t state_hash(const Race& r) {
    util::Fnv1a h;
    // The raw bytes go in, so the hash depends on the machine's byte order; that is enough here,
    // where both sides are computed in the same process.
    h.update(std::span(reinterpret_cast<const std::uint8_t*>(&r.frame), sizeof r.frame));
    for (const auto& v : r.mix) h.update(std::span(reinterpret_cast<const std::uint8_t*>(&v), sizeof v));
    return h.finish();
}

}  // namespace toy

namespace {

using race::NEUTRAL_PAD;
using race::Pad;
using race::rollback::Hole;
using race::rollback::Outcome;
using Session = race::rollback::Rollback<toy::Race>;

const Pad GAS = race::make_pad(race::PAD_GAS);

toy::Race toy_race(std::size_t players) { return toy::Race{0, std::vector<std::uint64_t>(players, 1), 0}; }

// Pad of player `slot` at frame `f` in the scripted races below.
Pad scripted(std::size_t slot, std::uint32_t f) {
    // Slot 1 at frame 6 gives (1 + 1) % 3 = 2, so no gas, and 128 + 6 = 134. For slots 1 and 2 the
    // second value changes on every frame, so repeating the previous pad as a prediction is wrong
    // each time. Slot 0 stays at 128.
    return race::make_pad((f / 5 + slot) % 3 == 0 ? race::PAD_GAS : 0, static_cast<std::uint8_t>(128 + (f % 7) * slot));
}

// Steps the toy race directly with every pad known, without a session, to give the state that a
// session must reach whatever the arrival order.
toy::Race reference(std::size_t players, std::uint32_t frames) {
    toy::Race r = toy_race(players);
    const toy::Level level;
    for (std::uint32_t f = 0; f < frames; ++f) {
        std::vector<Pad> pads(players);
        for (std::size_t i = 0; i < players; ++i) pads[i] = scripted(i, f);
        r.step(level, pads);
    }
    return r;
}

TEST(Rollback, OfflineFramesAreFinalAtOnce) {
    Session s(toy_race(1), 1, 0, false);
    const toy::Level level;
    for (std::uint32_t f = 0; f < 40; ++f) {
        ASSERT_TRUE(s.add_pad(0, f, scripted(0, f)));
        const auto a = s.advance(level);
        EXPECT_EQ(a.outcome, Outcome::Stepped);
        // The one player's pad is known before the step, so nothing could be rolled back and no
        // snapshot is kept.
        EXPECT_TRUE(s.snapshots().empty());
        EXPECT_EQ(s.base_frame(), s.frame());
    }
    // Frames 0 and 30 have gone by, which a session made with `true` as its last argument would
    // report as hashes; this one was made with `false`.
    EXPECT_TRUE(s.pending_hashes().empty());
    EXPECT_EQ(state_hash(s.race()), state_hash(reference(1, 40)));
    // Without the local pad the race waits.
    EXPECT_EQ(s.advance(level).outcome, Outcome::WaitingForLocalPad);
    EXPECT_EQ(s.frame(), 40u);
}

TEST(Rollback, LateEqualPadsNeedNoResimulation) {
    Session s(toy_race(2), 2, 0, true);
    const toy::Level level;
    const Pad remote = race::make_pad(race::PAD_GAS, 200);
    // The remote pad of frame 0 comes first, so that the later frames have a pad to be predicted
    // from: the last one known is repeated.
    ASSERT_TRUE(s.add_pad(1, 0, remote));
    ASSERT_TRUE(s.add_pad(0, 0, GAS));
    s.advance(level);  // frame 0 final at once
    for (std::uint32_t f = 1; f <= 5; ++f) {
        ASSERT_TRUE(s.add_pad(0, f, GAS));
        s.advance(level);
    }
    // Frames 1 to 5 were stepped on a prediction and each keeps the state from before its step;
    // frame 0 was final and needs none.
    EXPECT_EQ(s.snapshots().size(), 5u);
    for (std::uint32_t f = 1; f <= 5; ++f) ASSERT_TRUE(s.add_pad(1, f, remote));
    // Asked before the next `advance`, which reports re-simulation of its own and could clear a
    // mismatch.
    EXPECT_FALSE(s.has_mismatch());
    ASSERT_TRUE(s.add_pad(0, 6, GAS));
    const auto a = s.advance(level);
    EXPECT_EQ(a.resimulated, 0u);
    EXPECT_EQ(s.base_frame(), 6u);
    // Frame 6 was stepped with a prediction after the confirmed ones were let go.
    EXPECT_EQ(s.snapshots().size(), 1u);
}

TEST(Rollback, ContradictedPredictionResimulatesFromItsFrame) {
    Session s(toy_race(2), 2, 0, true);
    const toy::Level level;
    // Player 1 is known for frames 0 to 6, so frames 7, 8 and 9 below run on the pad of frame 6.
    for (std::uint32_t f = 0; f < 7; ++f) ASSERT_TRUE(s.add_pad(1, f, scripted(1, f)));
    for (std::uint32_t f = 0; f < 10; ++f) {
        ASSERT_TRUE(s.add_pad(0, f, scripted(0, f)));
        s.advance(level);
    }
    ASSERT_EQ(s.frame(), 10u);
    // Frame 7 was predicted from frame 6's pad; this one differs.
    const Pad real7 = race::make_pad(race::PAD_ITEM, 3);
    // Guards the premise: an equal pad would confirm the prediction and leave nothing to
    // re-simulate.
    ASSERT_FALSE(race::pads_equal(real7, scripted(1, 6)));
    ASSERT_TRUE(s.add_pad(1, 7, real7));
    EXPECT_TRUE(s.has_mismatch());
    // Frames 7, 8 and 9 are stepped again, 10 - 7 = 3, which brings the race back to the frame it
    // had reached.
    EXPECT_EQ(s.resimulate(level), 3u);
    EXPECT_EQ(s.frame(), 10u);
    EXPECT_FALSE(s.has_mismatch());

    // The same race with frame 7's pad known from the start, and frames 8, 9 predicted from it.
    toy::Race r = toy_race(2);
    for (std::uint32_t f = 0; f < 10; ++f) {
        const Pad p1 = f < 7 ? scripted(1, f) : real7;
        const std::vector<Pad> pads{scripted(0, f), p1};
        r.step(level, pads);
    }
    EXPECT_EQ(state_hash(s.race()), state_hash(r));
}

TEST(Rollback, LaterMismatchThenEarlierStartsAtTheEarlier) {
    const toy::Level level;
    Session t(toy_race(3), 3, 0, true);
    // Player 2 ends up known up to frame 5 and player 1 up to frame 8, so their predictions start
    // at different frames, 6 and 9.
    for (std::uint32_t f = 0; f < 6; ++f) {
        ASSERT_TRUE(t.add_pad(1, f, NEUTRAL_PAD));
        ASSERT_TRUE(t.add_pad(2, f, NEUTRAL_PAD));
    }
    for (std::uint32_t f = 6; f < 9; ++f) ASSERT_TRUE(t.add_pad(1, f, NEUTRAL_PAD));
    for (std::uint32_t f = 0; f < 12; ++f) {
        ASSERT_TRUE(t.add_pad(0, f, GAS));
        t.advance(level);
    }
    ASSERT_TRUE(t.add_pad(1, 9, GAS));  // 9 first
    ASSERT_TRUE(t.add_pad(2, 6, GAS));  // then 6
    // The earlier frame wins although it was reported second. Starting at 9 would keep player 2's
    // wrong pad in frames 6 to 8; starting at 6 steps 12 - 6 = 6 frames again.
    EXPECT_EQ(t.earliest_mismatch(), 6u);
    EXPECT_EQ(t.resimulate(level), 6u);
    EXPECT_EQ(t.frame(), 12u);
}

TEST(Rollback, PadQueueHasNoHoles) {
    Session s(toy_race(2), 2, 0, true);
    ASSERT_TRUE(s.add_pad(1, 0, GAS));
    // Frame 1 is missing, so the pad of frame 2 is refused and not stored: the error names the
    // frame to resend from, and `known_until` stays at 1.
    const auto hole = s.add_pad(1, 2, GAS);
    ASSERT_FALSE(hole);
    EXPECT_EQ(hole.error(), (Hole{1}));
    EXPECT_EQ(race::rollback::hole_text(hole.error()), "Hole { expected: 1 }");
    EXPECT_EQ(s.known_until(1), 1u);
    // A pad for a frame already known is ignored, even if it differs.
    ASSERT_TRUE(s.add_pad(1, 0, NEUTRAL_PAD));
    EXPECT_EQ(s.known_until(1), 1u);
    EXPECT_EQ(s.last_pad(1), GAS);
    // A slot outside the two players panics, unlike a hole, which comes back as an error the
    // caller can handle.
    EXPECT_THROW(s.add_pad(2, 0, GAS), util::Panic);
}

TEST(Rollback, HashesEveryThirtiethFrameOnceWhenFinal) {
    // Player 1's pads arrive in bursts, so some hashed frames are final at once and others later
    // from their snapshot; the hashes must be those of the reference run either way.
    const toy::Level level;
    std::vector<std::uint64_t> want;
    {
        toy::Race r = toy_race(2);
        for (std::uint32_t f = 0; f < 100; ++f) {
            // Taken before the step, so a frame's hash is the state at its start. The hundred
            // frames give four: 0, 30, 60 and 90.
            if (f % 30 == 0) want.push_back(state_hash(r));
            const std::vector<Pad> pads{scripted(0, f), scripted(1, f)};
            r.step(level, pads);
        }
    }
    Session s(toy_race(2), 2, 0, true);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> got;
    std::uint32_t sent1 = 0;
    for (std::uint32_t f = 0; f < 100; ++f) {
        // Up to frame 30 the pads come on time, so frames 0 and 30 are final at once. After that
        // they come at 39, 52, 65, 78 and 91, so the hash of frame 60 has to wait until 65 and
        // that of frame 90 until 91.
        if (f % 13 == 0 || f < 31) {
            for (; sent1 <= f; ++sent1) ASSERT_TRUE(s.add_pad(1, sent1, scripted(1, sent1)));
        }
        ASSERT_TRUE(s.add_pad(0, f, scripted(0, f)));
        s.advance(level);
        for (auto& h : s.take_pending_hashes()) got.push_back(h);
    }
    for (; sent1 < 100; ++sent1) ASSERT_TRUE(s.add_pad(1, sent1, scripted(1, sent1)));
    // There is no local pad for frame 100, so this call cannot step further. The count of four
    // below also shows that no hash is handed out twice.
    s.advance(level);
    for (auto& h : s.take_pending_hashes()) got.push_back(h);
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, i * 30);
        EXPECT_EQ(got[i].second, want[i]) << "frame " << got[i].first;
    }
}

TEST(Rollback, LeaverResimulatesOnlyWhenPredictedNonNeutral) {
    const toy::Level level;
    for (const bool gas : {false, true}) {
        Session s(toy_race(2), 2, 0, true);
        const Pad last = gas ? GAS : NEUTRAL_PAD;
        // Player 1 is known for frames 0 to 3; frames 4 to 9 repeat `last`. Leaving turns those
        // six into neutral pads, which contradicts the prediction if it was gas and agrees with it
        // if it was neutral.
        for (std::uint32_t f = 0; f < 4; ++f) ASSERT_TRUE(s.add_pad(1, f, last));
        for (std::uint32_t f = 0; f < 10; ++f) {
            ASSERT_TRUE(s.add_pad(0, f, GAS));
            s.advance(level);
        }
        s.mark_gone(1);
        EXPECT_EQ(s.has_mismatch(), gas);
        // The sentinel counts as known for every frame, so the slot drops out of the minimum that
        // decides what is confirmed.
        EXPECT_EQ(s.known_until(1), race::rollback::NO_FRAME);
        EXPECT_EQ(s.resimulate(level), gas ? 6u : 0u);
        // Pads of a gone player are dropped and no longer hold the race back.
        ASSERT_TRUE(s.add_pad(1, 4, GAS));
        EXPECT_EQ(s.confirmed_frame(), 10u);
    }
}

TEST(Rollback, AllGoneConfirmsEverything) {
    // With no local slot, `advance` is called here without any pad having been added.
    Session s(toy_race(2), 2, std::nullopt, true);
    const toy::Level level;
    s.advance(level);
    s.advance(level);
    EXPECT_EQ(s.confirmed_frame(), 0u);
    s.mark_gone(0);
    s.mark_gone(1);
    // With nobody left to wait for, the confirmed frame stops at the current frame instead of
    // running on to the sentinel.
    EXPECT_EQ(s.confirmed_frame(), s.frame());
}

TEST(Rollback, SnapshotLimitStandsStill) {
    Session s(toy_race(2), 2, 0, true);
    const toy::Level level;
    for (std::uint32_t f = 0; f < 130; ++f) {
        ASSERT_TRUE(s.add_pad(0, f, GAS));
        s.advance(level);
    }
    // Player 1 sends nothing, so every frame from 0 on needs a snapshot. After 120 of them the
    // race stands still, while the local pads of frames 120 to 129 are still accepted.
    EXPECT_EQ(s.frame(), 120u);
    EXPECT_EQ(s.snapshots().size(), 120u);
    // The local pad for frame 120 is there, so the outcome names the limit and not a missing pad.
    EXPECT_EQ(s.advance(level).outcome, Outcome::SnapshotLimit);
    EXPECT_EQ(s.frame(), 120u);
}

TEST(Rollback, RandomDelaysMatchTheReference) {
    // Three players, two of them remote with seeded jitter and bursts; the session must end in
    // exactly the state of the run that knew every pad.
    constexpr std::uint32_t frames = 400;
    const toy::Level level;
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        Session s(toy_race(3), 3, 0, true);
        std::vector<std::uint32_t> sent(3, 0);
        std::uint32_t f = 0;
        std::uint32_t resimulated = 0;
        while (s.frame() < frames || sent[1] < frames || sent[2] < frames) {
            // `f` is the clock of the loop; the check keeps the local pad from being added twice
            // once `f` runs apart from the queue.
            if (f < frames && s.known_until(0) == f) {
                ASSERT_TRUE(s.add_pad(0, f, scripted(0, f)));
            }
            for (std::size_t p = 1; p < 3; ++p) {
                // Drawn anew for each player on each tick: a large lag holds pads back and a small
                // one then releases several at once. They still leave in frame order, so no hole
                // arises.
                const std::uint32_t lag = rng() % 40;
                while (sent[p] < frames && sent[p] + lag <= f) {
                    ASSERT_TRUE(s.add_pad(p, sent[p], scripted(p, sent[p])));
                    ++sent[p];
                }
            }
            if (s.frame() < frames) resimulated += s.advance(level).resimulated;
            if (f < frames) ++f;
            // `advance` is not called any more once the last frame is reached, so the remaining
            // pads are handed over here and their mismatches settled by an explicit `resimulate`.
            if (f == frames && s.frame() == frames) {
                for (std::size_t p = 1; p < 3; ++p) {
                    for (; sent[p] < frames; ++sent[p]) ASSERT_TRUE(s.add_pad(p, sent[p], scripted(p, sent[p])));
                }
                s.resimulate(level);
            }
        }
        EXPECT_EQ(state_hash(s.race()), state_hash(reference(3, frames))) << "seed " << seed;
        // Without this the test could pass with hardly any prediction having been wrong.
        EXPECT_GT(resimulated, frames) << "the delays must force re-simulations";
    }
}

TEST(Rollback, RecentPadsClearTheTopByte) {
    Session s(toy_race(2), 2, 0, true);
    for (std::uint32_t f = 0; f < 130; ++f) ASSERT_TRUE(s.add_pad(1, f, GAS | (Pad{0xAB} << 56)));
    const auto [first, pads] = s.recent_pads(1);
    // Of 130 pads the newest 120 are returned, so the first one belongs to frame 130 - 120 = 10.
    EXPECT_EQ(first, 10u);
    ASSERT_EQ(pads.size(), 120u);
    EXPECT_EQ(pads.front(), GAS);
}

TEST(HashHistory, KeepsTheSixtyFourLargestFrames) {
    race::rollback::HashHistory h;
    for (std::uint32_t i = 1; i <= 65; ++i) h.insert(i * 30, i);
    h.insert(60, 999);  // replaces, no growth
    // `insert` lets the history grow past its limit; only `trim` cuts it, dropping the smallest
    // frame, here 30.
    EXPECT_EQ(h.size(), 65u);
    h.trim();
    EXPECT_EQ(h.size(), 64u);
    EXPECT_FALSE(h.get(30));
    EXPECT_EQ(h.get(60), 999u);
    EXPECT_EQ(h.entries().rbegin()->first, 65u * 30);
}

TEST(LatePlayer, Table) {
    Session s(toy_race(4), 4, 0, true);
    // Player 1 is known up to 40 and players 2 and 3 up to 200. Player 0 has no pads at all but is
    // the local slot, so it is not reported in any row.
    for (std::uint32_t f = 0; f < 40; ++f) ASSERT_TRUE(s.add_pad(1, f, GAS));
    for (std::uint32_t f = 0; f < 200; ++f) ASSERT_TRUE(s.add_pad(2, f, GAS));
    for (std::uint32_t f = 0; f < 200; ++f) ASSERT_TRUE(s.add_pad(3, f, GAS));
    struct Row {
        std::uint32_t frame;
        bool local_done;
        bool finished1;
        std::optional<std::size_t> want;
    };
    // While the local player still races, a player is late once the frame is above its known
    // frames plus 60; when the local player is done, reaching the known frames is enough.
    const Row rows[] = {
        {100, false, false, std::nullopt},  // 100 is not above 40 + 60
        {101, false, false, 1},
        {39, true, false, std::nullopt},
        {40, true, false, 1},
        {40, true, true, std::nullopt},  // finished karts are not waited for once done
    };
    for (const Row& r : rows) {
        // A fresh query per row, because `late_player` notes in it whom it has reported and would
        // not name player 1 again.
        race::rollback::LateQuery q;
        q.frame = r.frame;
        q.local_done = r.local_done;
        q.finished = {false, r.finished1, false, false};
        EXPECT_EQ(s.late_player(q), r.want) << r.frame;
    }
    // The bot slots of slot 0's lobby are never waited for; a gone player never lags.
    race::rollback::LateQuery q;
    q.frame = 300;
    q.lobby_open = true;
    q.racers = 4;
    // The last two of the four racers, slots 2 and 3, are the bots. They lag as well, 300 being
    // above 200 + 60, yet after player 1 the second call finds nobody.
    q.bots = 2;
    EXPECT_EQ(s.late_player(q), 1u);
    EXPECT_EQ(s.late_player(q), std::nullopt);
    s.mark_gone(1);
    race::rollback::LateQuery q2;
    q2.frame = 300;
    // Without the lobby fields slots 2 and 3 count as players, and repeated calls on one query
    // name them one after the other until none is left.
    EXPECT_EQ(s.late_player(q2), 2u);
    EXPECT_EQ(s.late_player(q2), 3u);
    EXPECT_EQ(s.late_player(q2), std::nullopt);
}

TEST(Pad, CameraStepAndEquality) {
    EXPECT_EQ(race::camera_step(0, race::PAD_HOP), 1);
    EXPECT_EQ(race::camera_step(0, race::PAD_HOP2), -1);
    EXPECT_EQ(race::camera_step(0, race::PAD_HOP | race::PAD_HOP2), 0);
    // The first argument is the previous pad: a button that was already held gives no step, so
    // holding it moves the camera once.
    EXPECT_EQ(race::camera_step(race::PAD_HOP, race::PAD_HOP), 0);
    EXPECT_TRUE(race::pads_equal(NEUTRAL_PAD, NEUTRAL_PAD | (Pad{0x5A} << 56)));
    EXPECT_TRUE(race::is_neutral(race::make_pad(0)));
    // The neutral test is exact: a second value of 127 is already input.
    EXPECT_FALSE(race::is_neutral(race::make_pad(0, 127)));
}

}  // namespace
