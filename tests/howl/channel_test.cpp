/*
 * Drives the channel calls and track changes of the engine and checks the bookkeeping they leave
 * behind; nothing is rendered, so state is read straight after each call. Each test builds its own
 * engine from the fixture. `playing` lists voice numbers in the order they were started, and those
 * numbers index `voices`, `regs` and `pending`, so `playing.back()` leads to the newest sound.
 */
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "howl/channel.hpp"
#include "howl/tables.hpp"

namespace {

using namespace howl;
// Volume 255 in bits 8 to 15 and pitch step 0x80 in bits 16 to 23.
constexpr std::uint32_t kFull = 0x8080FF00;

// An empty table hands out voices 0 to 23 in order, so `handles[5]` belongs to voice 5, the one
// free voice after the stop.
TEST(HowlChannel, FullVoiceTableRefusesAndHandsOutTheFreedVoiceLast) {
    Engine e = howl_test::make_engine();
    std::vector<std::uint32_t> handles;
    for (int i = 0; i < 24; ++i) handles.push_back(*channel::play(e, static_cast<std::uint16_t>(i), 0, kFull));
    const auto before = e.playing;
    EXPECT_FALSE(channel::play(e, 30, 0, kFull).has_value());
    EXPECT_EQ(e.playing, before);
    channel::stop(e, handles[5]);
    ASSERT_TRUE(channel::play(e, 30, 0, kFull).has_value());
    EXPECT_EQ(e.playing.back(), 5);
    EXPECT_EQ(e.pending[5], std::uint32_t{kStartAll});  // the new start replaces the pending key-off
}

TEST(HowlChannel, PlayModes) {
    Engine e = howl_test::make_engine();
    e.tick = 100;
    channel::play(e, 7, 1, kFull);
    e.tick = 109;
    channel::play(e, 7, 1, kFull);
    EXPECT_EQ(e.playing.size(), 1u);  // 9 ticks apart: restarted
    e.tick = 119;
    channel::play(e, 7, 1, kFull);
    EXPECT_EQ(e.playing.size(), 2u);  // 10 ticks apart: both

    // Mode 2 refuses while the sound still plays. Two copies are playing here and each
    // `stop_sound` ends one, hence the two calls.
    EXPECT_FALSE(channel::play(e, 7, 2, kFull).has_value());
    channel::stop_sound(e, 7);
    channel::stop_sound(e, 7);
    EXPECT_TRUE(channel::play(e, 7, 2, kFull).has_value());
}

TEST(HowlChannel, HandleSerialSkipsZeroAndStopSoundTakesTheEarliest) {
    Engine e = howl_test::make_engine();
    // The serial steps to 0xFFFFFFFF, whose low 16 bits go above sound number 3; the next step
    // wraps to 0 and moves on to 1.
    e.handle_serial = 0xFFFFFFFE;
    EXPECT_EQ(*channel::play(e, 3, 0, kFull), 0xFFFF0003u);
    EXPECT_EQ(*channel::play(e, 3, 0, kFull), 0x00010003u);
    channel::stop_sound(e, 3);
    ASSERT_EQ(e.playing.size(), 1u);
    EXPECT_EQ(e.voices[e.playing[0]].handle, 0x00010003u);
}

TEST(HowlChannel, VolumesAndPitchSteps) {
    Engine e = howl_test::make_engine();
    struct Case {
        std::uint8_t in;
        std::uint8_t fx, music, voice;
    };
    // Settings are percentages of 215, 175 and 255, rounded down (50 gives 107, 87 and 127) and
    // capped at 100.
    for (const Case c : {Case{100, 215, 175, 255}, Case{50, 107, 87, 127}, Case{200, 215, 175, 255}, Case{0, 0, 0, 0}}) {
        e.set_volumes(c.in, c.in, c.in);
        EXPECT_EQ(e.effects_volume, c.fx);
        EXPECT_EQ(e.music_volume, c.music);
        EXPECT_EQ(e.voice_volume, c.voice);
    }
    e.set_volumes(100, 100, 100);
    ASSERT_TRUE(channel::play(e, 1, 0, 0x80000000 | (255u << 8)));  // pitch step 0
    EXPECT_EQ(e.regs[e.playing.back()].pitch, 2048);
    // Parameter volume, effect volume and effects setting multiply to 13980375, and the shift
    // leaves 13652. The register packs one side in each half: the upper is 13652 * 181 >> 8 =
    // 9652.
    const std::uint32_t v_lin = (255u * 255 * 215) >> 10;
    EXPECT_EQ(e.regs[e.playing.back()].volume, ((v_lin * 181 >> 8) << 16) | (v_lin * tables::kPanCurve[127] >> 8));
    channel::start_engine_sound(e, 4);
    channel::set_engine_sound(e, 4, 0x80000000 | (255u << 8));
    // Step 0 quarters an engine sound's base pitch of 4096, where it only halves an effect's.
    EXPECT_EQ(e.regs[e.playing.back()].pitch, 1024);
    // Sounding voices must follow a volume change at once, without waiting for a tick.
    e.set_volumes(0, 0, 0);
    for (const auto n : e.playing) EXPECT_EQ(e.regs[n].volume, 0u);
}

TEST(HowlChannel, HeldSlots) {
    Engine e = howl_test::make_engine();
    HeldSlot slot;
    channel::play_held(e, slot, true, 9, kFull);
    ASSERT_EQ(slot.playing, 1u);
    const std::uint32_t handle = slot.handle;
    channel::play_held(e, slot, true, 9, 0x80807000);  // same sound: updated in place
    EXPECT_EQ(slot.handle, handle);
    EXPECT_EQ(e.voices[e.playing[0]].param, 0x80807000u);
    channel::play_held(e, slot, true, 10, kFull);  // another sound replaces it
    EXPECT_NE(slot.handle, handle);
    EXPECT_EQ(e.playing.size(), 1u);
    channel::stop_held(e, slot);
    EXPECT_EQ(slot, HeldSlot{});
    EXPECT_TRUE(e.playing.empty());
}

TEST(HowlChannel, PauseAndResume) {
    Engine e = howl_test::make_engine();
    for (int i = 0; i < 24; ++i) channel::play(e, static_cast<std::uint16_t>(i), 0, kFull);
    channel::pause_all(e);
    // A second pause must not replace the 24 saved voices with an empty list.
    channel::pause_all(e);
    EXPECT_EQ(e.saved.size(), 24u);
    channel::play(e, 1, 1, kFull);  // menu sounds while paused
    channel::play(e, 2, 1, kFull);
    channel::resume_sounds(e);
    EXPECT_EQ(e.playing.size(), 24u);  // the menu sounds went first, so all came back
    EXPECT_TRUE(e.saved.empty());
    channel::resume_sounds(e);
    EXPECT_EQ(e.playing.size(), 0u);  // a second resume restores nothing (and stops what plays)
}

TEST(HowlTrack, SongsReverbsAndDisplacedSamples) {
    std::vector<loader::howl::SongPack> songs(27);
    Engine e = howl_test::make_engine(4, songs);
    e.set_track(25, std::nullopt, std::nullopt, {});
    EXPECT_EQ(e.current_song, std::optional<std::uint16_t>(26));
    EXPECT_EQ(e.reverb_number, 4);
    e.set_track(35, std::nullopt, std::nullopt, {});
    EXPECT_EQ(e.current_song, std::nullopt);
    e.set_track(2, std::nullopt, 0, {});
    EXPECT_EQ(e.reverb_number, 0);

    // A copy, since the custom track overwrites this slot.
    const auto original = *e.samples[0];
    e.set_track(40, loader::howl::SongPack{}, std::nullopt, {{0, {1, 2, 3}}, {77, {9}}});
    EXPECT_EQ(*e.samples[0], (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(e.current_song, std::optional<std::uint16_t>(27));
    // The earlier custom track is undone first: its song leaves the list, and slot 0's saved data
    // must stay the original, not {1, 2, 3}, for track 5 to bring it back.
    e.set_track(40, std::nullopt, std::nullopt, {{0, {4}}, {1, {5}}});
    EXPECT_EQ(*e.samples[0], (std::vector<std::uint8_t>{4}));
    EXPECT_EQ(e.songs.size(), 27u);
    e.set_track(5, std::nullopt, std::nullopt, {});
    EXPECT_EQ(*e.samples[0], original);
    EXPECT_EQ(*e.samples[1], howl_test::tone(false, 2));
}

}  // namespace
