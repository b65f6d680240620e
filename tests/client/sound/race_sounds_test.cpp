/*
 * Runs the race sound step tick by tick on an in-memory engine with made-up effects and checks the
 * voices left playing. A test writes commands or race state into Scene, calls run(), then reads
 * the engine's voices and the Kept bookkeeping, which both carry over from tick to tick. The first
 * tick only sets the race up, so the tests run it once before they send commands. The pure
 * distance and pan functions are checked without an engine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "client/sound/race_sounds.hpp"
#include "howl/channel.hpp"
#include "support/bank_builder.hpp"

namespace {

using namespace client::sound;
using vehicle::SoundCommand;

// Effect numbers up to 109 and engine sounds up to 17 must exist, since the tests use 93, 16 and
// 17. The single sample loops, so a voice doesn't end by running out of data.
howl::Engine make_engine() {
    std::vector<loader::howl::Effect> fx(110, loader::howl::Effect{0, 255, 4096, 0, 300});
    std::vector<loader::howl::EngineSound> engines(18, loader::howl::EngineSound{200, 4096, 0});
    std::vector<std::optional<std::vector<std::uint8_t>>> samples = {
        support::adpcm_encode(support::sine(28 * 8, 56, 12000), true)};
    return howl::Engine(std::move(fx), std::move(engines), {}, std::move(samples));
}

// Three karts on the z axis in front of a listener at the origin looking down -z.
struct Scene {
    race::Race race;
    std::vector<race::KartFrame> frames;
    std::vector<std::array<std::int32_t, 3>> positions = {{0, 0, 0}, {0, 0, -1400}, {0, 0, -2500}};
    howl::Engine e = make_engine();
    Kept kept;
    std::uint32_t frame = 10;
    bool global_voices = true;

    Scene() {
        race.karts.resize(3);
        race.records = vehicle::LapRecords(3, race::FREE_DRIVING_LAPS);
        for (std::size_t k = 0; k < 3; ++k) race.karts[k].driver.driver_id = static_cast<std::uint8_t>(k);
        frames.resize(3);
    }
    // Plays one tick, then moves the frame on and clears the commands, so a test must set events
    // again before each run. Afterwards the tick just played is frame - 1.
    void run() {
        RaceSoundInput in{race, frames, frame, 0, false, Listener{}, positions, global_voices};
        race_sounds(e, kept, in);
        ++frame;
        for (auto& f : frames) f = {};
    }
    // (sound, parameter word) of every effect voice that plays.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> effects() const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        // The playing list gives the order of the result; the low 16 bits of a handle are the
        // sound number.
        for (const std::uint8_t v : e.playing)
            if (e.voices[v].kind == howl::VoiceKind::Effect) out.emplace_back(e.voices[v].handle & 0xFFFF, e.voices[v].param);
        return out;
    }
};

using Played = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(RaceSounds, DistanceVolumesAndPans) {
    // Volume falls in a line from 300 to 2,500: 1,400 is halfway, and 127.5 becomes 128. The last
    // unit in range still gives 1, and the limit itself gives no volume. The far range ends at
    // 9,000, with its middle at 4,650.
    EXPECT_EQ(kart_volume(300), 255u);
    EXPECT_EQ(kart_volume(1400), 128u);
    EXPECT_EQ(kart_volume(2499), 1u);
    EXPECT_EQ(kart_volume(2500), std::nullopt);
    EXPECT_EQ(far_volume(4650), 128u);
    EXPECT_EQ(far_volume(9000), std::nullopt);
    const Listener ahead;
    struct Case {
        std::array<std::int32_t, 3> pos;
        std::int32_t distance;
        std::uint32_t pan;
    };
    // 200/512 of a turn from ahead towards the right lies behind the listener. Folded to the front
    // it is 256 - 200 = 56 steps off centre, so the pan is 128 + 56 = 184.
    const double t = 200.0 / 512.0 * 2.0 * std::numbers::pi;
    const std::vector<Case> cases = {
        {{0, 0, -1000}, 1000, 128},  // ahead
        {{0, 0, 1000}, 1000, 128},   // straight behind: the centre
        {{1000, 0, 0}, 1000, 255},   // right
        {{-1000, 0, 0}, 1000, 0},    // left
        {{std::int32_t(std::lround(1000 * std::sin(t))), 0, std::int32_t(std::lround(-1000 * std::cos(t)))}, 1000, 184},
    };
    for (const Case& c : cases) {
        // The coordinates are rounded to whole units, so the distance may be off by one.
        EXPECT_NEAR(distance_to(ahead, c.pos), c.distance, 1);
        EXPECT_EQ(pan_byte(folded_direction(ahead, c.pos)), c.pan) << c.pos[0] << " " << c.pos[2];
    }
    // a listener turned to face +x hears a source at +x ahead
    const Listener turned = listener_from({0, 0, 0}, {1, 0, 0}, 0.0f);
    EXPECT_EQ(pan_byte(folded_direction(turned, {1000, 0, 0})), 128u);
    EXPECT_EQ(pan_byte(folded_direction(turned, {0, 0, 1000})), 255u);
}

TEST(RaceSounds, KartCommandsByRange) {
    Scene s;
    s.run();  // the first tick sets the race up
    // kart 1 at 1,400 (volume 128), kart 2 at 2,500 (out of range)
    for (std::size_t k : {1, 2}) {
        s.frames[k].events = {SoundCommand::one_shot(std::uint8_t(20 + k), 1), SoundCommand::scrape(255, 0),
                              SoundCommand::global(std::uint8_t(30 + k)), SoundCommand::positioned(0, 0, -4650, std::uint8_t(40 + k))};
    }
    s.frames[0].events = {SoundCommand::one_shot(5, 0)};
    s.run();
    // Karts are handled in index order. The second byte of the word is the volume: kart 1's
    // one-shot and scrape get 128, while kart 2's are dropped. Global sounds stay at 255, and
    // positioned ones go by their own place, 4,650 away, not by the kart's range.
    EXPECT_EQ(s.effects(), (Played{{5, 0x8080FF00},
                                   {21, 0x80808001},
                                   {10, 0x80808000},
                                   {31, 0x8080FF00},
                                   {41, 0x80808000},
                                   {32, 0x8080FF00},
                                   {42, 0x80808000}}));
}

TEST(RaceSounds, BoostsHeldSoundsAndTheRoulette) {
    Scene s;
    s.run();
    // boost starts of one kart are at least 8 ticks apart
    int boosts = 0;
    // Nine ticks cover frames 11 to 19, so just the first and the last may start a boost.
    for (int i = 0; i < 9; ++i) {
        s.frames[0].events = {SoundCommand::boost_strength(100)};
        s.run();
        // Counts a boost only if the newest voice began on the tick just run.
        for (auto [sound, w] : s.effects()) boosts += sound == 13 && s.e.voices[s.e.playing.back()].start_tick == s.frame - 1;
        howl::channel::stop_all(s.e, true, false);
    }
    EXPECT_EQ(boosts, 2);

    // a held sound of another kart stops when the kart leaves the range
    s.frames[1].events = {SoundCommand::held(3, 200, 128, 128, true, 50, 0)};
    s.race.karts[1].driver.turbo = vehicle::Turbo{};
    s.run();
    EXPECT_NE(s.kept.held[1][1].playing, 0u);
    s.positions[1] = {0, 0, -3000};
    // The command is sent again, so it is the distance of 3,000 that stops the sound, not a
    // missing command.
    s.frames[1].events = {SoundCommand::held(3, 200, 128, 128, true, 50, 0)};
    s.run();
    EXPECT_EQ(s.kept.held[1][1].playing, 0u);

    // the roulette sound starts once and stops once
    howl::channel::stop_all(s.e, true, false);
    s.race.karts[0].driver.item_roll_timer = 30;
    // Nothing steps the race here, so the timer stays at 30; a restart on each tick would show up
    // as extra voices.
    for (int i = 0; i < 3; ++i) s.run();
    EXPECT_EQ(s.effects(), (Played{{93, 0x8080FF00}}));
    s.race.karts[0].driver.item_roll_timer = 0;
    s.run();
    EXPECT_TRUE(s.effects().empty());
}

TEST(RaceSounds, NewRaceResetsAndEngineVoicesRun) {
    Scene s;
    s.race.karts[0].driver.character = 2;  // class 2: engine sound 8
    s.run();
    std::vector<std::uint32_t> engines;
    for (const std::uint8_t v : s.e.playing)
        if (s.e.voices[v].kind == howl::VoiceKind::EngineSound) engines.push_back(s.e.voices[v].handle);
    EXPECT_EQ(engines, (std::vector<std::uint32_t>{8, 16, 17}));
    EXPECT_EQ(s.kept.engine_set, (std::array<std::uint16_t, 3>{8, 16, 17}));
    EXPECT_EQ(s.e.tick, 10u);
    // Leaves an effect playing, so that the reset below has something to stop.
    s.frames[0].events = {SoundCommand::one_shot(5, 0)};
    s.run();
    EXPECT_EQ(s.effects().size(), 1u);
    // a lower frame is a new race: every sound stops, the bookkeeping starts over
    s.frame = 2;
    // A plain countdown would leave 99 after one tick; only a reset gives 0.
    s.kept.boost_wait[1] = 100;
    s.run();
    EXPECT_TRUE(s.effects().empty());
    EXPECT_EQ(s.kept.boost_wait[1], 0u);
    EXPECT_EQ(s.kept.last_frame, 2u);
    // the character's class changes: the engine voices restart with the new set
    s.race.karts[0].driver.character = 6;
    // This is frame 3, after 2, so the restart comes from the character alone; the other two karts
    // keep 16 and 17.
    s.run();
    engines.clear();
    for (const std::uint8_t v : s.e.playing)
        if (s.e.voices[v].kind == howl::VoiceKind::EngineSound) engines.push_back(s.e.voices[v].handle);
    EXPECT_EQ(engines, (std::vector<std::uint32_t>{12, 16, 17}));
}

TEST(RaceSounds, LoopsAndFlyersComeAndGo) {
    Scene s;
    s.run();
    // The second loop lies beyond the far limit of 9,000: it gets an entry but no voice.
    s.race.tick.loops = {{7, vehicle::Sound3D{55, {0, 0, -100}}}, {9, vehicle::Sound3D{56, {0, 0, -9500}}}};
    weapon::Projectile p;
    p.id = 3;
    p.kind = weapon::ProjectileKind::Missile;
    s.race.weapons.projectiles = {p};
    s.run();
    // The size is checked first because operator[] on a map would add a missing key.
    EXPECT_EQ(s.kept.loops.size(), 2u);
    EXPECT_NE(s.kept.loops[7].playing, 0u);
    EXPECT_EQ(s.kept.loops[9].playing, 0u);  // out of earshot
    EXPECT_NE(s.kept.flyers[3].playing, 0u);
    EXPECT_EQ(s.kept.flyers[3].handle & 0xFFFF, 75u);
    s.race.tick.loops.clear();
    s.race.weapons.projectiles.clear();
    // Entries whose loop or projectile has gone from the race are dropped on the next tick, and
    // their voices stop.
    s.run();
    EXPECT_TRUE(s.kept.loops.empty());
    EXPECT_TRUE(s.kept.flyers.empty());
    EXPECT_TRUE(s.effects().empty());
}

}  // namespace
