#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "howl/music.hpp"
#include "howl/processor.hpp"
#include "howl/tables.hpp"
#include "howl/voiceline.hpp"
#include "howl/xa.hpp"
#include "support/raw_image.hpp"

namespace {

using namespace howl;

// 2,336-byte sectors of sound groups whose parameter bytes come from `param`.
std::vector<std::uint8_t> xa_file(std::size_t sectors, std::uint8_t coding, std::function<std::uint8_t(std::mt19937&)> param,
                                  std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out;
    for (std::size_t n = 0; n < sectors; ++n) {
        std::vector<std::uint8_t> s(xa::kSectorBytes, 0);
        s[0] = s[4] = 1;
        s[2] = s[6] = 0x64;
        s[3] = s[7] = coding;
        for (std::size_t g = 0; g < 18; ++g) {
            std::uint8_t* group = s.data() + 8 + 128 * g;
            for (int u = 0; u < 8; ++u) group[4 + u] = param(rng);
            for (int i = 0; i < 4; ++i) {
                group[i] = group[4 + i];
                group[12 + i] = group[8 + i];
            }
            for (int i = 16; i < 128; ++i) group[i] = static_cast<std::uint8_t>(rng());
        }
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

TEST(HowlXa, SectorCountsModesAndHandRows) {
    auto any = [](std::mt19937& r) { return static_cast<std::uint8_t>(r()); };
    auto file = xa_file(3, 0x01, any);
    file.resize(file.size() + 100);
    EXPECT_EQ(xa::decode(file).frames.size(), 6048u);
    auto mono = xa_file(3, 0x00, any);
    EXPECT_EQ(xa::decode(mono).frames.size(), 12096u);
    EXPECT_EQ(xa::decode(std::vector<std::uint8_t>(2335, 0)).frames.size(), 0u);
    // a mono file whose last sector says stereo is stereo throughout, at the last sector's rate
    mono[2 * xa::kSectorBytes + 3] = 0x05;
    const auto s = xa::decode(mono);
    EXPECT_EQ(s.frames.size(), 6048u);
    EXPECT_EQ(s.rate, 18900u);

    // hand rows: one mono group, unit 0 with filter 7 (the fifth pair) and shift 15
    std::vector<std::uint8_t> one(xa::kSectorBytes, 0);
    std::uint8_t* group = one.data() + 8;
    group[4] = 0x7F;
    group[16] = 0x07;  // word 0, unit 0: +7
    group[20] = 0x0F;  // word 1, unit 0: -1
    const auto d = xa::decode(one);
    // (7 * 4096) >> 15 = 0; (-1 * 4096) >> 15 = -1, then + (0 * 122 >> 6) + 0
    EXPECT_EQ(d.frames[0][0], 0);
    EXPECT_EQ(d.frames[1][0], -1);
    // next: 0 + (-1 * 122 >> 6) + (0 * -60 >> 6) = -2
    EXPECT_EQ(d.frames[2][0], -2);
}

// ffmpeg reads the raw sectors without being told their format: on filter 0 it decodes them as we
// do, stereo and mono alike, at both rates.
TEST(HowlXa, FfmpegAgreesOnFilterZero) {
    for (const std::uint8_t coding : {0x01, 0x00, 0x05, 0x04}) {
        SCOPED_TRACE(static_cast<int>(coding));
        const bool stereo = (coding & 1) != 0;
        const auto file = xa_file(4, coding, [](std::mt19937& r) { return static_cast<std::uint8_t>(r() % 13); }, 7);
        std::vector<std::uint8_t> raw;
        for (std::size_t n = 0; n < 4; ++n) {
            const std::uint8_t* s = file.data() + n * xa::kSectorBytes;
            const support::XaSubheader sub{s[0], s[1], s[2], s[3]};
            const auto sector = support::form2_sector(static_cast<std::uint32_t>(n), sub, std::span<const std::uint8_t>(s + 8, 2324));
            raw.insert(raw.end(), sector.begin(), sector.end());
        }
        const auto dir = std::filesystem::temp_directory_path() / ("howl_xa_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const auto bin = dir / "f.bin";
        std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
        const std::string cmd = "ffmpeg -v error -i '" + bin.string() + "' -f s16le -";
        FILE* pipe = ::popen(cmd.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::vector<std::int16_t> theirs;
        std::int16_t v = 0;
        while (std::fread(&v, 2, 1, pipe) == 1) theirs.push_back(v);
        ASSERT_EQ(::pclose(pipe), 0);
        std::filesystem::remove_all(dir);
        const auto ours = xa::decode(file);
        const std::size_t per = stereo ? 2 : 1;
        ASSERT_EQ(theirs.size(), ours.frames.size() * per);
        for (std::size_t i = 0; i < ours.frames.size(); ++i) {
            ASSERT_EQ(ours.frames[i][0], theirs[per * i]) << i;
            ASSERT_EQ(ours.frames[i][1], theirs[per * i + per - 1]) << i;
        }
    }
}

Engine engine_with_xa() {
    Engine e;
    e.xa_tracks[0] = std::vector<loader::xa::Track>(8, loader::xa::Track{0, 0, 100});
    e.xa_tracks[2] = std::vector<loader::xa::Track>(19 * 16, loader::xa::Track{0, 0, 50});
    return e;
}

TEST(HowlXa, OnlyTheNewestRequestInstalls) {
    Engine e = engine_with_xa();
    XaStream stream;
    stream.frames.assign(100, Frame{1000, -1000});

    music::start_xa(e, 0, 1, e.xa_tracks[0][1], 175);
    const auto first = xa::step(e);
    music::start_xa(e, 0, 2, e.xa_tracks[0][2], 175);
    const auto second = xa::step(e);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(xa::install(e, first->serial, stream));
    EXPECT_TRUE(xa::install(e, second->serial, stream));
    EXPECT_TRUE(e.xa.has_value());

    // a restart while the loader decodes: its result is dropped
    music::start_xa(e, 0, 3, e.xa_tracks[0][3], 175);
    const auto third = xa::step(e);
    voiceline::stop(e);
    EXPECT_FALSE(xa::install(e, third->serial, stream));
    EXPECT_FALSE(e.xa.has_value());

    // a failed load ends the stream
    music::start_xa(e, 0, 3, e.xa_tracks[0][3], 175);
    const auto fourth = xa::step(e);
    EXPECT_TRUE(xa::install(e, fourth->serial, util::fail("gone")));
    EXPECT_FALSE(e.xa_playing);
    xa::step(e);
    EXPECT_EQ(e.xa_state, XaState::Idle);
}

TEST(HowlXa, FadeOutFallsWithTheStream) {
    Engine e = engine_with_xa();
    music::start_xa(e, 0, 1, e.xa_tracks[0][1], 175);  // fade volume 22,400
    xa::step(e);
    e.xa_state = XaState::FadingOut;
    e.fade_length = 1024;
    xa::step(e);  // nothing installed: 1,024 a frame
    EXPECT_EQ(e.fade_volume, 22400 - 1024);
    XaStream stream;
    stream.frames.assign(30000, Frame{0, 0});
    e.xa = stream;
    e.xa_position = 735;
    xa::step(e);
    EXPECT_EQ(e.fade_volume, 22400 - 1024 - 2048);
    for (int i = 0; i < 40; ++i) xa::step(e);
    EXPECT_EQ(e.xa_state, XaState::Idle);
    EXPECT_FALSE(e.xa.has_value());
}

// The resampler against its definition, tap by tap, at both rates: from the stream's first
// frames through the middle to past its end, on loud random frames and runs at the extremes.
TEST(HowlXa, ResamplerFollowsItsTaps) {
    std::mt19937 rng(3);
    for (const std::uint32_t rate : {37800u, 18900u}) {
        howl::XaStream stream{std::vector<howl::Frame>(300), rate};
        for (std::size_t i = 0; i < stream.frames.size(); ++i) {
            const bool extreme = (i / 20) % 3 == 1;
            const auto pick = [&] { return static_cast<std::int16_t>(extreme ? (rng() % 2 ? 32767 : -32768) : static_cast<std::int16_t>(rng())); };
            stream.frames[i] = {pick(), pick()};
        }
        const std::uint64_t length = processor::xa_length(stream.frames.size(), rate);
        for (std::uint64_t pos = 0; pos < length + 40; ++pos) {
            const std::int64_t b = static_cast<std::int64_t>(6 * (pos / 7) + 5);
            std::array<std::int64_t, 2> sum{};
            for (std::int64_t m = 0; m < 29 && b - m >= 0; ++m) {
                const std::uint64_t src = static_cast<std::uint64_t>(b - m) >> (rate == 18900 ? 1 : 0);
                if (src >= stream.frames.size()) continue;
                const std::int64_t tap = tables::kXaResample[pos % 7 + 7 * static_cast<std::size_t>(m)];
                for (int c = 0; c < 2; ++c) sum[c] += (stream.frames[src][c] * tap) >> 15;
            }
            const howl::Frame want{static_cast<std::int16_t>(processor::clamp16(sum[0])), static_cast<std::int16_t>(processor::clamp16(sum[1]))};
            ASSERT_EQ(processor::xa_sample(stream, pos), want) << "rate " << rate << ", position " << pos;
        }
    }
}

TEST(HowlXa, MixerPlaysAndEndsTheStream) {
    Engine e = engine_with_xa();
    music::start_xa(e, 0, 1, e.xa_tracks[0][1], 255);
    const auto r = xa::step(e);
    XaStream stream;
    stream.rate = 18900;
    stream.frames.assign(3, Frame{20000, -20000});
    xa::install(e, r->serial, stream);
    bool heard = false;
    for (int i = 0; i < 7; ++i) heard |= e.render_frame()[0] != 0;
    EXPECT_TRUE(heard);
    EXPECT_FALSE(e.xa_playing);
}

}  // namespace

namespace {

// The sound processor's blocks, repacked as the units of mono XA sound groups (the header's
// filter and shift become the unit's parameter byte, its 28 nibbles the unit's samples), decode
// in ffmpeg exactly as the processor decodes them: the same filters, the same rounding, the same
// saturation, the history running on from block to block.
using namespace howl;

TEST(HowlAdpcmOracle, FfmpegDecodesProcessorBlocksBitExactly) {
    constexpr std::size_t kSectors = 4;
    std::mt19937 rng(11);
    std::vector<std::array<std::uint8_t, 16>> blocks(kSectors * 18 * 8);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        auto& block = blocks[b];
        const std::uint8_t filter = static_cast<std::uint8_t>(b % 5);
        const std::uint8_t shift = static_cast<std::uint8_t>((b / 5) % 13);
        block[0] = static_cast<std::uint8_t>(filter << 4 | shift);
        // runs of extreme nibbles drive the strong filters into saturation
        const bool extreme = (b / 65) % 2 == 1;
        for (std::size_t i = 2; i < 16; ++i)
            block[i] = extreme ? (b % 2 ? 0x77 : 0x88) : static_cast<std::uint8_t>(rng());
    }
    std::vector<std::int16_t> ours;
    std::int32_t s1 = 0, s2 = 0;
    for (const auto& block : blocks) {
        std::array<std::int16_t, 28> out{};
        processor::decode_block(block, s1, s2, out);
        ours.insert(ours.end(), out.begin(), out.end());
    }
    const bool saturated = std::count(ours.begin(), ours.end(), 32767) + std::count(ours.begin(), ours.end(), -32768) > 0;
    EXPECT_TRUE(saturated);

    std::vector<std::uint8_t> raw;
    for (std::size_t n = 0; n < kSectors; ++n) {
        std::vector<std::uint8_t> data(2324, 0);
        for (std::size_t g = 0; g < 18; ++g) {
            std::uint8_t* group = data.data() + 128 * g;
            for (std::size_t u = 0; u < 8; ++u) {
                const auto& block = blocks[(n * 18 + g) * 8 + u];
                group[4 + u] = block[0];
                for (std::size_t w = 0; w < 28; ++w) {
                    const std::uint8_t nibble = (w & 1) ? block[2 + w / 2] >> 4 : block[2 + w / 2] & 15;
                    group[16 + 4 * w + u / 2] |= static_cast<std::uint8_t>((u & 1) ? nibble << 4 : nibble);
                }
            }
            for (int i = 0; i < 4; ++i) {
                group[i] = group[4 + i];
                group[12 + i] = group[8 + i];
            }
        }
        const support::XaSubheader sub{1, 0, 0x64, 0x00};
        const auto sector = support::form2_sector(static_cast<std::uint32_t>(n), sub, data);
        raw.insert(raw.end(), sector.begin(), sector.end());
    }
    const auto dir = std::filesystem::temp_directory_path() / ("howl_adpcm_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto bin = dir / "f.bin";
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    const std::string cmd = "ffmpeg -v error -i '" + bin.string() + "' -f s16le -";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::int16_t> theirs;
    std::int16_t v = 0;
    while (std::fread(&v, 2, 1, pipe) == 1) theirs.push_back(v);
    ASSERT_EQ(::pclose(pipe), 0);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(theirs[i], ours[i]) << "sample " << i << ", block " << i / 28;
}

// ffmpeg's own reading of processor blocks behind a GENH header (codec 0, one channel, 16-byte
// interleave), as 16-bit samples.
std::vector<std::int16_t> ffmpeg_genh(const std::vector<std::array<std::uint8_t, 16>>& blocks) {
    std::vector<std::uint8_t> file = {'G', 'E', 'N', 'H'};
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const auto samples = static_cast<std::uint32_t>(blocks.size() * 28);
    // channels, interleave, rate, loop start, loop end, codec, data start, header size, then the
    // coefficient fields the other codecs use
    for (const std::uint32_t v : {1u, 16u, 44100u, 0u, samples, 0u, 64u, 64u, 0u, 0u, 0u, 0u, 0u, 0u}) u32(v);
    file.resize(64, 0);
    for (const auto& b : blocks) file.insert(file.end(), b.begin(), b.end());
    const auto dir = std::filesystem::temp_directory_path() / ("howl_genh_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "f.genh";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    const std::string cmd = "ffmpeg -v error -i '" + path.string() + "' -f s16le -";
    std::vector<std::int16_t> out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe != nullptr) {
        std::int16_t v = 0;
        while (std::fread(&v, 2, 1, pipe) == 1) out.push_back(v);
        EXPECT_EQ(::pclose(pipe), 0);
    }
    std::filesystem::remove_all(dir);
    return out;
}

std::vector<std::int16_t> ours_of(const std::vector<std::array<std::uint8_t, 16>>& blocks) {
    std::vector<std::int16_t> out;
    std::int32_t s1 = 0, s2 = 0;
    for (const auto& block : blocks) {
        std::array<std::int16_t, 28> samples{};
        processor::decode_block(block, s1, s2, samples);
        out.insert(out.end(), samples.begin(), samples.end());
    }
    return out;
}

// The same blocks as one plain stream: ffmpeg agrees bit for bit on filter 0 at every shift the
// processor knows (0-12, the extreme nibbles included). On filters 1-4 its decoder adds the two
// products before one truncating division and keeps an unclamped history, where the processor
// rounds and clamps: the streams part ways, as they should.
TEST(HowlAdpcmOracle, FfmpegGenhAgreesOnFilterZeroOnly) {
    std::mt19937 rng(5);
    const auto blocks_of = [&](auto header_of) {
        std::vector<std::array<std::uint8_t, 16>> blocks(13 * 6);
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            blocks[b][0] = header_of(b);
            for (std::size_t i = 2; i < 16; ++i)
                blocks[b][i] = b % 6 == 0 ? 0x87 : (b % 6 == 1 ? 0x78 : static_cast<std::uint8_t>(rng()));
        }
        return blocks;
    };
    const auto plain = blocks_of([](std::size_t b) { return static_cast<std::uint8_t>(b / 6); });
    const auto ours = ours_of(plain);
    const auto theirs = ffmpeg_genh(plain);
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(theirs[i], ours[i]) << "sample " << i << ", block " << i / 28;
    EXPECT_EQ(*std::min_element(ours.begin(), ours.end()), -32768);

    const auto filtered = blocks_of([](std::size_t b) { return static_cast<std::uint8_t>((1 + b % 4) << 4 | (b / 6)); });
    const auto ours_f = ours_of(filtered);
    const auto theirs_f = ffmpeg_genh(filtered);
    ASSERT_EQ(theirs_f.size(), ours_f.size());
    EXPECT_NE(theirs_f, ours_f);
}

}  // namespace
