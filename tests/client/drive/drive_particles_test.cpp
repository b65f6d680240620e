// The karts' particles of a stepped frame.
#include <gtest/gtest.h>

#include <vector>

#include "client/drive/particles.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

namespace pt = render::particles;
using client::drive::kart_particles;
using client::drive::Particles;

race::Race two_karts() {
    static const loader::level::Level level = support::parse_lev(support::build_lev(support::drivable_lev_spec()).bytes);
    std::vector<race::KartSetup> players(2);
    race::RaceSettings settings;
    settings.laps = 1;
    return race::Race::make(level, instance::LevelInstances{}, players, settings);
}

TEST(KartParticles, BurstThenSingleMakeEleven) {
    const race::Race race = two_karts();
    std::vector<race::KartFrame> reports(2);
    vehicle::LandingBurst burst;
    burst.pos = {1000, 2000, 3000};
    burst.spread = {4096, -2048, 0};
    burst.vel = {100, 200, 300};
    reports[1].effects.burst = burst;
    reports[1].effects.single = 1;
    reports[1].effects.single_pos = {7, 8, 9};
    reports[1].effects.single_matrix = math::IDENTITY;

    Particles list;
    // The first burst particle by hand: its template draws, then one draw for the shared factor.
    std::uint32_t s = list.random;
    pt::Particle first = pt::Particle::from_commands(pt::templates::BURST, s);
    pt::draw(s);
    std::int32_t m = static_cast<std::int32_t>((s >> 13) & 0x7FF);
    if (s & 0x1000) m = -m;

    kart_particles(list, reports, race, 40);
    ASSERT_EQ(list.entries.size(), 11u);
    for (std::size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(list.entries[i].owner, 1u);
        // Blue tells the two templates apart: the burst's fades from 32768, the single's stays 1.
        EXPECT_EQ(list.entries[i].particle.axes[pt::BLUE].value, i < 10 ? 32768 - 3840 : 1) << i;
    }
    const pt::Particle& got = list.entries[0].particle;
    for (std::size_t a = 0; a < 3; ++a) {
        const std::int32_t v0 = static_cast<std::int16_t>(first.axes[a].velocity + burst.vel[a] + ((m * burst.spread[a]) >> 12));
        // Spawned at value + v0 + position, then one step added v0 again.
        EXPECT_EQ(got.axes[a].value, first.axes[a].value + v0 + burst.pos[a] + v0) << a;
    }
}

TEST(KartParticles, BubblesPopBelowTwentySevenFramesOfLife) {
    const race::Race race = two_karts();
    struct Case {
        std::int32_t surface;  // the owner's inst_pos.y
        bool pops;
    };
    for (const Case c : {Case{4, true}, Case{-100000, false}}) {
        race::Race r = race;
        r.karts[0].driver.inst_pos[1] = c.surface;
        std::vector<race::KartFrame> reports(2);
        vehicle::ExhaustPuff puff;
        puff.pos = {0, 0, 0};
        puff.vel = {0, 0, 0};
        puff.under_water = 1;
        reports[0].effects.sparks = {puff};
        Particles list;
        kart_particles(list, reports, r, 0);
        const std::vector<race::KartFrame> quiet(2);
        int frames = 1;
        while (!list.entries.empty()) {
            const pt::Particle& p = list.entries[0].particle;
            if (c.pops) {
                // Life after the step: 29, 28, 27 keep rising; 26 pops once and the next step ends it.
                EXPECT_EQ(p.kind, frames < 4 ? 1 : 2) << frames;
            } else {
                EXPECT_EQ(p.kind, 1);
            }
            kart_particles(list, quiet, r, static_cast<std::uint32_t>(frames));
            ++frames;
        }
        EXPECT_EQ(frames, c.pops ? 5 : 31);
    }
}

TEST(KartParticles, WakeMudAndGroundPoints) {
    race::Race race = two_karts();
    race.karts[0].driver.wake_particles = 2;
    race.karts[0].driver.mud_particles = 3;
    std::vector<race::KartFrame> reports(3);  // a report past the karts makes no wake or mud
    vehicle::DustPoints dust;
    dust.points = {{1, 2, 3}, {4, 5, 6}};
    dust.matrix = math::IDENTITY;
    dust.kind = 1;
    reports[2].effects.burst_points = dust;
    Particles list;
    kart_particles(list, reports, race, 77);
    ASSERT_EQ(list.entries.size(), 7u);
    const std::uint8_t kinds[] = {3, 3, 4, 4, 4, 0, 0};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(list.entries[i].particle.kind, kinds[i]) << i;
    EXPECT_EQ(list.entries[5].owner, 2u);
    EXPECT_EQ(list.entries[5].particle.age, 78u);  // stamped with the frame, then stepped once
    EXPECT_TRUE(list.entries[5].particle.driver.has_value());
}

TEST(KartParticles, EndedParticlesLeaveTheOthersInOrder) {
    const race::Race race = two_karts();
    Particles list;
    for (std::uint16_t life : {2, 0, 3, 1, 4}) {
        pt::Particle p;
        p.lifetime = life;
        p.mark = static_cast<std::uint8_t>(life);
        list.entries.push_back({9, p});  // not a kart of the race: the bubble rule stays out
    }
    kart_particles(list, std::vector<race::KartFrame>{}, race, 0);
    std::vector<std::uint8_t> marks;
    for (const auto& e : list.entries) marks.push_back(e.particle.mark);
    EXPECT_EQ(marks, (std::vector<std::uint8_t>{2, 3, 1, 4}));
    kart_particles(list, std::vector<race::KartFrame>{}, race, 1);
    marks.clear();
    for (const auto& e : list.entries) marks.push_back(e.particle.mark);
    EXPECT_EQ(marks, (std::vector<std::uint8_t>{2, 3, 4}));
}

}  // namespace
