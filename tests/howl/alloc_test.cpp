// The audio thread renders under the engine lock, so nothing it runs may allocate: an allocation
// can wait on the allocator's own locks or on the system for as long as it likes. This binary
// counts the allocations of the thread that renders, only while a block or a tick renders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "engine_fixture.hpp"
#include "howl/channel.hpp"
#include "howl/music.hpp"
#include "support/song_pack_builder.hpp"

namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;

void* allocate(std::size_t n) {
    if (g_counting) ++g_allocations;
    return std::malloc(n == 0 ? 1 : n);
}
void* allocate_aligned(std::size_t n, std::align_val_t a) {
    if (g_counting) ++g_allocations;
    const auto align = static_cast<std::size_t>(a);
    return std::aligned_alloc(align, (n + align - 1) / align * align);
}
void* or_throw(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t n) { return or_throw(allocate(n)); }
void* operator new[](std::size_t n) { return or_throw(allocate(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(allocate_aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(allocate_aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace howl;

// Allocations made while `f` runs on this thread.
template <class F>
std::size_t allocations_in(F&& f) {
    g_allocations = 0;
    g_counting = true;
    f();
    g_counting = false;
    return g_allocations;
}

// Sample `i`: a looping tone of `blocks` blocks, each slot with other data.
std::vector<std::uint8_t> tone(std::size_t i, std::size_t blocks) {
    return support::adpcm_encode(support::sine(28 * blocks, 20 + 3 * static_cast<std::uint32_t>(i), 9000), true);
}

// 24 tracks that play a note, move it about with every event the sequencer knows and loop.
loader::howl::SongPack busy_pack(std::uint16_t slots) {
    support::SongPackSpec desc;
    for (std::uint16_t s = 0; s < slots; ++s)
        desc.instruments.push_back({.volume = 200, .base_pitch = 4096, .sample_slot = s, .envelope1 = kEnvelope1, .envelope2 = kEnvelope2});
    desc.drums = {{.volume = 150, .pitch = 3000, .sample_slot = 1}};
    support::SongSequenceSpec seq{.tempo = 180, .ticks_per_beat = 96, .tracks = {}};
    for (std::uint8_t t = 0; t < 24; ++t) {
        const auto note = static_cast<std::uint8_t>(t == 23 ? 0 : 48 + t);  // the drum track plays drum 0
        seq.tracks.push_back({static_cast<std::uint8_t>(t == 23 ? 1 : 0),
                              {0, 9, static_cast<std::uint8_t>(t % slots), 0, 8, 1, 0, 7, static_cast<std::uint8_t>(t * 10), 0, 5, note, 100,
                               3, 6, 90, 2, 10, 150, 3, 1, note, 0, 2, 0, 0, 4, 0, 8, 3}});
    }
    desc.sequences = {seq};
    return *loader::howl::parse_song_pack(support::song_pack(desc));
}

bool loud(const std::vector<Frame>& block) {
    for (const Frame& f : block)
        if (f[0] != 0 || f[1] != 0) return true;
    return false;
}

TEST(HowlAllocations, BlocksAndTicksAllocateNothing) {
    constexpr std::uint16_t kSlots = 30;
    std::vector<loader::howl::Effect> fx;
    std::vector<std::optional<std::vector<std::uint8_t>>> samples;
    for (std::uint16_t s = 0; s < kSlots; ++s) {
        fx.push_back({0, 255, static_cast<std::uint16_t>(3000 + 100 * s), s, 30000});
        samples.push_back(tone(s, 64));
    }
    Engine e(fx, {}, {busy_pack(4)}, samples);
    e.set_track(6, std::nullopt, std::nullopt, {});
    // The count sees what it should.
    EXPECT_EQ(allocations_in([] { ::operator delete(::operator new(16)); }), 1u);
    std::vector<Frame> block(Engine::kChunk);
    bool heard = false;
    auto render = [&](std::size_t blocks) {
        for (std::size_t b = 0; b < blocks; ++b) {
            EXPECT_EQ(allocations_in([&] { e.render(block); }), 0u) << "block " << b;
            heard |= loud(block);
        }
    };

    // 24 voices keyed on 24 samples that no voice played before: the first block opens with the
    // tick that keys them on.
    for (std::uint16_t i = 0; i < 24; ++i) ASSERT_TRUE(channel::play(e, i, 0, 0x8080FF01));
    e.frames_to_tick = 0;
    render(1);
    EXPECT_TRUE(heard);
    render(100);

    // The song: every track's events, notes coming and going, players ramping.
    channel::stop_all(e, true, true);
    music::play_sequence(e, 0, 0);
    heard = false;
    render(44100 / 128 * 2);
    EXPECT_TRUE(heard);
    EXPECT_EQ(allocations_in([&] {
                  for (int t = 0; t < 60; ++t) music::sequencer_tick(e);
              }),
              0u);

    // A custom track's samples and song, prepared before the swap; then 24 voices on its samples.
    std::vector<TrackSample> custom;
    for (std::uint16_t s = 0; s < 24; ++s) custom.emplace_back(s, tone(s + 40, 80));
    e.set_track(40, busy_pack(24), 2, std::move(custom));
    for (std::uint16_t i = 0; i < 24; ++i) ASSERT_TRUE(channel::play(e, i, 0, 0x8080FF01));
    heard = false;
    render(1);
    render(300);
    EXPECT_TRUE(heard);
    music::play_sequence(e, 0, 0);
    channel::stop_all(e, false, false);
    render(44100 / 128);
}

// The decoded blocks are a short cut only: without them every block is decoded as it plays, and
// the sound is the same to the sample, loops (where a block comes again with another history)
// included.
TEST(HowlAllocations, DecodedBlocksSoundLikeDecodingAsTheyPlay) {
    std::vector<loader::howl::Effect> fx;
    std::vector<std::optional<std::vector<std::uint8_t>>> samples;
    for (std::uint16_t s = 0; s < 6; ++s) {
        fx.push_back({0, 255, static_cast<std::uint16_t>(2048 + 1500 * s), s, 30000});
        samples.push_back(s % 2 ? tone(s, 3 + s) : support::adpcm_encode(support::sine(28 * 5, 7 + s, 20000), false));
    }
    Engine cached(fx, {}, {busy_pack(6)}, samples);
    Engine plain(fx, {}, {busy_pack(6)}, samples);
    plain.decoded.clear();
    for (Engine* e : {&cached, &plain}) {
        e->set_track(2, std::nullopt, std::nullopt, {});
        music::play_sequence(*e, 0, 0);
        for (std::uint16_t i = 0; i < 6; ++i) channel::play(*e, i, 0, 0x8080FF01 | (std::uint32_t{i} * 30 << 24));
    }
    std::vector<Frame> a(Engine::kChunk), b(Engine::kChunk);
    std::size_t differing = 0;
    for (int n = 0; n < 44100 / 128; ++n) {
        cached.render(a);
        plain.render(b);
        differing += a != b;
    }
    EXPECT_EQ(differing, 0u);
}

}  // namespace
