// The rollback session over the real race: whatever order and delay the remote pads come in, every
// confirmed frame hashes as in the run that knew every pad, and the race ends equal field by field.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "race/race.hpp"
#include "race/rollback.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/pad_script.hpp"

namespace {

using race::Pad;
using race::Race;
using Session = race::rollback::Rollback<Race>;

constexpr std::size_t PLAYERS = 8;
constexpr std::uint32_t FRAMES = 400;

const loader::level::Level& ring() { return support::race_ring_level(); }

// The golden race's pad script: the pursuit of the ring recorded once for eight karts.
const support::PadScript& script() { return support::golden_race_pads(); }

std::vector<race::KartSetup> setups() {
    std::vector<race::KartSetup> s(PLAYERS);
    for (std::size_t i = 0; i < PLAYERS; ++i) s[i].character = static_cast<std::uint8_t>(i);
    return s;
}

race::RaceSettings online() {
    race::RaceSettings s;
    s.online = true;
    s.laps = 3;
    return s;
}

Pad scripted(std::size_t slot, std::uint32_t f) { return script().frames.at(f).at(slot); }

struct Reference {
    Race end;
    std::vector<std::uint64_t> hashes;  // the state hash at the start of every frame
};

const Reference& reference() {
    static const Reference ref = [] {
        Reference r;
        const auto s = setups();
        Session session = Session::make(ring(), instance::LevelInstances{}, s, online(), 0, false);
        Race race = session.race();
        for (std::uint32_t f = 0; f < FRAMES; ++f) {
            r.hashes.push_back(race::state_hash(race));
            std::vector<Pad> pads(PLAYERS);
            for (std::size_t i = 0; i < PLAYERS; ++i) pads[i] = scripted(i, f);
            race.step(ring(), pads);
        }
        r.end = race;
        return r;
    }();
    return ref;
}

// Player 0 is local; the remote players' pads for frame f arrive `delay(f)` ticks late.
template <class Delay>
void run_with_delays(Delay delay, const char* what) {
    const auto s = setups();
    Session session = Session::make(ring(), instance::LevelInstances{}, s, online(), 0, false);
    session.set_hash_interval(1);
    std::vector<std::uint32_t> sent(PLAYERS, 0);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> hashes;
    for (std::uint32_t tick = 0; tick < FRAMES + 200 && session.confirmed_frame() < FRAMES; ++tick) {
        for (std::size_t p = 1; p < PLAYERS; ++p)
            while (sent[p] < FRAMES && sent[p] + delay(p, sent[p]) <= tick) {
                ASSERT_TRUE(session.add_pad(p, sent[p], scripted(p, sent[p])));
                ++sent[p];
            }
        const std::uint32_t f = session.frame();
        if (f < FRAMES && session.known_until(0) == f) {
            ASSERT_TRUE(session.add_pad(0, f, scripted(0, f)));
        }
        session.advance(ring());  // past the last frame it only waits for the local pad
        for (const auto& h : session.take_pending_hashes()) hashes.push_back(h);
    }
    const auto& ref = reference();
    ASSERT_EQ(session.frame(), FRAMES) << what;
    ASSERT_EQ(hashes.size(), static_cast<std::size_t>(FRAMES)) << what;
    for (const auto& [frame, hash] : hashes) ASSERT_EQ(hash, ref.hashes[frame]) << what << ", frame " << frame;
    EXPECT_TRUE(session.race() == ref.end) << what;
}

TEST(RollbackRace, FixedDelaysGiveTheReferenceRace) {
    for (const std::uint32_t n : {1u, 2u, 7u, 30u, 61u, 120u})
        run_with_delays([n](std::size_t, std::uint32_t) { return n; }, "fixed delay");
}

TEST(RollbackRace, JitterAndBurstsGiveTheReferenceRace) {
    std::mt19937 rng(20261217);
    std::vector<std::vector<std::uint32_t>> delays(PLAYERS, std::vector<std::uint32_t>(FRAMES));
    for (auto& per : delays)
        for (std::uint32_t f = 0; f < FRAMES; ++f) per[f] = (f / 40) % 2 == 0 ? rng() % 8 : 20 + rng() % 40;
    run_with_delays([&](std::size_t p, std::uint32_t f) { return delays[p][f]; }, "jitter");
}

TEST(RollbackRace, SnapshotIsIndependentOfItsSource) {
    const auto s = setups();
    Race race = Race::make(ring(), instance::LevelInstances{}, s, online());
    std::vector<Pad> pads(PLAYERS, race::make_pad(race::PAD_GAS));
    for (int i = 0; i < 150; ++i) race.step(ring(), pads);
    const Race copy = race;
    const std::uint64_t before = race::state_hash(copy);
    Race again = copy;
    const auto first = race.step(ring(), pads);
    EXPECT_EQ(race::state_hash(copy), before);
    const auto second = again.step(ring(), pads);
    EXPECT_EQ(race::state_hash(again), race::state_hash(race));
    EXPECT_EQ(first, second);
}

TEST(RollbackRace, LeaverWithGasIsCorrectedToNeutral) {
    // Player 3 leaves after frame 99 while it was predicted to hold its last pad (gas, in the
    // script): the frames from 100 on are simulated again with its kart on the neutral pad, as the
    // reference with that pad does.
    const auto s = setups();
    Session session = Session::make(ring(), instance::LevelInstances{}, s, online(), 0, false);
    Race ref = session.race();
    for (std::uint32_t f = 0; f < 160; ++f) {
        std::vector<Pad> pads(PLAYERS);
        for (std::size_t i = 0; i < PLAYERS; ++i) pads[i] = i == 3 && f >= 100 ? race::NEUTRAL_PAD : scripted(i, f);
        ref.step(ring(), pads);
    }
    for (std::uint32_t f = 0; f < 160; ++f) {
        for (std::size_t p = 0; p < PLAYERS; ++p)
            if (p != 3 || f < 100) {
                ASSERT_TRUE(session.add_pad(p, f, scripted(p, f)));
            }
        session.advance(ring());
    }
    session.mark_gone(3);
    EXPECT_TRUE(session.has_mismatch());
    EXPECT_EQ(session.resimulate(ring()), 60u);
    EXPECT_TRUE(session.race() == ref);
}

TEST(RollbackRace, PadGapsAreRefusedUntilResent) {
    // Player 1's pads of a run of frames are lost on the way; every later pad is refused with the
    // first missing frame until the sender resends from there. The race predicts meanwhile and
    // still ends as the reference.
    struct Gap {
        std::uint32_t from, length, resend_at;
    };
    const auto s = setups();
    for (const Gap g : {Gap{10, 1, 14}, Gap{40, 7, 60}, Gap{100, 30, 135}}) {
        Session session = Session::make(ring(), instance::LevelInstances{}, s, online(), 0, false);
        session.set_hash_interval(1);
        std::vector<std::uint32_t> sent(PLAYERS, 0);
        std::vector<std::pair<std::uint32_t, std::uint64_t>> hashes;
        for (std::uint32_t tick = 0; tick < FRAMES + 200 && session.confirmed_frame() < FRAMES; ++tick) {
            if (tick == g.resend_at) {
                for (std::uint32_t f = session.known_until(1); f < sent[1]; ++f)
                    ASSERT_TRUE(session.add_pad(1, f, scripted(1, f))) << f;
            }
            for (std::size_t p = 1; p < PLAYERS; ++p)
                while (sent[p] < FRAMES && sent[p] + 2 <= tick) {
                    const std::uint32_t f = sent[p]++;
                    const bool before_resend = p == 1 && tick < g.resend_at;
                    if (before_resend && f >= g.from && f < g.from + g.length) continue;  // lost
                    const auto r = session.add_pad(p, f, scripted(p, f));
                    if (before_resend && f >= g.from + g.length) {
                        ASSERT_FALSE(r) << f;
                        EXPECT_EQ(r.error(), race::rollback::Hole{g.from});
                    } else {
                        ASSERT_TRUE(r) << f;
                    }
                }
            const std::uint32_t f = session.frame();
            if (f < FRAMES && session.known_until(0) == f) {
                ASSERT_TRUE(session.add_pad(0, f, scripted(0, f)));
            }
            session.advance(ring());
            for (const auto& h : session.take_pending_hashes()) hashes.push_back(h);
        }
        const auto& ref = reference();
        ASSERT_EQ(session.frame(), FRAMES) << g.from;
        ASSERT_EQ(hashes.size(), static_cast<std::size_t>(FRAMES)) << g.from;
        for (const auto& [frame, hash] : hashes) ASSERT_EQ(hash, ref.hashes[frame]) << g.from << ", frame " << frame;
        EXPECT_TRUE(session.race() == ref.end) << g.from;
    }
}

}  // namespace
