#include <gtest/gtest.h>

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

}  // namespace
