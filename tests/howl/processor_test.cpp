/*
 * Checks the sound processor against fixed numbers, from its tables up to whole rendered frames.
 * Some tests hand a block or a ProcVoice straight to decode_block or step_envelope; the others
 * build an Engine, start effects with channel::play and watch the voices and the output of
 * render_frame. Those engine tests count frames: a voice's phase depends on how many render_frame
 * calls came before, so adding or dropping one shifts what is being checked.
 */
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "howl/channel.hpp"
#include "howl/processor.hpp"
#include "howl/reverb.hpp"
#include "howl/tables.hpp"

namespace {

using namespace howl;
constexpr std::uint32_t kFull = 0x8080FF00;

TEST(HowlTables, BellAndResamplerKeepTheirAnchors) {
    const auto& g = tables::kGauss;
    for (const auto& [i, v] : std::vector<std::pair<int, int>>{{0, -1}, {64, 39}, {128, 424}, {192, 1789}, {255, 4807}, {256, 4871},
                                                              {320, 9901}, {384, 15948}, {448, 21004}, {511, 22963}}) {
        EXPECT_EQ(g[i], v) << i;
    }
    // The four weights for one position add up to nearly 32640, so the gain stays even across
    // positions. For i = 0: 4807 + 22963 + 4871 - 1 = 32640.
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(g[255 - i] + g[511 - i] + g[256 + i] + g[i], 32640, 1) << i;
    const auto& x = tables::kXaResample;
    // Seven phases are interleaved in the table, so consecutive taps of one phase lie 7 entries
    // apart.
    auto tap = [&](int j, int m) { return x[j + 7 * m]; };
    EXPECT_EQ(tap(2, 14), 31033);
    EXPECT_EQ(tap(2, 13), -1446);
    EXPECT_EQ(tap(2, 15), -1446);
    EXPECT_EQ(tap(0, 16), 26516);
    for (int m = 0; m < 29; ++m) EXPECT_EQ(tap(3, m), tap(1, 28 - m)) << m;
    for (int j = 0; j < 7; ++j) {
        int sum = 0;
        for (int m = 0; m < 29; ++m) sum += tap(j, m);
        // After the resampler's shift by 15, a sum of 29700 means a gain of about 0.91 in each
        // phase.
        EXPECT_NEAR(sum, 29700, 300) << j;
    }
    EXPECT_EQ(tables::kPanCurve[128], 181);
    EXPECT_EQ(tables::kNoteTable[62], 4096u);
}

// The decoder's rule written out once more, plainly, for hand-checked rows.
TEST(HowlAdpcm, BlocksDecodeByFilterAndShift) {
    struct Case {
        std::uint8_t header;
        std::uint8_t nibble;  // every nibble of the block
        std::int32_t s1, s2;  // history before
        std::int16_t first;   // the first decoded sample
    };
    // The header's high nibble is the filter, the low one the shift. Row one gives 7 << 12 =
    // 0x7000, the second -32768 >> 12 = -8, the third 92032 >> 6 = 1438, the fourth 8 + 60 = 68.
    // Shifts above 12 act as 9.
    const Case cases[] = {
        {0x00, 0x7, 0, 0, 0x7000},
        {0x0C, 0x8, 0, 0, -8},              // shift 12
        {0x4D, 0x0, 1000, 500, static_cast<std::int16_t>((122 * 1000 - 60 * 500 + 32) >> 6)},  // filter 4, shift 13 -> 9
        {0x1F, 0x1, 64, 0, static_cast<std::int16_t>((0x1000 >> 9) + 60)},                       // shift 15 -> 9
        {0x30, 0x7, 32767, 32767, 32767},  // saturates
        {0x20, 0x8, -32768, 0, -32768},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 16> block{};
        block[0] = c.header;
        // Byte 1 stays zero; the 14 bytes from 2 on hold the 28 samples, two to a byte.
        for (int i = 2; i < 16; ++i) block[i] = static_cast<std::uint8_t>(c.nibble | c.nibble << 4);
        std::int32_t s1 = c.s1, s2 = c.s2;
        std::array<std::int16_t, 28> out{};
        processor::decode_block(block, s1, s2, out);
        EXPECT_EQ(out[0], c.first) << int(c.header);
        // The history must leave as the last two samples, newest in s1, because the next block
        // continues from it.
        EXPECT_EQ(s1, out[27]);
        EXPECT_EQ(s2, out[26]);
    }
}

TEST(HowlAdpcm, EncoderRoundTripsASine) {
    const auto pcm = support::sine(28 * 20, 40, 10000);
    const auto enc = support::adpcm_encode(pcm);
    std::int32_t s1 = 0, s2 = 0;
    std::int64_t worst = 0;
    for (std::size_t b = 0; b < 20; ++b) {
        std::array<std::int16_t, 28> out{};
        processor::decode_block(std::span<const std::uint8_t, 16>(enc.data() + 16 * b, 16), s1, s2, out);
        for (int i = 0; i < 28; ++i) worst = std::max<std::int64_t>(worst, std::abs(out[i] - pcm[28 * b + i]));
    }
    EXPECT_LT(worst, 300);
}

// Starts a voice in any phase and level, skipping the phases before it; w1 is the low half of the
// envelope word.
ProcVoice voice_with(std::uint16_t w1, std::uint16_t w2, Phase phase, std::int32_t level) {
    ProcVoice v;
    v.envelope = w1 | (std::uint32_t{w2} << 16);
    v.phase = phase;
    v.level = level;
    return v;
}

TEST(HowlEnvelope, Phases) {
    // default words: instant-ish attack to full, held sustain
    ProcVoice v = voice_with(kEnvelope1, kEnvelope2, Phase::Attack, 0);
    // The frame limit makes an attack that never ends fail the checks below instead of hanging the
    // test.
    for (int i = 0; i < 20000 && v.phase == Phase::Attack; ++i) processor::step_envelope(v);
    EXPECT_EQ(v.level, 32767);
    for (int i = 0; i < 100; ++i) processor::step_envelope(v);
    EXPECT_EQ(v.phase, Phase::Sustain);
    EXPECT_EQ(v.level, 32767);

    // attack rate 127 stays silent
    v = voice_with(0x7F00 | 0xFF, kEnvelope2, Phase::Attack, 0);
    for (int i = 0; i < 1000; ++i) processor::step_envelope(v);
    EXPECT_EQ(v.level, 0);

    // release shift 31 holds the level; shift 2 linear falls to off
    v = voice_with(kEnvelope1, 0x1FC0 | 31, Phase::Release, 20000);
    for (int i = 0; i < 100000; ++i) processor::step_envelope(v);
    EXPECT_EQ(v.level, 20000);
    v = voice_with(kEnvelope1, kEnvelope2, Phase::Release, 20000);
    int frames = 0;
    while (v.phase != Phase::Off && frames < 100000) {
        processor::step_envelope(v);
        ++frames;
    }
    EXPECT_EQ(v.phase, Phase::Off);
    // 20000 / 4096 is 4, which leaves 3616; the fifth frame uses that up and switches the voice
    // off.
    EXPECT_EQ(frames, 20000 / (8 << 9) + 1);  // -4096 a frame

    // decay to sustain level 7: target 16384
    v = voice_with(0x0070 | 7, kEnvelope2, Phase::Decay, 32767);
    for (int i = 0; i < 100000 && v.phase == Phase::Decay; ++i) processor::step_envelope(v);
    EXPECT_EQ(v.phase, Phase::Sustain);
    // The level must stop on the target itself, not a step beyond it.
    EXPECT_EQ(v.level, 16384);
}

TEST(HowlProcessor, ShortSampleEndsAtTheFirstBoundaryAndPitchIsCapped) {
    std::vector<loader::howl::Effect> fx = {{0, 255, 4096, 0, 300}, {0, 255, 0x8000, 1, 300}, {0, 255, 0x4000, 1, 300}};
    // Sample 0 has 8 bytes, less than one 16-byte block. At pitch 4096 it must still last 28
    // frames, one block's worth of samples.
    std::vector<std::optional<std::vector<std::uint8_t>>> samples = {std::vector<std::uint8_t>(8, 0), howl_test::tone(true, 8)};
    Engine e(fx, {}, {}, samples);
    channel::play(e, 0, 0, kFull);
    e.render_frame();
    EXPECT_EQ(e.proc[0].phase, Phase::Attack);
    for (int i = 1; i < 28; ++i) e.render_frame();
    EXPECT_EQ(e.proc[0].phase, Phase::Off);

    // Effects 1 and 2 differ only in pitch, 0x8000 against 0x4000, so equal output means that the
    // higher one is capped.
    Engine a(fx, {}, {}, samples), b(fx, {}, {}, samples);
    channel::play(a, 1, 0, kFull);
    channel::play(b, 2, 0, kFull);
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(a.render_frame(), b.render_frame());
}

TEST(HowlProcessor, PlaysAreHeardFromTheNextTick) {
    Engine e = howl_test::make_engine();
    e.render_frame();  // the first frame runs a tick
    channel::play(e, 0, 0, kFull);
    // Frame 0 ran a tick and the next comes at frame 735, so the voice must stay off for the 734
    // frames between.
    for (int i = 1; i < 735; ++i) {
        e.render_frame();
        ASSERT_EQ(e.proc[0].phase, Phase::Off) << i;
    }
    e.render_frame();
    EXPECT_NE(e.proc[0].phase, Phase::Off);
    bool loud = false;
    for (int i = 0; i < 2000; ++i) loud |= std::abs(e.render_frame()[0]) > 1000;
    EXPECT_TRUE(loud);
}

TEST(HowlProcessor, XaLengthsAndReverbNone) {
    // Three frames at 18900 count as six at 37800, and every six of those become seven output
    // frames.
    EXPECT_EQ(processor::xa_length(3, 18900), 7u);
    EXPECT_EQ(processor::xa_length(6, 37800), 7u);
    Engine e = howl_test::make_engine();
    reverb::apply_number(e, 2);
    EXPECT_EQ(e.reverb.size, 18496u / 2);
    // A marker in the work area: number 5 must mute the output and stop writes, yet leave the size
    // and the old contents alone.
    e.reverb.work[5] = 123;
    reverb::apply_number(e, 5);
    EXPECT_EQ(e.reverb.size, 18496u / 2);
    EXPECT_EQ(e.reverb.work[5], 123);
    EXPECT_EQ(e.reverb.out_volume, (std::array<std::int16_t, 2>{0, 0}));
    EXPECT_EQ(e.reverb.write_enabled, 0);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(reverb::process(e.reverb, 20000, -20000), (Frame{0, 0}));
}

TEST(HowlProcessor, ReverbRingsOnAfterTheDrySoundStops) {
    Engine e = howl_test::make_engine();
    reverb::apply_number(e, 1);
    channel::play(e, 0, 0, 0x8080FF01);  // reverb on
    for (int i = 0; i < 4000; ++i) e.render_frame();
    channel::stop_all(e, true, true);
    // With the voice forced off rather than left to release, a nonzero sample can only come from
    // the reverb.
    e.proc[0].phase = Phase::Off;  // cut the dry voice dead
    bool tail = false;
    for (int i = 0; i < 2000; ++i) tail |= e.render_frame()[0] != 0;
    EXPECT_TRUE(tail);
}

}  // namespace
