/*
 * Builds sound bank images in memory and loads them, checking either the exact refusal text or
 * which sample and song bytes come back. A BankBuilder collects samples, effects, blocks and song
 * packs, and build() turns them into file bytes, so changing a field and building again gives a
 * second image of the same bank. load_sounds takes those bytes whole; one test also calls
 * read_bank to see where in the file the samples were located. The samples of a bank have
 * different fill values, so a wrong offset shows up as wrong content.
 */
#include <gtest/gtest.h>

#include "loader/howl/bank.hpp"
#include "support/bank_builder.hpp"
#include "support/song_pack_builder.hpp"

namespace {

using loader::howl::load_sounds;
using support::BankBuilder;

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

// Both slots are named by an effect, because a slot that nothing names is not loaded. Two samples
// make 0 and 1 the valid slot numbers, which the refusal cases rely on.
BankBuilder two_slots() {
    BankBuilder b;
    b.samples = {bytes_of(32, 1), bytes_of(48, 2)};
    b.effects = {{.slot = 0}, {.slot = 1}};
    return b;
}

TEST(HowlBank, RefusalsNameWhatIsWrong) {
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>()> make;
        std::string error;
    };
    // A slot number is compared with the sample count as an unsigned 64-bit value, so -1 appears
    // in its message as 2^64 - 1 and is refused like slot 2 of 2. The table case lowers the size
    // in the header by one, from the 26 bytes this bank needs to 25.
    const std::vector<Case> cases = {
        {"version 129", [] { auto b = two_slots(); b.version = 129; return b.build(); },
         "not a KART.HWL of the retail game: magic [48, 4f, 57, 4c], version 0x81"},
        {"wrong magic", [] { auto f = two_slots().build(); f[0] = 'X'; return f; },
         "not a KART.HWL of the retail game: magic [58, 4f, 57, 4c], version 0x80"},
        {"tables one byte short", [] { auto b = two_slots(); b.table_size_delta = -1; return b.build(); },
         "KART.HWL tables need 26 bytes, the header gives 25"},
        {"slot equal to the count", [] { auto b = two_slots(); b.blocks = std::vector<std::vector<std::int16_t>>{{0, 2}}; return b.build(); },
         "a KART.HWL bank lists sample 2 of 2"},
        {"negative slot", [] { auto b = two_slots(); b.blocks = std::vector<std::vector<std::int16_t>>{{-1}}; return b.build(); },
         "a KART.HWL bank lists sample 18446744073709551615 of 2"},
        {"empty file", [] { return std::vector<std::uint8_t>{}; }, "failed to fill whole buffer"},
        {"song pack over the room", [] {
             auto b = two_slots();
             auto pack = support::song_pack({});
             // 22529 is one byte more than 11 sectors of 2048. Resizing does not touch the size
             // stored in the pack's first four bytes, so the next line rewrites it, low byte
             // first: 0x5801 is 22529.
             pack.resize(22529, 0);
             pack[0] = 0x01; pack[1] = 0x58; pack[2] = 0; pack[3] = 0;
             b.song_packs = {support::song_pack({}), pack};
             return b.build(); },
         "song pack 1 is 22529 bytes, more than the 22528 the game has room for"},
    };
    for (const auto& c : cases) {
        const auto r = load_sounds(c.make());
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(HowlBank, ShortFilesArePaddedToASector) {
    // 39 bytes: padding makes the header readable, so the header's own checks speak
    auto b = two_slots();
    b.version = 129;
    auto f = b.build();
    // The cut comes after build(), so the magic and the version byte are still in place. A file of
    // 0 bytes is not helped by padding: the refusal cases expect a failed read for it.
    f.resize(39);
    const auto r = load_sounds(f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "not a KART.HWL of the retail game: magic [48, 4f, 57, 4c], version 0x81");
}

TEST(HowlBank, BlockCountsAreClampedAndFirstListingWins) {
    // count 2000 lists only 1023 slots: the 1024th listing is a slot number that would fail
    BankBuilder b;
    b.samples = {bytes_of(8, 7), bytes_of(8, 9)};
    b.effects = {{.slot = 0}, {.slot = 1}};
    // The zeros take indexes 0 to 1022, which puts 99 at index 1023, the first place past the
    // clamp. If it were read, 99 would be refused as a slot of a two-sample bank, so a successful
    // load proves the limit.
    std::vector<std::int16_t> list(1023, 0);
    list.push_back(99);
    b.blocks = std::vector<std::vector<std::int16_t>>{list, {1}};
    b.count_override = 2000;
    auto r = load_sounds(b.build());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r->samples[0], bytes_of(8, 7));

    // A negative count acts as 0 and is no error. Block 0 then lists nothing, so slot 0 stays
    // without data although an effect names it, while block 1 still supplies slot 1.
    b.count_override = -5;
    r = load_sounds(b.build());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->samples[0].has_value());
    EXPECT_EQ(*r->samples[1], bytes_of(8, 9));
}

TEST(HowlBank, RepeatedSlotTakesTheFirstBlockAndStillCountsItsBytes) {
    BankBuilder b;
    b.samples = {bytes_of(16, 1), bytes_of(16, 2), bytes_of(16, 3)};
    b.effects = {{.slot = 0}, {.slot = 1}, {.slot = 2}};
    // Slot 0 is listed again at the head of block 1. That listing must not move slot 0, but its 16
    // bytes still have to be skipped to reach slot 1; without the skip, slot 1 would load bytes of
    // value 1 instead of 2.
    b.blocks = std::vector<std::vector<std::int16_t>>{{0}, {0, 1}, {2}};
    const auto file = b.build();
    loader::howl::MemorySource src(file);
    const auto bank = loader::howl::read_bank(src, 0);
    ASSERT_TRUE(bank.has_value()) << bank.error();
    // block 1 is one sector after block 0's index and data; slot 1 follows the repeated slot 0
    EXPECT_EQ(*bank->locations[1], (std::uint64_t{bank->block_sectors[1]} + 1) * 2048 + 16);
    EXPECT_EQ(*bank->locations[0], (std::uint64_t{bank->block_sectors[0]} + 1) * 2048);
    const auto sounds = load_sounds(file);
    ASSERT_TRUE(sounds.has_value());
    EXPECT_EQ(*sounds->samples[1], bytes_of(16, 2));
}

TEST(HowlBank, SongPacksAndUnnamedSlots) {
    BankBuilder b;
    b.samples = {bytes_of(16, 1), bytes_of(16, 2), bytes_of(16, 3)};
    b.effects = {{.slot = 0}};
    support::SongPackSpec desc;
    desc.instruments = {{.volume = 100, .base_pitch = 4096, .sample_slot = 2}};
    auto full = support::song_pack(desc);
    // The largest size accepted: 22528 is 0x5800, exactly 11 sectors, and the size bytes on the
    // next line say the same. One byte more is the refused case above.
    full.resize(22528, 0);
    full[0] = 0x00; full[1] = 0x58; full[2] = 0; full[3] = 0;
    auto empty = support::song_pack(desc);
    empty[0] = empty[1] = empty[2] = empty[3] = 0;  // a size of 0 still reads one sector
    b.song_packs = {full, empty};
    const auto r = load_sounds(b.build());
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->songs.size(), 2u);
    EXPECT_EQ(r->songs[0].bytes.size(), 11u * 2048);
    EXPECT_EQ(r->songs[1].bytes.size(), 2048u);
    EXPECT_TRUE(r->samples[0].has_value());
    EXPECT_FALSE(r->samples[1].has_value());  // listed by a block, named by nothing
    EXPECT_TRUE(r->samples[2].has_value());   // named by an instrument
}

// A pack that could stall the sequencer is left out at start-up, the others keep their numbers, and
// the rest of the bank loads.
TEST(HowlBank, ASongPackThatCanStallTheSequencerIsLeftOut) {
    auto b = two_slots();
    const auto song = support::song_pack({{{100, 4096, 1, 2, 3}}, {}, {{120, 96, {{0, {0, 5, 60, 100, 96, 3}}}}}});
    // The bad pack stands between two good ones, so a loader that dropped its entry would move the
    // last song from number 2 to number 1. An empty entry keeps its place instead.
    b.song_packs = {song, support::stalling_song_pack(), song};
    const auto sounds = load_sounds(b.build());
    ASSERT_TRUE(sounds) << sounds.error();
    ASSERT_EQ(sounds->songs.size(), 3u);
    EXPECT_EQ(sounds->songs[0].sequences.size(), 1u);
    EXPECT_TRUE(sounds->songs[1].sequences.empty());
    EXPECT_TRUE(sounds->songs[1].bytes.empty());
    EXPECT_EQ(sounds->songs[2].sequences.size(), 1u);
    EXPECT_EQ(sounds->left_out, std::vector<std::string>{"song pack 1, sequence 0 track 0: a wait number at byte 70 is longer than 5 bytes"});
}

}  // namespace
