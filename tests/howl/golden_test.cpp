// An offline render of a fixed scene (effects at several pitches and pans, engine sounds, a song,
// reverb, an XA stream at each rate, a pause and a resume) hashed with FNV-1a and compared with the
// checked-in value, so that a faster mixer stays bit for bit the same. Set BRUMAK_UPDATE_GOLDEN=1
// to rewrite the value after a deliberate change of the sound.
#include <gtest/gtest.h>


#include "fmt/format.h"
#include "howl/channel.hpp"
#include "howl/music.hpp"
#include "howl/xa.hpp"
#include "loader/howl/bank.hpp"
#include "support/bank_builder.hpp"
#include "util/fnv1a.hpp"
#include "support/golden.hpp"

namespace {

std::string golden_path() { return std::string(BRUMAK_SOURCE_DIR) + "/tests/sim/golden/sound_render.txt"; }

// 2,336-byte sectors with every filter and shift, for the XA resampler.
std::vector<std::uint8_t> xa_file(std::size_t sectors, std::uint8_t coding) {
    std::vector<std::uint8_t> out(sectors * howl::xa::kSectorBytes, 0);
    std::uint32_t x = 12345;
    for (std::size_t n = 0; n < sectors; ++n) {
        std::uint8_t* s = out.data() + n * howl::xa::kSectorBytes;
        s[3] = s[7] = coding;
        for (std::size_t g = 0; g < 18; ++g) {
            std::uint8_t* group = s + 8 + 128 * g;
            for (int u = 0; u < 8; ++u) group[4 + u] = static_cast<std::uint8_t>(((g + u) % 5) << 4 | (4 + (g * 3 + u) % 9));
            for (int i = 16; i < 128; ++i) {
                x = x * 1103515245u + 12345u;
                group[i] = static_cast<std::uint8_t>(x >> 16);
            }
        }
    }
    return out;
}

// The whole scene for one game track's reverb; returns the hash of its 16-bit little-endian frames.
std::uint64_t render_scene(std::uint32_t track, std::uint8_t xa_coding) {
    auto sounds = loader::howl::load_sounds(support::game_like_bank());
    EXPECT_TRUE(sounds) << sounds.error();
    howl::Engine e(sounds->effects, sounds->engine_sounds, sounds->songs, sounds->samples);
    e.set_volumes(90, 80, 100);
    e.set_track(track, std::nullopt, std::nullopt, {});
    howl::music::play_sequence(e, 0, 0);
    for (std::uint16_t n : {0, 16, 17}) howl::channel::start_engine_sound(e, n);
    const loader::xa::Track entry{0, 0, 4};
    howl::music::start_xa(e, 0, 0, entry, 180);
    howl::xa::install(e, e.serial, howl::xa::decode(xa_file(4, xa_coding)));

    util::Fnv1a hash;
    std::vector<howl::Frame> block(128);
    howl::HeldSlot loop;
    for (std::uint32_t b = 0; b < 3 * 44100 / 128; ++b) {
        const std::uint32_t t = b % 64;
        if (t == 0) howl::channel::play(e, static_cast<std::uint16_t>(10 + b / 64 % 20), 1, 0x4080E000 | (b / 64 % 2));
        if (t == 20) howl::channel::play(e, 61, 0, 0xC070B001);
        if (t == 40) howl::channel::play_held(e, loop, (b / 64) % 3 != 2, 72, 0x80A0FF01);
        howl::channel::set_engine_sound(e, 0, 0x80000000u | (60 + (b % 140)) << 16 | 0xC000);
        howl::channel::set_engine_sound(e, 16, 0x30000000u | (100 + (b % 50)) << 16 | 0x8001);
        howl::channel::set_engine_sound(e, 17, 0xD0800000u | 0x6000);
        if (b == 700) howl::channel::pause_all(e);
        if (b == 800) howl::channel::resume_sounds(e);
        e.tick = b / 4;
        e.render(block);
        for (const howl::Frame& f : block)
            for (const std::int16_t v : f) {
                const auto u = static_cast<std::uint16_t>(v);
                const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8)};
                hash.update(bytes);
            }
    }
    return hash.finish();
}

TEST(HowlGolden, OfflineRenderIsBitExact) {
    std::string text;
    for (const auto& [track, coding] : {std::pair<std::uint32_t, std::uint8_t>{0, 0x01}, {6, 0x05}, {12, 0x00}})
        text += fmt::format("track {} xa {:#04x}: {:016x}\n", track, coding, render_scene(track, coding));
    support::expect_golden(golden_path(), text);
}

}  // namespace

