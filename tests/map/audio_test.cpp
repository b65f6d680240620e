// A custom track's audio cut from a patch: changed song packs and samples, the reverb and song the
// patched executable gives the track, and the limits a map file keeps.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "map/audio.hpp"
#include "map/import.hpp"
#include "support/bank_builder.hpp"
#include "support/song_pack_builder.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

using map::audio::STOCK_REVERB;
using map::audio::STOCK_SONG;

// The reverb table takes 30 values of 4 bytes, bytes 1000 to 1119, and the song table 30 single
// bytes, 2000 to 2029. They must not overlap and must both lie inside the 4000-byte executable
// that Base builds.
constexpr std::size_t REVERB_AT = 1000;  // 32-bit values
constexpr std::size_t SONG_AT = 2000;    // bytes

// An event is a wait, an opcode and the opcode's arguments: wait 0, opcode 5 with 60 and 100, then
// wait 96, opcode 1 with 60, and the same again for 64. The closing 0, 3 is the end event, without
// which a decoder would run on into whatever follows.
const std::vector<std::uint8_t> FIGURE = {0, 5, 60, 100, 96, 1, 60, 0, 5, 64, 90, 96, 1, 64, 0, 3};

// Pack p plays slot p % 4 and names slot 4 twice (instrument and drum).
support::SongPackSpec pack_spec(std::uint32_t p, std::uint16_t tempo_delta = 0) {
    support::SongPackSpec desc;
    // Pack 6, for example, names slot 6 % 4 = 2 here and slot 4 in the second instrument and in
    // the drum, so a changed sample in slot 1 does not concern it.
    desc.instruments = {{200, 4096, static_cast<std::uint16_t>(p % 4), 0x80FF, 0x1FC2}, {100, 4096, 4, 0x80FF, 0x1FC2}};
    desc.drums = {{90, 4096, 4}};
    // The tempo is the one thing tempo_delta alters: pack 25 plays at 125 and, with a delta of 7,
    // at 132. That is enough to make the pack count as changed while its slots stay the same.
    desc.sequences = {{static_cast<std::uint16_t>(100 + p + tempo_delta), 96, {{0, FIGURE}}}};
    return desc;
}

// The sound bank in editable form. A test changes samples or packs by index and bank() then builds
// the whole file again, so offsets inside the bank need no care.
struct Sound {
    std::vector<std::vector<std::uint8_t>> samples;
    std::vector<std::vector<std::uint8_t>> packs;
    std::vector<std::uint8_t> bank() const {
        support::BankBuilder b;
        b.samples = samples;
        b.effects = {{0, 255, 4096, 0, 40}};
        b.song_packs = packs;
        return b.build();
    }
};

// Makes the unchanged sound: one sample for each of slots 0 to 4 and one pack for each of the 30
// song numbers. The sine's second argument runs 20, 24, 28, 32, 36, so the slots do not share a
// tone. Each call returns a fresh copy that a case may alter.
Sound base_sound() {
    Sound s;
    for (int i = 0; i < 5; ++i) s.samples.push_back(support::adpcm_encode(support::sine(28 * 4, 20 + 4 * static_cast<std::uint32_t>(i), 9000)));
    for (std::uint32_t p = 0; p < 30; ++p) s.packs.push_back(support::song_pack(pack_spec(p)));
    return s;
}

// Reads the whole file in binary. A file that cannot be opened gives an empty vector and no error,
// so a missing patch shows up later as a refused import.
std::vector<std::uint8_t> bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The unpatched disc that every patch in these tests is made against and laid over. The temporary
// directory is declared first and so destroyed last, after the members that describe files in it.
struct Base {
    support::TempDir dir;
    test_disc::Content content = test_disc::default_content();
    test_disc::Made made;
    Base() {
        // The 0x77 filler differs from the zero upper bytes of the reverb table.
        std::vector<std::uint8_t> exe(4000, 0x77);
        for (std::size_t i = 0; i < 30; ++i) {
            // Each reverb is a little-endian 32-bit value: the stock number in the lowest byte and
            // zeros in the other three.
            for (std::size_t k = 0; k < 4; ++k) exe[REVERB_AT + 4 * i + k] = k == 0 ? STOCK_REVERB[i] : 0;
            exe[SONG_AT + i] = STOCK_SONG[i];
        }
        // The executable and the bank must be in the content before the disc is made, because the
        // image is written once from this map.
        content.files["QWRT_731.08"] = exe;
        content.files["SOUNDS/KART.HWL"] = base_sound().bank();
        made = test_disc::make(content, dir.path(), "base");
    }
};

// Builds the disc on the first call and shares it from then on, as making an image is slow work to
// repeat for each case. It is const, so tests copy its content before changing it.
const Base& base() {
    static const Base b;
    return b;
}

// Makes a second disc from the changed content and has xdelta3 write the difference from the base
// image. Both the disc and the patch are named after the case in the one shared directory, so a
// repeated name would overwrite earlier files (-f).
std::vector<std::uint8_t> patch_to(const test_disc::Content& changed, const std::string& name) {
    const Base& b = base();
    const auto made = test_disc::make(changed, b.dir.path(), name);
    const auto patch = b.dir.path() / (name + ".xdelta");
    test_disc::run("xdelta3 -e -S none -f -s " + test_disc::quote(b.made.bin) + " " + test_disc::quote(made.bin) + " " +
                   test_disc::quote(patch));
    return bytes_of(patch);
}

// Applies a change to a copy of the base content. The callback gets the sound and the executable's
// bytes, and the bank is rebuilt after it returns, so edits to either end up on the disc.
test_disc::Content with(const std::function<void(Sound&, std::vector<std::uint8_t>& exe)>& change) {
    test_disc::Content c = base().content;
    Sound s = base_sound();
    change(s, c.files["QWRT_731.08"]);
    c.files["SOUNDS/KART.HWL"] = s.bank();
    c.files["README.TXT"] = {1};  // every case changes something
    return c;
}

// Keeps the order of the soundtracks, so comparing the result checks which packs were taken and
// also which comes first.
std::vector<std::uint32_t> packs_of(const map::TrackAudio& a) {
    std::vector<std::uint32_t> out;
    for (const auto& s : a.soundtracks) out.push_back(s.pack);
    return out;
}

TEST(TrackAudio, ChangedPacksSamplesAndReverb) {
    struct Case {
        const char* name;
        // The track that the custom one is laid over; its entries in the reverb and song tables
        // are the ones that matter.
        std::uint32_t over;
        // A reverb chosen by the caller. It wins over the patch's: in reverb_given the patch says
        // 2, the caller says 0, and the result is 0.
        std::optional<std::uint8_t> given;
        std::function<void(Sound&, std::vector<std::uint8_t>&)> change;
        std::vector<std::uint32_t> packs;
        // Empty when the track keeps its stock reverb, so that an unchanged value is not stored.
        std::optional<std::uint8_t> reverb;
    };
    // Returns a change that gives the listed packs a new tempo. The list is captured by value
    // because the returned function runs after this call has ended.
    const auto tempo = [](std::vector<std::uint32_t> ps) {
        return [ps](Sound& s, std::vector<std::uint8_t>&) {
            for (const auto p : ps) s.packs[p] = support::song_pack(pack_spec(p, 7));
        };
    };
    std::vector<std::uint32_t> twenty;
    for (std::uint32_t p = 0; p < 20; ++p) twenty.push_back(p);
    // Twenty packs change but a map holds 16 soundtracks, so packs 0 to 15 are expected and 16 to
    // 19 are dropped without an error.
    std::vector<std::uint32_t> first16(twenty.begin(), twenty.begin() + 16);
    const std::vector<Case> cases = {
        {"nothing", 3, std::nullopt, [](Sound&, std::vector<std::uint8_t>&) {}, {}, std::nullopt},
        {"reverb_only", 12, std::nullopt, [](Sound&, std::vector<std::uint8_t>& exe) { exe[REVERB_AT + 4 * 12] = 2; }, {}, 2},
        {"reverb_given", 12, std::uint8_t{0}, [](Sound&, std::vector<std::uint8_t>& exe) { exe[REVERB_AT + 4 * 12] = 2; }, {}, 0},
        // The over track's own song first, then the others in pack order.
        {"three", 7, std::nullopt, tempo({3, 7, 12}), {7, 3, 12}, std::nullopt},
        {"twenty", 0, std::nullopt, tempo({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}), first16, std::nullopt},
        // Pack 25 is no track's stock song: it counts only as the over track's song.
        {"pack25_stock", 5, std::nullopt, tempo({25}), {}, std::nullopt},
        {"pack25_song", 5, std::nullopt,
         [](Sound& s, std::vector<std::uint8_t>& exe) {
             s.packs[25] = support::song_pack(pack_spec(25, 7));
             // Track 5 now names pack 25 as its song. The case before changes the same pack
             // without this line and expects no soundtrack.
             exe[SONG_AT + 5] = 25;
         },
         {25}, std::nullopt},
        // Same events written with the wait in a longer form (0x80 0x00 is 0): the same pack.
        {"same_events", 4, std::nullopt,
         [](Sound& s, std::vector<std::uint8_t>&) {
             auto desc = pack_spec(4);
             auto& ev = desc.sequences[0].tracks[0].events;
             ev.insert(ev.begin(), 0x80);
             // The pack's bytes differ from the stock ones but its decoded events do not, which is
             // why no soundtrack is expected.
             s.packs[4] = support::song_pack(desc);
         },
         {}, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto patch = patch_to(with(k.change), k.name);
        const auto audio = map::audio::track_audio(base().made.bin, patch, k.over, k.given);
        ASSERT_TRUE(audio) << audio.error();
        EXPECT_EQ(audio->over_track, k.over);
        EXPECT_EQ(packs_of(*audio), k.packs);
        EXPECT_EQ(audio->reverb, k.reverb);
        for (const auto& s : audio->soundtracks) {
            EXPECT_TRUE(s.samples.empty());  // only the packs changed
            // The pack is carried in whole 2048-byte sectors, and the parser must still accept it
            // with that padding.
            EXPECT_EQ(s.song_pack.size() % 2048, 0u);
            EXPECT_TRUE(loader::howl::parse_song_pack(s.song_pack));
        }
    }
}

TEST(TrackAudio, ChangedSamplesAreKeptOnceAndLimitsHold) {
    // Pack 6 gets new tones on slots 2 and 4 (named twice); slot 1 changes too but pack 6 does not use it.
    const auto patch = patch_to(with([](Sound& s, std::vector<std::uint8_t>&) {
                                    // The new tempo marks pack 6 as changed; its samples are then
                                    // looked at through the slots it names.
                                    s.packs[6] = support::song_pack(pack_spec(6, 3));
                                    s.samples[2] = support::adpcm_encode(support::sine(28 * 6, 33, 7000));
                                    s.samples[4] = support::adpcm_encode(support::sine(28 * 2, 17, 5000));
                                    s.samples[1] = support::adpcm_encode(support::sine(28 * 2, 19, 5000));
                                }),
                                "samples");
    const auto audio = map::audio::track_audio(base().made.bin, patch, 6, std::nullopt);
    ASSERT_TRUE(audio) << audio.error();
    ASSERT_EQ(audio->soundtracks.size(), 1u);
    const auto& st = audio->soundtracks[0];
    // Slot 4 is named by an instrument and by a drum but is stored once, and slot 1 is left out,
    // so two samples remain in rising slot order.
    ASSERT_EQ(st.samples.size(), 2u);
    EXPECT_EQ(st.samples[0].number, 2u);
    EXPECT_EQ(st.samples[1].number, 4u);
    EXPECT_EQ(st.samples[0].data, support::adpcm_encode(support::sine(28 * 6, 33, 7000)));

    // A changed sample larger than a map file may carry refuses the import with the reader's text.
    const auto big = patch_to(with([](Sound& s, std::vector<std::uint8_t>&) {
                                  s.packs[6] = support::song_pack(pack_spec(6, 3));
                                  // 0x40010 is 16 bytes, one ADPCM block, above the 0x40000 a
                                  // single sample may have.
                                  s.samples[2] = std::vector<std::uint8_t>(0x40010, 0x11);
                              }),
                              "big_sample");
    const auto refused = map::audio::track_audio(base().made.bin, big, 6, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the track's samples are too many or too big");
}

TEST(TrackAudio, RefusedReverbsAndAMissingBank) {
    const auto nine = patch_to(with([](Sound&, std::vector<std::uint8_t>& exe) { exe[REVERB_AT + 4 * 12] = 9; }), "reverb9");
    EXPECT_EQ(map::audio::track_audio(base().made.bin, nine, 12, std::nullopt).error(), "reverb 9 is not one of the game's (0 to 4)");
    const auto plain = patch_to(with([](Sound&, std::vector<std::uint8_t>&) {}), "plain");
    // The caller's reverb passes the same range check as the patch's, even though this patch
    // leaves the disc's audio alone.
    EXPECT_EQ(map::audio::track_audio(base().made.bin, plain, 3, std::uint8_t{255}).error(),
              "reverb 255 is not one of the game's (0 to 4)");

    test_disc::Content c = base().content;
    // The base disc still has its bank, so the refusal comes from reading the patched disc.
    c.files.erase("SOUNDS/KART.HWL");
    EXPECT_EQ(map::audio::track_audio(base().made.bin, patch_to(c, "no_bank"), 3, std::nullopt).error(),
              "SOUNDS/KART.HWL not on the disc");
}

// A patch whose song pack could stall the sound is refused by the import, with the pack and the
// track named.
TEST(TrackAudio, ImportRefusesASongPackThatCanStallTheSequencer) {
    // Pack 3 is changed for the track the import will find, track 3, whose level is replaced
    // below.
    test_disc::Content c = with([](Sound& s, std::vector<std::uint8_t>&) { s.packs[3] = support::stalling_song_pack(); });
    // A track's files stand at 8 * id (textures) and 8 * id + 1 (level), so track 3 has entries 24
    // and 25. Without a changed level file the import would stop before it reached the audio.
    c.bigfile.set(8 * 3 + 1, c.bigfile.entries[8 * 2 + 1]);
    c.bigfile.set(8 * 3, c.bigfile.entries[8 * 2]);
    const auto refused = map::import::import_patch(base().made.bin, "Stalling", patch_to(c, "stalling"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the track's song pack 3, sequence 0 track 0: a wait number at byte 70 is longer than 5 bytes");
}

TEST(TrackAudio, ImportedMapCarriesItsAudioThroughItsFile) {
    test_disc::Content c = with([](Sound& s, std::vector<std::uint8_t>&) { s.packs[3] = support::song_pack(pack_spec(3, 5)); });
    c.bigfile.set(8 * 3 + 1, c.bigfile.entries[8 * 2 + 1]);  // track 2's level over track 3
    c.bigfile.set(8 * 3, c.bigfile.entries[8 * 2]);
    const auto map = map::import::import_patch(base().made.bin, "Tuned", patch_to(c, "tuned"));
    ASSERT_TRUE(map) << map.error();
    ASSERT_TRUE(map->audio);
    EXPECT_EQ(map->audio->over_track, 3u);
    EXPECT_EQ(packs_of(*map->audio), (std::vector<std::uint32_t>{3}));
    // Encoding and reading again must give equal audio, so a field left out of the file format
    // would show here.
    const auto back = map::read(map::encode(*map).value());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->audio, map->audio);

    // One reverb slot changed to 300 anywhere: handed on as 255 and refused.
    std::vector<std::uint8_t>& exe = c.files["QWRT_731.08"];
    // 300 is 0x012C, stored as 0x2C and 0x01. Taking the low byte alone would give 44; the result
    // is capped at 255 instead. The level change from above is still in c, so the import gets as
    // far as the reverb.
    exe[REVERB_AT + 4 * 29] = 300 & 0xFF;
    exe[REVERB_AT + 4 * 29 + 1] = 300 >> 8;
    const auto refused = map::import::import_patch(base().made.bin, "Loud", patch_to(c, "reverb300"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "reverb 255 is not one of the game's (0 to 4)");
}

TEST(TrackAudio, EventListsAndSlotTables) {
    // Waits of several bytes, the 32-bit wrap of a long wait, opcode values, the end event and
    // arguments past the end reading 0.
    const std::vector<std::uint8_t> bytes = {0x81, 0x00, 5, 1, 2, 0, 3, 9, 9};
    // 0x81 0x00 is a wait of 1 * 128 + 0 = 128, and the arguments 1 and 2 make 1 + 2 * 256 = 513.
    // The 9s after the end event are not read.
    EXPECT_EQ(map::audio::decode_events(bytes, 0),
              (std::vector<map::audio::Event>{{128, 5, 513}, {0, 3, 0}}));
    const std::vector<std::uint8_t> long_wait = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1, 7};
    // Six groups of seven one bits make 42 bits, of which the low 32 are kept.
    EXPECT_EQ(map::audio::decode_events(long_wait, 0), (std::vector<map::audio::Event>{{0xFFFFFFFFu, 1, 7}}));
    EXPECT_EQ(map::audio::decode_events(std::vector<std::uint8_t>{0, 5, 4}, 0), (std::vector<map::audio::Event>{{0, 5, 4}}));
    // The 0x80 promises another wait byte that is not there, so no event results.
    EXPECT_EQ(map::audio::decode_events(std::vector<std::uint8_t>{0x80}, 0), std::vector<map::audio::Event>{});
    // Decoding stops at opcode 11; otherwise the remaining 0, 1, 1 would give a second event.
    EXPECT_EQ(map::audio::decode_events(std::vector<std::uint8_t>{0, 11, 0, 1, 1}, 0), (std::vector<map::audio::Event>{{0, 11, 0}}));
    EXPECT_TRUE(map::audio::decode_events(bytes, 1u << 30).empty());
    // An all-zero-wait loop of notes stops at the cap.
    std::vector<std::uint8_t> many;
    for (int i = 0; i < 40000; ++i) many.insert(many.end(), {0, 1, 60});
    EXPECT_EQ(map::audio::decode_events(many, 0).size(), map::audio::MAX_COMPARED_EVENTS);

    // Packs compare by what they play: the same events at other positions are the same pack; one
    // event more, a drum flag or a missing pack is not.
    loader::howl::SongPack a;
    a.instruments = {{4096, 3, 1, 2, 100}};
    a.sequences = {{{{4, false}}, 120, 96}};
    a.bytes = {9, 9, 9, 9, 0, 1, 60, 0, 3};
    loader::howl::SongPack b = a;
    // The events now start at byte 8, and the two 5s after the end event do not count.
    b.sequences[0].tracks[0].events = 8;
    b.bytes = {7, 7, 7, 7, 7, 7, 7, 7, 0, 1, 60, 0, 3, 5, 5};
    EXPECT_TRUE(map::audio::same_song_pack(a, b));
    loader::howl::SongPack longer = b;
    longer.bytes = {7, 7, 7, 7, 7, 7, 7, 7, 0, 1, 60, 0, 1, 61, 0, 3};
    EXPECT_FALSE(map::audio::same_song_pack(a, longer));
    loader::howl::SongPack drum = a;
    drum.sequences[0].tracks[0].drum = true;
    EXPECT_FALSE(map::audio::same_song_pack(a, drum));
    EXPECT_FALSE(map::audio::same_song_pack(a, std::nullopt));
    // Two missing packs are equal, while one missing pack differs from one that is there.
    EXPECT_TRUE(map::audio::same_song_pack(std::nullopt, std::nullopt));
    EXPECT_EQ(map::audio::song_pack_slots(a), std::vector<std::uint16_t>{3});

    std::vector<std::uint8_t> table(62, 0);
    table[2] = 0x34;
    table[3] = 0x12;
    // Thirty 16-bit values from byte 2 end exactly at byte 62. Starting at 3 needs 63 bytes, and
    // thirty 32-bit values need 120, so both reads below are refused.
    EXPECT_EQ(map::audio::read_slot_table(table, 2, 2).value()[0], 0x1234u);
    EXPECT_FALSE(map::audio::read_slot_table(table, 3, 2));
    EXPECT_FALSE(map::audio::read_slot_table(table, 0, 4));
}

}  // namespace
