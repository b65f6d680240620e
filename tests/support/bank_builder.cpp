/*
 * Encodes 16-bit samples into ADPCM blocks by exhaustive search and lays out a whole sound bank
 * around them. The encoder carries the decoder's two-sample history from block to block, so blocks
 * must be encoded in order. The bank builder first assigns sector numbers to the sample blocks and
 * song packs, then writes header, tables, blocks and packs in that same order, so the sizes used
 * in the planning pass and the writing pass must agree. The ready-made description at the end
 * feeds both parts with short synthetic sounds.
 */
#include "support/bank_builder.hpp"
#include "support/song_pack_builder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace support {
namespace {

// Prediction weights in 64ths for the last and the second-last decoded sample. With {60, 0} and a
// last sample of 1000 the prediction is (60000 + 32) >> 6 = 938.
constexpr std::array<std::array<std::int32_t, 2>, 5> kFilters = {{{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}}};

std::int32_t clamp16(std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -32768, 32767)); }

// One filter and shift tried on one block: the packed nibbles, the decoder history after the block
// and the summed squared error.
struct Trial {
    std::array<std::uint8_t, 14> data{};
    std::int32_t s1 = 0, s2 = 0;
    std::uint64_t error = 0;
};

// Encodes 28 samples while decoding them as it goes: predictions come from the decoded output, not
// the input, so rounding errors feed forward here just as they do in playback. The caller must
// supply 28 readable samples.
Trial try_block(const std::int16_t* in, std::uint32_t filter, std::uint32_t shift, std::int32_t s1, std::int32_t s2) {
    Trial t;
    const auto& k = kFilters[filter];
    for (std::size_t i = 0; i < 28; ++i) {
        const std::int64_t predicted = (std::int64_t{k[0]} * s1 + std::int64_t{k[1]} * s2 + 32) >> 6;
        const std::int64_t want = in[i] - predicted;
        // the nibble whose decoded value lands nearest
        std::int32_t best_n = 0;
        std::int64_t best_e = std::numeric_limits<std::int64_t>::max();
        for (std::int32_t n = -8; n <= 7; ++n) {
            // The nibble sits in the top four bits of a signed 16-bit value, so the shift keeps
            // its sign: n = 7 gives 28672 at shift 0 and 7 at shift 12.
            const std::int32_t v = static_cast<std::int16_t>(static_cast<std::uint16_t>(n << 12)) >> shift;
            const std::int64_t err = std::abs(want - v);
            // Strictly less, so a tie keeps the lower nibble. For a wanted 5000 at shift 0, n = 1
            // decodes to 4096 (off by 904) and beats n = 2 at 8192 (off by 3192).
            if (err < best_e) {
                best_e = err;
                best_n = n;
            }
        }
        const std::int32_t v = static_cast<std::int16_t>(static_cast<std::uint16_t>(best_n << 12)) >> shift;
        const std::int32_t out = clamp16(v + predicted);
        // Measured after clamping, so a trial that saturates is charged for what is really heard.
        // The product is taken in 64 bits because a difference can reach 65535.
        t.error += static_cast<std::uint64_t>((out - in[i]) * std::int64_t{out - in[i]});
        // Even samples go in the low nibble and odd ones in the high nibble; the mask drops the
        // sign bits of a negative n.
        t.data[i / 2] |= static_cast<std::uint8_t>((best_n & 15) << ((i & 1) * 4));
        s2 = s1;
        s1 = out;
    }
    t.s1 = s1;
    t.s2 = s2;
    return t;
}

}  // namespace

std::vector<std::uint8_t> adpcm_encode(std::span<const std::int16_t> samples, bool loop) {
    // Rounds up, so 29 samples make two blocks. Empty input still makes one silent block, which
    // gives the end flag somewhere to go.
    const std::size_t blocks = std::max<std::size_t>(1, (samples.size() + 27) / 28);
    std::vector<std::int16_t> padded(samples.begin(), samples.end());
    padded.resize(blocks * 28, 0);
    std::vector<std::uint8_t> out;
    std::int32_t s1 = 0, s2 = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        Trial best;
        best.error = std::numeric_limits<std::uint64_t>::max();
        std::uint8_t header = 0;
        for (std::uint32_t f = 0; f < 5; ++f) {
            for (std::uint32_t sh = 0; sh <= 12; ++sh) {
                Trial t = try_block(padded.data() + 28 * b, f, sh, s1, s2);
                // Ties keep the earlier pair, so silence after silence stays at filter 0, shift 0.
                // The header holds the filter above the shift: filter 2 with shift 9 is 0x29.
                if (t.error < best.error) {
                    best = t;
                    header = static_cast<std::uint8_t>(f << 4 | sh);
                }
            }
        }
        // The next block must start from the winning trial's history, not from that of the last
        // trial run.
        s1 = best.s1;
        s2 = best.s2;
        std::uint8_t flags = 0;
        if (loop && b == 0) flags |= 4;
        // A looping sound of a single block gets both marks: 4 | 3 = 7.
        if (b + 1 == blocks) flags |= loop ? 3 : 1;
        out.push_back(header);
        out.push_back(flags);
        out.insert(out.end(), best.data.begin(), best.data.end());
    }
    return out;
}

// The period must not be zero, and the amplitude has to fit in 16 bits. Reducing i by the period
// first makes each cycle repeat exactly.
std::vector<std::int16_t> sine(std::size_t count, std::uint32_t period, std::int32_t amplitude) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * 3.14159265358979 * static_cast<double>(i % period) / period)));
    }
    return out;
}

// Plans the sectors first, then writes. Overrides go out as given, so a description can produce a
// bank whose fields disagree with its contents.
std::vector<std::uint8_t> BankBuilder::build() const {
    auto put16 = [](std::vector<std::uint8_t>& o, std::uint16_t v) {
        o.push_back(static_cast<std::uint8_t>(v));
        o.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto put32 = [&](std::vector<std::uint8_t>& o, std::uint32_t v) {
        put16(o, static_cast<std::uint16_t>(v));
        put16(o, static_cast<std::uint16_t>(v >> 16));
    };
    std::vector<std::uint16_t> sizes;
    if (slot_sizes) sizes = *slot_sizes;
    else for (const auto& s : samples) sizes.push_back(static_cast<std::uint16_t>((s.size() + 7) / 8));
    std::vector<std::vector<std::int16_t>> block_lists;
    if (blocks) block_lists = *blocks;
    else {
        block_lists.emplace_back();
        for (std::size_t i = 0; i < samples.size(); ++i) block_lists[0].push_back(static_cast<std::int16_t>(i));
    }
    // layout: header + tables in sector 0 onwards, then blocks, then packs, each sector-aligned
    const std::uint64_t tables = 4 * sizes.size() + 8 * effects.size() + 8 * engine_sounds.size() + 2 * block_lists.size() + 2 * song_packs.size();
    auto sectors_of = [](std::uint64_t bytes) { return static_cast<std::uint16_t>((bytes + 2047) / 2048); };
    // The fixed header is 40 bytes: the four-letter tag and nine 32-bit words. Blocks start at the
    // first sector after the tables.
    std::uint16_t next = sectors_of(40 + tables);
    std::vector<std::uint16_t> block_sectors, pack_sectors;
    std::vector<std::vector<std::uint8_t>> block_bytes;
    for (std::size_t bi = 0; bi < block_lists.size(); ++bi) {
        const auto& list = block_lists[bi];
        // The block's first sector is its directory, a count word and then slot numbers; sample
        // data starts at byte 2048.
        std::vector<std::uint8_t> b(2048, 0);
        const std::int16_t count = (bi == 0 && count_override) ? *count_override : static_cast<std::int16_t>(list.size());
        b[0] = static_cast<std::uint8_t>(count);
        b[1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(count) >> 8);
        for (std::size_t k = 0; k < list.size() && 2 + 2 * k + 1 < 2048; ++k) {
            b[2 + 2 * k] = static_cast<std::uint8_t>(list[k]);
            b[3 + 2 * k] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(list[k]) >> 8);
        }
        for (const std::int16_t slot : list) {
            // Such a number stays in the directory as listed but brings no data with it.
            if (slot < 0 || static_cast<std::size_t>(slot) >= sizes.size()) continue;
            std::vector<std::uint8_t> data = static_cast<std::size_t>(slot) < samples.size() ? samples[slot] : std::vector<std::uint8_t>{};
            // The declared slot size wins over the sample's length: longer data is cut, shorter
            // data is zero-filled, and a slot with no sample is all zeros.
            data.resize(std::size_t{sizes[slot]} * 8, 0);
            b.insert(b.end(), data.begin(), data.end());
        }
        block_sectors.push_back(next);
        next = static_cast<std::uint16_t>(next + sectors_of(b.size()));
        b.resize(std::size_t{sectors_of(b.size())} * 2048, 0);
        block_bytes.push_back(std::move(b));
    }
    for (const auto& p : song_packs) {
        pack_sectors.push_back(next);
        // An empty pack still takes one sector, which the writing loop below has to match.
        next = static_cast<std::uint16_t>(next + std::max<std::uint16_t>(1, sectors_of(p.size())));
    }
    std::vector<std::uint8_t> out;
    for (const char c : {'H', 'O', 'W', 'L'}) out.push_back(static_cast<std::uint8_t>(c));
    put32(out, version);
    put32(out, 0);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(sizes.size()));
    put32(out, static_cast<std::uint32_t>(effects.size()));
    put32(out, static_cast<std::uint32_t>(engine_sounds.size()));
    put32(out, static_cast<std::uint32_t>(block_lists.size()));
    put32(out, static_cast<std::uint32_t>(song_packs.size()));
    // The delta changes only this field; the sector numbers are still computed from the real table
    // size.
    put32(out, static_cast<std::uint32_t>(static_cast<std::int64_t>(tables) + table_size_delta));
    for (const auto s : sizes) {
        put16(out, 0);
        put16(out, s);
    }
    for (const auto& e : effects) {
        out.push_back(e.flags);
        out.push_back(e.volume);
        put16(out, e.pitch);
        put16(out, e.slot);
        put16(out, e.duration);
    }
    for (const auto& e : engine_sounds) {
        out.push_back(0);
        out.push_back(e.volume);
        put16(out, e.pitch);
        // Engine entries are 8 bytes like effects, but their slot is in the last two bytes, where
        // an effect has its duration.
        put16(out, 0);
        put16(out, e.slot);
    }
    for (const auto s : block_sectors) put16(out, s);
    for (const auto s : pack_sectors) put16(out, s);
    // Pads to the sector where the first block was planned to start.
    out.resize(std::size_t{sectors_of(out.size())} * 2048, 0);
    for (const auto& b : block_bytes) out.insert(out.end(), b.begin(), b.end());
    for (const auto& p : song_packs) {
        out.insert(out.end(), p.begin(), p.end());
        out.resize((out.size() + 2047) / 2048 * 2048, 0);
        // The rounding above adds nothing for an empty pack, so its planned sector is added here;
        // otherwise each later pack would sit one sector before its table entry.
        if (p.empty()) out.resize(out.size() + 2048, 0);
    }
    return out;
}

BankBuilder game_like_bank_builder() {
    BankBuilder b;
    // slot 0: a looping tone; 1: a short falling chirp; 2: a looping buzz (engines); 3: an instrument
    std::vector<std::int16_t> chirp(28 * 12);
    for (std::size_t i = 0; i < chirp.size(); ++i)
        chirp[i] = static_cast<std::int16_t>((i % (8 + i / 28) < (4 + i / 56) ? 9000 : -9000) * (chirp.size() - i) / chirp.size());
    std::vector<std::int16_t> buzz(28 * 4);
    // 37 shares no factor with 112, so the 112 samples visit each step once, from -11000 to 11200,
    // and the pattern closes on itself at the loop point.
    for (std::size_t i = 0; i < buzz.size(); ++i) buzz[i] = static_cast<std::int16_t>(((i * 37) % 112) * 200 - 11000);
    // The sine lengths are whole numbers of periods (224 / 56 = 4 and 448 / 28 = 16), so the waves
    // join up when they loop.
    b.samples = {adpcm_encode(sine(28 * 8, 56, 12000), true), adpcm_encode(chirp), adpcm_encode(buzz, true),
                 adpcm_encode(sine(28 * 16, 28, 9000), true)};
    // Held sounds: the kart's loops, level loops and objects in flight.
    const auto held = [](std::uint16_t id) { return id == 72 || id == 75 || id == 78 || id == 89 || id == 93 || (id >= 50 && id < 60); };
    for (std::uint16_t id = 0; id < 110; ++id) {
        BankEffect e;
        e.flags = held(id) ? 2 : 0;
        // Stays within a byte: 160 to 255, starting over at id 96.
        e.volume = static_cast<std::uint8_t>(160 + id % 96);
        e.pitch = static_cast<std::uint16_t>(2048 + 64 * (id % 48));
        e.slot = held(id) ? 0 : 1;
        e.duration = held(id) ? 0 : 40;
        b.effects.push_back(e);
    }
    for (std::uint16_t n = 0; n < 18; ++n) b.engine_sounds.push_back({200, static_cast<std::uint16_t>(1024 + 128 * n), 2});
    SongPackSpec desc;
    desc.instruments = {{200, 4096, 3, 0x80FF, 0x1FC2}};
    // a four-note figure, one note per beat, round and round
    const std::vector<std::uint8_t> figure = {0, 5, 60, 100, 96, 1, 60, 0, 5, 64, 90, 96, 1, 64, 0, 5, 67, 90,
                                              96, 1, 67, 0, 5, 72, 110, 96, 1, 72, 0, 3};
    desc.sequences = {{120, 96, {{0, figure}}}, {90, 96, {{0, figure}}}};
    const auto pack = song_pack(desc);
    for (int i = 0; i < 18; ++i) b.song_packs.push_back(pack);
    return b;
}

std::vector<std::uint8_t> game_like_bank() { return game_like_bank_builder().build(); }

}  // namespace support
