#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "howl/channel.hpp"
#include "howl/music.hpp"
#include "howl/voiceline.hpp"
#include "support/song_pack_builder.hpp"

namespace {

using namespace howl;

loader::howl::SongPack pack(std::vector<std::uint8_t> events, std::size_t sequences = 3) {
    support::SongPackSpec desc;
    desc.instruments = {{.volume = 255, .base_pitch = 4096, .sample_slot = 0, .envelope1 = kEnvelope1, .envelope2 = kEnvelope2}};
    for (std::size_t i = 0; i < sequences; ++i) desc.sequences.push_back({.tempo = 120, .ticks_per_beat = 96, .tracks = {{0, events}}});
    return *loader::howl::parse_song_pack(support::song_pack(desc));
}

TEST(HowlMusic, AllZeroWaitPackRendersWithoutHanging) {
    // wait 0, note on; wait 0, note off; wait 0, end of track: a loop with no time in it
    Engine e = howl_test::make_engine(4, {pack({0, 5, 60, 100, 0, 1, 60, 0, 3})});
    e.set_track(0, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(music::start_sequence(e, 0, 0));
    std::vector<Frame> block(735 * 3);
    e.render(block);
    EXPECT_TRUE(e.tracks[0].flags & 1);
}

TEST(HowlMusic, AWaitIsReadForFiveBytesAtMost) {
    // A pack that was never checked: its 24 tracks start at a wait of 20,000 bytes. Each reads 5 of
    // them; the sixth is an opcode above 10, which stops the track there, tick after tick.
    Engine e = howl_test::make_engine(4, {*loader::howl::parse_song_pack(support::stalling_song_pack())});
    e.set_track(0, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(music::start_sequence(e, 0, 0));
    std::vector<Frame> block(735 * 3);
    e.render(block);
    for (const SeqTrack& t : e.tracks) {
        EXPECT_TRUE(t.flags & 1);
        EXPECT_EQ(t.position, 70u + 5);
    }
}

TEST(HowlMusic, SequencesPlayNotesAndPlayersAreShared) {
    // a note every beat
    Engine e = howl_test::make_engine(4, {pack({0, 5, 60, 100, 96, 1, 60, 0, 0, 3})});
    e.set_track(0, std::nullopt, std::nullopt, {});
    music::play_sequence(e, 0, 0);
    EXPECT_EQ(e.players[0].volume, 190);
    bool heard = false;
    std::vector<Frame> block(735);
    for (int i = 0; i < 60 && !heard; ++i) {
        e.render(block);
        for (const Frame& f : block) heard |= f[0] != 0;
    }
    EXPECT_TRUE(heard);
    EXPECT_TRUE(music::start_sequence(e, 1, 0));
    EXPECT_EQ(e.players[1].volume, 255);
    // a third does not start; asked for through play_sequence it still becomes the one playing
    EXPECT_FALSE(music::start_sequence(e, 2, 0));
    e.sequence_playing = false;
    music::play_sequence(e, 2, 0);
    EXPECT_TRUE(e.sequence_playing);
    EXPECT_EQ(e.playing_sequence, 2);
    EXPECT_TRUE(music::players_of(e, 2).empty());
}

music::Progress racing(std::uint8_t laps, std::uint8_t lap, std::int32_t distance) {
    music::Progress p;
    p.started = 1;
    p.lap_count = laps;
    p.lap_index = lap;
    p.distance_to_finish = distance;
    return p;
}

TEST(HowlDirector, Scripts) {
    Engine e = howl_test::make_engine(4, {pack({0, 3})});
    e.set_track(0, std::nullopt, std::nullopt, {});
    e.xa_tracks[0] = std::vector<loader::xa::Track>(8, loader::xa::Track{0, 0, 100});

    // two laps: never leaves racing before the finish
    music::enter_state(e, 1);
    for (std::uint8_t lap = 0; lap < 2; ++lap) {
        for (int i = 0; i < 10; ++i) music::update(e, racing(2, lap, 100));
    }
    EXPECT_EQ(e.director, 2);

    // three laps: lines off near the end of the second-to-last lap, announcement on the last
    music::update(e, racing(3, 1, 100));
    EXPECT_EQ(e.director, 3);
    EXPECT_EQ(e.lines.enabled, 0);
    music::update(e, racing(3, 2, 20000));
    EXPECT_EQ(e.director, 4);
    EXPECT_EQ(e.players[0].volume_target, 90);
    EXPECT_EQ(e.request.category, 0);

    // finishing: first place plays entry 4, else 5
    for (const auto& [leading, entry] : {std::pair<std::uint8_t, std::uint16_t>{1, 4}, {0, 5}}) {
        e.director = 2;
        auto p = racing(3, 2, 0);
        p.finished = 1;
        p.leading = leading;
        music::update(e, p);
        EXPECT_EQ(e.director, 7);
        EXPECT_EQ(e.request.index, entry);
    }
}

TEST(HowlVoiceLines, QueueRulesAndFallbacks) {
    Engine e = howl_test::make_engine(100);
    e.tick = 1000;
    e.lines.enabled = 1;
    // kinds below 8 are not thinned out; a second request of the same kind and speaker is one entry
    voiceline::request(e, 3, 2, 0, false, 0x8080FF00);
    voiceline::request(e, 3, 2, 0, false, 0x8080FF00);
    EXPECT_EQ(e.lines.queue.size(), 1u);
    for (std::uint8_t c = 3; c < 11; ++c) voiceline::request(e, 3, c, 0, false, 0x8080FF00);
    EXPECT_EQ(e.lines.queue.size(), 8u);
    EXPECT_EQ(e.lines.queue.front().character, 10);
    EXPECT_EQ(e.lines.queue.back().character, 3);  // the oldest (2) went

    // with voice lines off, a kind-16 request plays the voice sample after 61 ticks of silence
    e.lines.enabled = 0;
    e.lines.last_tick[5] = 1000 - 59;
    voiceline::request(e, 16, 5, 0, false, 0x8080FF00);
    EXPECT_TRUE(e.playing.empty());
    e.lines.last_tick[5] = 1000 - 61;
    voiceline::request(e, 16, 5, 0, false, 0x8080FF00);
    ASSERT_EQ(e.playing.size(), 1u);
    EXPECT_EQ(e.voices[e.playing[0]].handle & 0xFFFF, 5u + 28);
    EXPECT_EQ(e.lines.last_tick[5], 1000u);

    // character 10's first variants are slots 10 and 11 of its block
    for (int i = 0; i < 8; ++i) {
        const auto slot = voiceline::line_slot(e, 0, 10);
        EXPECT_TRUE(slot == 19 * 10 + 10 + 8 || slot == 19 * 10 + 9 + 8 || slot >= 190) << slot;
        const auto first = voiceline::line_slot(e, 16, 10);
        EXPECT_TRUE(first == 190 + 10 || first == 190 + 11) << first;
    }
}

}  // namespace
