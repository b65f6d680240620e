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

namespace {

using race::Pad;
using race::Race;
using Session = race::rollback::Rollback<Race>;

constexpr std::size_t PLAYERS = 4;
constexpr std::uint32_t FRAMES = 260;

const loader::level::Level& ring() {
    static const loader::level::Level level = support::parse_lev(support::drivable_lev());
    return level;
}

std::vector<race::KartSetup> setups() {
    std::vector<race::KartSetup> s(PLAYERS);
    for (std::size_t i = 0; i < PLAYERS; ++i) s[i].character = static_cast<std::uint8_t>(i * 3);
    return s;
}

race::RaceSettings online() {
    race::RaceSettings s;
    s.online = true;
    s.laps = 3;
    return s;
}

// Gas with a steering wave and an occasional hop, different per player and changing often, so a
// repeated last pad is usually a wrong prediction.
Pad scripted(std::size_t slot, std::uint32_t f) {
    const std::uint32_t phase = (f + static_cast<std::uint32_t>(slot) * 11) % 48;
    const std::uint8_t steer = phase < 12 ? 40 : phase < 24 ? 128 : phase < 36 ? 220 : 128;
    std::uint32_t buttons = race::PAD_GAS;
    if ((f + slot) % 37 == 0) buttons |= race::PAD_HOP;
    return race::make_pad(buttons, steer);
}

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
        if (f < FRAMES || session.has_mismatch()) session.advance(ring());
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
    // Player 3 leaves after frame 99 while it was predicted to hold gas: the frames from 100 on
    // are simulated again with its kart on the neutral pad, as the reference with that pad does.
    const auto s = setups();
    Session session = Session::make(ring(), instance::LevelInstances{}, s, online(), 0, false);
    Race ref = session.race();
    for (std::uint32_t f = 0; f < 160; ++f) {
        std::vector<Pad> pads(PLAYERS);
        for (std::size_t i = 0; i < PLAYERS; ++i) pads[i] = i == 3 && f >= 100 ? race::NEUTRAL_PAD : scripted(i, f);
        ref.step(ring(), pads);
    }
    for (std::uint32_t f = 0; f < 160; ++f) {
        for (std::size_t p = 0; p < 3; ++p) ASSERT_TRUE(session.add_pad(p, f, scripted(p, f)));
        if (f < 100) ASSERT_TRUE(session.add_pad(3, f, scripted(3, f)));
        session.advance(ring());
    }
    session.mark_gone(3);
    EXPECT_TRUE(session.has_mismatch());
    EXPECT_EQ(session.resimulate(ring()), 60u);
    EXPECT_TRUE(session.race() == ref);
}

}  // namespace
