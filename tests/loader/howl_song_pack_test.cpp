#include <gtest/gtest.h>

#include <fmt/format.h>

#include "loader/howl/song_pack.hpp"
#include "support/song_pack_builder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using loader::howl::parse_song_pack;

support::SongPackSpec two_songs() {
    support::SongPackSpec s;
    s.instruments = {{100, 4096, 3, 0x8aff, 0x5fc0}, {127, 2048, 9, 1, 2}};
    s.drums = {{90, 3000, 11}};
    s.sequences = {
        {140, 48, {{0, {0x90, 60, 100}}, {1, {0x90, 36}}}},
        {77, 24, {}},  // no tracks: tempo and ticks are still read
    };
    return s;
}

TEST(SongPack, ReadsRecordsAndTracks) {
    const Bytes bytes = support::song_pack(two_songs());
    auto pack = parse_song_pack(bytes);
    ASSERT_TRUE(pack) << pack.error();
    using loader::howl::Drum;
    using loader::howl::Instrument;
    EXPECT_EQ(pack->instruments, (std::vector<Instrument>{{4096, 3, 0x8aff, 0x5fc0, 100}, {2048, 9, 1, 2, 127}}));
    EXPECT_EQ(pack->drums, (std::vector<Drum>{{3000, 11, 90}}));
    ASSERT_EQ(pack->sequences.size(), 2u);
    const auto& song = pack->sequences[0];
    EXPECT_EQ(song.tempo, 140);
    EXPECT_EQ(song.ticks_per_beat, 48);
    ASSERT_EQ(song.tracks.size(), 2u);
    EXPECT_FALSE(song.tracks[0].drum);
    EXPECT_TRUE(song.tracks[1].drum);
    // Each track's events start two bytes into the track, at the bytes the builder wrote.
    EXPECT_EQ(Bytes(bytes.begin() + song.tracks[0].events, bytes.begin() + song.tracks[0].events + 3), (Bytes{0x90, 60, 100}));
    EXPECT_EQ(Bytes(bytes.begin() + song.tracks[1].events, bytes.begin() + song.tracks[1].events + 2), (Bytes{0x90, 36}));
    EXPECT_TRUE(pack->sequences[1].tracks.empty());
    EXPECT_EQ(pack->sequences[1].tempo, 77);
    EXPECT_EQ(pack->sequences[1].ticks_per_beat, 24);
    EXPECT_EQ(pack->bytes, bytes);
}

TEST(SongPack, RefusesWhatEndsEarly) {
    const Bytes instruments_only = support::song_pack({{{1, 2, 3, 4, 5}}, {}, {}});
    const Bytes one_drum = support::song_pack({{}, {{1, 2, 3}}, {}});
    const Bytes songs = support::song_pack(two_songs());
    const Bytes empty_song = support::song_pack({{}, {}, {{90, 24, {}}}});
    auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
    auto with = [](Bytes b, std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        bool parses;
    };
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"seven bytes", Bytes(7, 0), false},
        {"eight bytes, nothing in it", Bytes(8, 0), true},
        {"whole instrument", instruments_only, true},
        {"last instrument cut off", cut(instruments_only, 8 + 11), false},
        {"drum up to its sample slot", cut(one_drum, 8 + 6), true},
        {"drum sample slot cut off", cut(one_drum, 8 + 5), false},
        {"sequence offsets cut off", cut(songs, 8 + 24 + 8 + 3), false},
        {"sequence offset past the end", with(songs, 8 + 24 + 8 + 2, 0xFFF0), false},
        {"track offset past the end", with(songs, 8 + 24 + 8 + 4 + 6, 0x4000), false},
        {"song without tracks, whole header", empty_song, true},
        {"song without tracks, ticks cut off", cut(empty_song, 12 + 5), false},
    };
    for (const auto& c : cases) {
        auto r = parse_song_pack(c.bytes);
        EXPECT_EQ(r.has_value(), c.parses) << c.name;
        if (!r) {
            EXPECT_EQ(r.error(), "a song pack ends early") << c.name;
        }
    }
}

// Sequences that share one header are read, each with its own tracks, until they list more
// tracks than the pack has bytes: past that a few kilobytes would be held as megabytes.
TEST(SongPack, SharedHeadersListNoMoreTracksThanThePackHasBytes) {
    struct Case {
        std::uint16_t sequences;
        std::uint8_t tracks;
        bool parses;
    };
    const Case cases[] = {
        {2, 2, true},
        {2, 255, true},        // 510 tracks in 532 bytes
        {3, 255, false},       // 765 tracks in 536 bytes
        {11000, 255, false},   // within the room the game has for a pack: 2.8 million tracks
    };
    for (const Case& c : cases) {
        const Bytes bytes = support::shared_header_song_pack(c.sequences, c.tracks);
        const auto pack = parse_song_pack(bytes);
        const std::string name = fmt::format("{} sequences of {} tracks", c.sequences, c.tracks);
        ASSERT_EQ(pack.has_value(), c.parses) << name;
        if (pack) {
            ASSERT_EQ(pack->sequences.size(), c.sequences) << name;
            for (const auto& seq : pack->sequences) EXPECT_EQ(seq.tracks, pack->sequences[0].tracks) << name;
            EXPECT_EQ(pack->sequences[0].tracks.size(), c.tracks) << name;
            EXPECT_TRUE(loader::howl::check_song_pack(*pack)) << name;
        } else {
            EXPECT_EQ(pack.error(), fmt::format("a song pack lists more tracks than its {} bytes can hold", bytes.size())) << name;
        }
    }
}

// What the sequencer cannot play in bounded time is refused when the pack is read, naming the
// sequence and track; everything a song does is let through.
TEST(SongPack, CheckRefusesTracksThatCanStallTheSequencer) {
    const Bytes figure = {0, 5, 60, 100, 96, 1, 60, 0, 3};
    // `n` events without a wait, then a long wait and the end of the track.
    const auto burst = [](std::size_t n) {
        Bytes b;
        for (std::size_t i = 0; i < n; ++i) b.insert(b.end(), {0, 0});
        b.insert(b.end(), {0x81, 0x48, 3});
        return b;
    };
    struct Case {
        const char* name;
        Bytes events;     // of track 1; track 0 plays the figure
        std::string why;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"a song", figure, ""},
        {"a wait of five bytes", {0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 5, 60, 100, 0, 3}, ""},
        {"a wait of six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 5, 60, 100, 0, 3}, "a wait number at byte {} is longer than 5 bytes"},
        {"stops at an unknown opcode", {0, 5, 60, 100, 0, 11}, ""},
        {"a loop with no wait in it", {0, 5, 60, 100, 0, 1, 60, 0, 3}, "its events loop without waiting, so it can never move on"},
        {"1,000 events at once", burst(1000), ""},
        {"1,100 events at once", burst(1100), "it can carry out 1101 events in one tick, more than the 1024 allowed"},
    };
    for (const auto& c : cases) {
        const auto pack = parse_song_pack(support::song_pack({{}, {}, {{120, 96, {{0, figure}, {0, c.events}}}}}));
        ASSERT_TRUE(pack) << c.name;
        const auto checked = loader::howl::check_song_pack(*pack);
        EXPECT_EQ(checked.has_value(), c.why.empty()) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error(), "sequence 0 track 1: " + fmt::format(fmt::runtime(c.why), pack->sequences[0].tracks[1].events)) << c.name;
        }
    }

    // Events a tick apart are many in one engine tick only at a tempo no song has: at 4,000 beats a
    // minute and 960 ticks a beat (4,020 at the final lap) an engine tick moves 1,072 ticks.
    Bytes spaced;
    for (int i = 0; i < 1100; ++i) spaced.insert(spaced.end(), {1, 0});
    spaced.insert(spaced.end(), {0, 3});
    const auto fast = parse_song_pack(support::song_pack({{}, {}, {{60, 960, {{0, spaced}}}, {4000, 960, {{0, spaced}}}}}));
    ASSERT_TRUE(fast);
    const auto refused = loader::howl::check_song_pack(*fast);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "sequence 1 track 0: it can carry out 1074 events in one tick, more than the 1024 allowed");

    // What a tick costs is what all the playing tracks carry out together: 20 tracks of 51 events at
    // once pass, 24 do not (only the first 24 tracks of a sequence ever play).
    for (const std::size_t n : {20, 24, 30}) {
        support::SongSequenceSpec seq{120, 96, {}};
        for (std::size_t j = 0; j < n; ++j) seq.tracks.push_back({0, j < 24 ? burst(50) : burst(1000)});
        const auto busy = parse_song_pack(support::song_pack({{}, {}, {seq}}));
        ASSERT_TRUE(busy);
        const auto checked = loader::howl::check_song_pack(*busy);
        EXPECT_EQ(checked.has_value(), n == 20) << n;
        if (!checked) {
            EXPECT_EQ(checked.error(), "sequence 0: its tracks can carry out 1224 events in one tick together, more than the 1024 allowed");
        }
    }

    const auto stalling = parse_song_pack(support::stalling_song_pack());
    ASSERT_TRUE(stalling);
    EXPECT_EQ(stalling->bytes.size(), 20084u);
    const auto stalls = loader::howl::check_song_pack(*stalling);
    ASSERT_FALSE(stalls);
    EXPECT_EQ(stalls.error(), "sequence 0 track 0: a wait number at byte 70 is longer than 5 bytes");
}

}  // namespace
