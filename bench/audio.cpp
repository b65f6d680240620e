// The mixer and the sound loaders: one second of sound with 24 keyed voices, reverb row 3, an XA
// stream and a busy sequencer; the XA decoder over three minutes of stereo; the start-up bank load.
// Goals: the mixer at most 10 ms of CPU per second of sound, its worst block (with a tick) 60 us;
// a sequencer tick 10 us; the XA decode 30 ms; the bank load 10 ms.
// Measured (Release, shared 16-core machine under load): BM_MixerSecond 8.3-11.0 ms (116 M
// instructions; the plain scalar mixer took 12.9-17.1 ms and 191 M in the same minutes),
// BM_MixerBlockWithTick 26-37 us, sequencer tick 2.1-2.3 us, XA decode 26.6-29.4 ms, bank load
// 0.06 ms.
// The first block after a track is installed, with 24 voices on fresh 512 KB samples: goal 0.2 ms
// (it took 33-37 ms when the mixer decoded the samples as they first played); the worst tick of a
// checked song pack: goal 0.1 ms. Measured (RelWithDebInfo, load average about 60 on 16 cores):
// BM_FirstBlockAfterSetTrack 132-149 us, BM_WorstCheckedTick 101-108 us; in the same minutes
// BM_MixerSecond 28-40 ms and BM_SequencerTick24Tracks 6-10 us both before and after the change.
#include <benchmark/benchmark.h>

#include "howl/channel.hpp"
#include "howl/music.hpp"
#include "howl/reverb.hpp"
#include "howl/xa.hpp"
#include "loader/howl/bank.hpp"
#include "support/bank_builder.hpp"
#include "support/song_pack_builder.hpp"

namespace {

howl::Engine busy_engine() {
    support::SongPackSpec desc;
    desc.instruments = {{.volume = 200, .base_pitch = 4096, .sample_slot = 0, .envelope1 = howl::kEnvelope1, .envelope2 = howl::kEnvelope2}};
    support::SongSequenceSpec seq{.tempo = 180, .ticks_per_beat = 96, .tracks = {}};
    for (int t = 0; t < 24; ++t) seq.tracks.push_back({0, {0, 5, static_cast<std::uint8_t>(48 + t), 100, 4, 1, static_cast<std::uint8_t>(48 + t), 0, 3}});
    desc.sequences = {seq};
    const auto pack = *loader::howl::parse_song_pack(support::song_pack(desc));
    std::vector<loader::howl::Effect> fx(24, loader::howl::Effect{0, 255, 4096, 0, 30000});
    std::vector<std::optional<std::vector<std::uint8_t>>> samples = {support::adpcm_encode(support::sine(28 * 64, 50, 10000), true)};
    howl::Engine e(fx, {}, {}, samples);
    // track 6's reverb (row 3), and the pack as the track's song so that the sequencer is busy
    e.set_track(6, pack, std::nullopt, {});
    howl::music::play_sequence(e, 0, 0);
    for (std::uint16_t i = 0; i < 24; ++i) howl::channel::play(e, i, 0, 0x8080FF01 | (std::uint32_t{i} * 9 << 16));
    e.xa_playing = true;
    e.xa = howl::XaStream{std::vector<howl::Frame>(37800 * 200, howl::Frame{1000, -1000}), 37800};
    return e;
}

void BM_MixerSecond(benchmark::State& state) {
    howl::Engine e = busy_engine();
    std::vector<howl::Frame> block(128);
    for (auto _ : state) {
        for (int b = 0; b < 44100 / 128; ++b) e.render(block);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_MixerSecond)->Unit(benchmark::kMillisecond);

// One 128-frame block that opens with an engine tick: the audio thread's longest hold of the lock.
void BM_MixerBlockWithTick(benchmark::State& state) {
    howl::Engine e = busy_engine();
    std::vector<howl::Frame> block(128);
    for (auto _ : state) {
        e.frames_to_tick = 0;
        e.render(block);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_MixerBlockWithTick)->Unit(benchmark::kMicrosecond);

// The first block after a track is installed, with 24 voices keyed on 24 samples of 512 KB that no
// voice played before: the block opens with the tick that keys them on. The samples were decoded
// when the engine was built, so this block only reads them.
void BM_FirstBlockAfterSetTrack(benchmark::State& state) {
    std::vector<loader::howl::Effect> fx;
    std::vector<std::optional<std::vector<std::uint8_t>>> samples;
    for (std::uint16_t i = 0; i < 24; ++i) {
        fx.push_back({0, 255, static_cast<std::uint16_t>(2048 + 200 * i), i, 30000});
        auto tone = support::adpcm_encode(support::sine(28 * 100, 40 + i, 9000), true);
        std::vector<std::uint8_t> bytes;
        while (bytes.size() + tone.size() <= 524272) bytes.insert(bytes.end(), tone.begin(), tone.end());
        samples.push_back(std::move(bytes));
    }
    howl::Engine e(fx, {}, {}, samples);
    std::vector<howl::Frame> block(128);
    std::uint32_t track = 0;
    for (auto _ : state) {
        state.PauseTiming();
        howl::channel::stop_all(e, true, true);
        e.set_track(track++ % 18, std::nullopt, std::nullopt, {});
        for (std::uint16_t i = 0; i < 24; ++i) howl::channel::play(e, i, 0, 0x8080FF01);
        e.frames_to_tick = 0;
        state.ResumeTiming();
        e.render(block);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_FirstBlockAfterSetTrack)->Unit(benchmark::kMicrosecond);

void BM_SequencerTick24Tracks(benchmark::State& state) {
    howl::Engine e = busy_engine();
    for (auto _ : state) {
        howl::music::sequencer_tick(e);
        howl::channel::stop_all(e, false, false);  // keep voices free for the next notes
    }
}
BENCHMARK(BM_SequencerTick24Tracks)->Unit(benchmark::kMicrosecond);

// The worst tick a checked pack can ask for: two sequences playing at once, each on 12 tracks that
// together carry out the 1,024 events a tick the check lets through, every one of them touching
// the track's note (pitch bends, volumes, pans, reverbs, notes off that find nothing), with all 24
// voices playing.
void BM_WorstCheckedTick(benchmark::State& state) {
    support::SongPackSpec desc;
    desc.instruments = {{.volume = 200, .base_pitch = 4096, .sample_slot = 0, .envelope1 = howl::kEnvelope1, .envelope2 = howl::kEnvelope2}};
    for (int k = 0; k < 2; ++k) {
        support::SongSequenceSpec seq{.tempo = 120, .ticks_per_beat = 96, .tracks = {}};
        for (std::uint8_t t = 0; t < 12; ++t) {
            const auto note = static_cast<std::uint8_t>(40 + 12 * k + t);
            std::vector<std::uint8_t> events = {0, 5, note, 100};
            for (int i = 0; i < 80; ++i) {
                const auto v = static_cast<std::uint8_t>(i);
                const std::uint8_t op = std::array<std::uint8_t, 5>{10, 6, 7, 8, 1}[static_cast<std::size_t>(i % 5)];
                events.insert(events.end(), {0, op, op == 1 ? static_cast<std::uint8_t>(note + 1) : v});
            }
            events.insert(events.end(), {0, 1, note, 0x81, 0x00, 3});
            seq.tracks.push_back({0, events});
        }
        desc.sequences.push_back(seq);
    }
    const auto pack = *loader::howl::parse_song_pack(support::song_pack(desc));
    if (auto checked = loader::howl::check_song_pack(pack); !checked) state.SkipWithError(checked.error().c_str());
    std::vector<std::optional<std::vector<std::uint8_t>>> samples = {support::adpcm_encode(support::sine(28 * 64, 50, 10000), true)};
    howl::Engine e({}, {}, {pack}, samples);
    e.set_track(0, std::nullopt, std::nullopt, {});
    for (auto _ : state) {
        state.PauseTiming();
        howl::music::stop_player(e, 0);
        howl::music::stop_player(e, 1);
        howl::music::start_sequence(e, 0, 0);
        howl::music::start_sequence(e, 1, 0);
        state.ResumeTiming();
        howl::music::sequencer_tick(e);
    }
}
BENCHMARK(BM_WorstCheckedTick)->Unit(benchmark::kMicrosecond);

void BM_XaDecodeThreeMinutes(benchmark::State& state) {
    // 3 minutes of 37.8 kHz stereo: 2,016 frames a sector
    const std::size_t sectors = 37800 * 180 / 2016 + 1;
    std::vector<std::uint8_t> file(sectors * howl::xa::kSectorBytes);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    for (std::size_t n = 0; n < sectors; ++n) file[n * howl::xa::kSectorBytes + 3] = 1;
    for (auto _ : state) benchmark::DoNotOptimize(howl::xa::decode(file).frames.data());
}
BENCHMARK(BM_XaDecodeThreeMinutes)->Unit(benchmark::kMillisecond);

void BM_BankLoadOneMegabyte(benchmark::State& state) {
    support::BankBuilder b;
    for (int i = 0; i < 64; ++i) {
        b.samples.push_back(std::vector<std::uint8_t>(16384, static_cast<std::uint8_t>(i)));
        b.effects.push_back({.slot = static_cast<std::uint16_t>(i)});
    }
    const auto file = b.build();
    for (auto _ : state) benchmark::DoNotOptimize(loader::howl::load_sounds(file));
    state.counters["bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_BankLoadOneMegabyte)->Unit(benchmark::kMillisecond);

}  // namespace
