/*
 * Builds the large disc by taking the content of the small one and overwriting its tracks, sound
 * bank, XA audio and filler archive entries with generated data. full_content drives the rest: it
 * calls the level, VRAM and bank makers directly, but lists XA sectors without data and hands over
 * xa_sector_data to make it. Levels and VRAM files agree only through layout_placement, whose
 * pages and colour tables must lie inside the rectangles that vram_file fills. Noise is seeded
 * from the track, entry, or path and sector, so the generated bytes repeat from run to run.
 * make_full_chd is a separate later step that works on a cue file.
 */
#include "test_disc/full_disc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>

#include "support/bank_builder.hpp"
#include "support/bot_lanes.hpp"
#include "support/dram_builder.hpp"
#include "support/grid_lev.hpp"
#include "support/lev_builder.hpp"
#include "support/scene_fixture.hpp"
#include "support/vram_builder.hpp"
#include "support/xa_builder.hpp"
#include "util/fnv1a.hpp"

namespace test_disc {

namespace {

// A small fast generator: the disc is hundreds of megabytes of made-up bytes.
struct Noise {
    std::uint64_t s;
    // The added constant keeps seed 0 from giving state 0, which the shifts and xors in next()
    // could never leave.
    explicit Noise(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<std::uint32_t>(s >> 16);
    }
};

constexpr std::uint32_t LAYOUTS = 128;
constexpr std::int16_t PAGES_X = 512;  // the texture pages right of the frame buffers

// Layout k: a 32 x 32 picture on one of the 16 pages, in 4-bit, 8-bit or 15-bit colour, with one
// of 32 colour tables along the bottom rows.
support::Placement layout_placement(std::uint32_t k, std::uint32_t sub) {
    const std::uint32_t page = k % 8, row = k / 8 % 2, depth = k % 3;
    // k / 2 + sub picks one of eight 32-texel rows, so subs 0 to 3 of one layout give four
    // different pictures. The largest v is 224, and v + 31 = 255 still fits the byte.
    const auto u = static_cast<std::uint8_t>(k / 16 % 2 * 32), v = static_cast<std::uint8_t>((k / 2 + sub) % 8 * 32);
    support::Placement p;
    p.uv = {{{u, v}, {static_cast<std::uint8_t>(u + 31), v}, {u, static_cast<std::uint8_t>(v + 31)},
             {static_cast<std::uint8_t>(u + 31), static_cast<std::uint8_t>(v + 31)}}};
    // The table's row goes above bit 6 and its x, in steps of 16 pixels, below. For k = 37 that is
    // row 485 and x 32 + 1 = 33, which is pixel 528.
    p.clut = static_cast<std::uint16_t>((480 + k % 32) << 6 | (PAGES_X / 16 + k / 32));
    p.tpage = static_cast<std::uint16_t>((PAGES_X / 64 + page) | row << 4 | depth << 7);
    return p;
}

std::vector<std::uint8_t> level_file(std::uint32_t level) {
    const int n = static_cast<int>(45 + level);
    support::LevSpec lev = support::grid_lev_spec(support::GridLevOptions{.quads = n});
    const support::LevSpec ring = support::drivable_lev_spec();
    lev.restarts = ring.restarts;
    lev.starts = ring.starts;
    lev.nav = support::plain_bot_lanes();
    lev.header_pokes.push_back({260, level, 4});

    support::TextureArea area;
    std::vector<std::uint32_t> layouts;
    for (std::uint32_t k = 0; k < LAYOUTS; ++k) {
        const support::Placement far = layout_placement(k, 3);
        layouts.push_back(area.layout({layout_placement(k, 0), layout_placement(k, 1), layout_placement(k, 2)}, &far));
    }
    // Taken only after the loop, so that it holds all the layouts whose values the quads store
    // below.
    lev.texture_area = area.w.bytes;
    // Seeds 1 to 18 here, 144 to 214 for the filler entries and 1000 to 1017 for the VRAM files
    // keep these streams apart. Vertices draw before quads, so a change in the number of draws per
    // vertex also changes the textures.
    Noise noise(level + 1);
    for (std::size_t i = 0; i < lev.vertices.size(); ++i) {
        const std::uint32_t c = noise.next();
        lev.vertices[i].color_a = {static_cast<std::uint8_t>(96 + c % 64), static_cast<std::uint8_t>(96 + c / 64 % 64),
                                   static_cast<std::uint8_t>(96 + c / 4096 % 64), 0};
        lev.vertices[i].color_b = lev.vertices[i].color_a;
    }
    for (std::size_t i = 0; i < lev.quads.size(); ++i) {
        auto& q = lev.quads[i];
        q.id = static_cast<std::int16_t>(i);
        // Neighbouring quads mostly share a texture, as a road's do.
        const std::uint32_t k = (static_cast<std::uint32_t>(i) / 6 * 2654435761u + noise.next() % 2) % LAYOUTS;
        q.texture_ptrs = {layouts[k], layouts[k], layouts[k], layouts[k]};
        q.terrain = static_cast<std::uint8_t>(k % 4);
        // The nearest checkpoint node to the quad's centre.
        const std::int64_t cx = (q.min.x + q.max.x) / 2, cz = (q.min.z + q.max.z) / 2;
        // -1 means no node has been measured yet. The strict comparison below keeps the lower
        // index when two nodes are equally near.
        std::int64_t best = -1;
        for (std::size_t r = 0; r < ring.restarts.size(); ++r) {
            const std::int64_t dx = cx - ring.restarts[r].pos.x, dz = cz - ring.restarts[r].pos.z;
            if (best < 0 || dx * dx + dz * dz < best) {
                best = dx * dx + dz * dz;
                q.checkpoint = static_cast<std::uint8_t>(r);
            }
        }
    }
    return support::dram_file_without_map(support::build_lev(lev).bytes);
}

// The 16 texture pages and the colour tables below them: smooth shading with grain, as drawn
// textures have, different on every track.
std::vector<std::uint8_t> vram_file(std::uint32_t level) {
    std::vector<support::VramRect> rects;
    Noise noise(1000 + level);
    for (std::int16_t half = 0; half < 2; ++half) {
        // Each half spans eight pages of 64 pixels. The second reaches row 511, so its last 32
        // rows also serve as the colour tables that layout_placement points to.
        support::VramRect r{PAGES_X, static_cast<std::int16_t>(256 * half), 512, 256, {}};
        r.texels.reserve(512 * 256);
        for (std::uint32_t y = 0; y < 256; ++y) {
            for (std::uint32_t x = 0; x < 512; ++x) {
                const std::uint32_t grain = noise.next() % 4;
                // Each channel wraps at 32 to stay within its five bits. At level 3, x 40, y 100
                // and grain 2, red is 2 + 3 + 2 = 7, green 12 + 0 + 2 = 14 and blue 1 + 3 = 4.
                const std::uint32_t red = (x / 16 + level + grain) % 32, green = (y / 8 + x / 64 + grain) % 32, blue = (x / 32 + y / 32) % 32;
                r.texels.push_back(static_cast<std::uint16_t>(red | green << 5 | blue << 10));
            }
        }
        rects.push_back(std::move(r));
    }
    return support::vram_list_file(rects);
}

// The small disc's bank with twenty longer sounds: about 300 KB of samples, as a game's bank holds.
std::vector<std::uint8_t> full_bank() {
    support::BankBuilder b = support::game_like_bank_builder();
    // Read before the loop appends, so it is the index of the first long sound.
    const auto first_extra = static_cast<std::uint16_t>(b.samples.size());
    for (std::uint32_t i = 0; i < 20; ++i) {
        b.samples.push_back(support::adpcm_encode(support::sine(28 * 560, 20 + 3 * i, 6000 + 200 * static_cast<std::int32_t>(i)), i % 4 == 0));
    }
    for (std::size_t id = 0; id < b.effects.size(); ++id) {
        // Only effects on slot 1 move to the long sounds, spread by their own number: effect 43
        // gets first_extra + 3.
        if (b.effects[id].slot == 1) b.effects[id].slot = static_cast<std::uint16_t>(first_extra + id % 20);
    }
    return b.build();
}

// A sector's data as 4-bit ADPCM lays it out: 18 sound groups of 16 parameter bytes (each unit's
// filter and shift, twice) and 112 bytes of nibbles that wander as a signal's residue does.
std::vector<std::uint8_t> xa_sector_data(const std::string& path, std::size_t index) {
    // The seed depends on path and index alone, so a sector has the same bytes whatever order
    // sectors are asked for.
    const std::uint64_t seed = util::fnv1a64(path) ^ index;
    Noise noise(seed);
    // The 18 groups of 128 bytes fill 2,304 bytes; the last 20 stay zero.
    std::vector<std::uint8_t> out(2324, 0);
    std::uint8_t* p = out.data();
    std::int32_t level = 8;
    for (std::size_t g = 0; g < 18; ++g, p += 128) {
        for (std::size_t u = 0; u < 8; ++u) {
            const std::uint32_t r = noise.next();
            // Units 0 to 3 use bytes 0 to 3 with copies at 4 to 7, and units 4 to 7 use bytes 8 to
            // 11 with copies at 12 to 15. Unit 5 thus writes bytes 9 and 13.
            p[4 + u % 4 + (u / 4) * 8] = p[u % 4 + (u / 4) * 8] = static_cast<std::uint8_t>((r % 4) << 4 | (4 + r / 4 % 8));
        }
        for (std::size_t b = 16; b < 128; ++b) {
            const std::uint32_t r = noise.next();
            std::uint8_t byte = 0;
            for (std::uint32_t h = 0; h < 2; ++h) {
                level += static_cast<std::int32_t>((r >> (4 * h)) % 5) - 2;
                // The walk carries on across bytes and groups. The clamp also keeps the value
                // within four bits, so the high nibble cannot spill and the low one cannot touch
                // its neighbour.
                level = std::clamp(level, 2, 13);
                byte = static_cast<std::uint8_t>(byte | level << (4 * h));
            }
            p[b] = byte;
        }
    }
    return out;
}

// One family of XA files of equal shape; a file holds channels times sectors_per_channel sectors,
// dealt out to the channels in turn.
struct XaBank {
    const char* folder;
    std::uint8_t files, channels;
    std::uint16_t sectors_per_channel;
    std::uint8_t coding;
};

}  // namespace

void make_full_chd(const std::filesystem::path& cue, const std::filesystem::path& chd) {
    for (int attempt = 1;; ++attempt) {
        try {
            // The -f lets a retry overwrite the image left by the attempt before. Verification
            // sits in the same try block, so an image that fails it is compressed again.
            run("chdman createcd -f -i " + quote(cue) + " -o " + quote(chd) + " >/dev/null 2>&1");
            run("chdman verify -i " + quote(chd) + " >/dev/null 2>&1");
            return;
        } catch (const std::exception&) {
            if (attempt == 3) throw;
        }
    }
}

// Repeats the grid side used in level_file, so the two must change together. Track 17 gives 62 *
// 62 = 3,844, and numbers from 18 up give 0.
std::uint32_t full_track_quads(std::uint32_t level) { return level < 18 ? (45 + level) * (45 + level) : 0; }

Content full_content() {
    Content c = default_content();
    for (std::uint32_t level = 0; level < 18; ++level) {
        // Tracks take the first two entries of each block of eight, up to 137 for track 17, which
        // stays below the filler starting at 144.
        c.bigfile.set(8 * level + 1, level_file(level));
        c.bigfile.set(8 * level, vram_file(level));
    }
    // Entries no start-up reads (the menus' and the adventure's files of a game), to a disc's size.
    for (std::uint32_t index = 144; index < 215; ++index) {
        Noise noise(index);
        std::vector<std::uint8_t> bytes(2'400'000 + noise.next() % 100'000);
        std::uint8_t run = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const std::uint32_t r = noise.next();
            if (r % 8 != 0) run = static_cast<std::uint8_t>(r >> 8);  // one byte in eight repeats the last
            // About two bytes in three lose their high nibble, which leaves the filler partly
            // compressible. A held value of 0xA7 is written as 0xA7 or 0x07.
            bytes[i] = static_cast<std::uint8_t>(r % 3 == 0 ? run : run & 0x0F);
        }
        c.bigfile.set(index, std::move(bytes));
    }
    c.files["SOUNDS/KART.HWL"] = full_bank();

    // The position in this array is also the category index in the XNF, so reordering the rows
    // would move their entries.
    const std::array<XaBank, 3> banks = {XaBank{"XA/MUSIC", 5, 8, 3000, 0x01}, XaBank{"XA/ENG/EXTRA", 4, 8, 1500, 0x00},
                                         XaBank{"XA/ENG/GAME", 16, 16, 150, 0x00}};
    support::XnfBuilder xnf;
    xnf.base = 2;
    // Drops the small disc's XA files, which the new XNF does not list.
    c.xa_files.clear();
    for (std::size_t b = 0; b < banks.size(); ++b) {
        const XaBank& bank = banks[b];
        for (std::uint8_t f = 0; f < bank.files; ++f) {
            std::vector<support::XaSector> sectors;
            sectors.reserve(std::size_t{bank.channels} * bank.sectors_per_channel);
            for (std::uint32_t i = 0; i < std::uint32_t{bank.channels} * bank.sectors_per_channel; ++i) {
                // The last sector of each song marks the end of its record.
                const bool last = i / bank.channels + 1 == bank.sectors_per_channel;
                sectors.push_back({{1, static_cast<std::uint8_t>(i % bank.channels), static_cast<std::uint8_t>(last ? 0xE4 : 0x64), bank.coding}, 0, {}});
            }
            c.xa_files[fmt::format("{}/S{:02}.XA", bank.folder, f)] = std::move(sectors);
            for (std::uint8_t ch = 0; ch < bank.channels; ++ch) {
                // The last value counts sectors from the file's start through this channel's final
                // one: music channel 3 gives 8 * 2999 + 4 = 23,996. It must fit 16 signed bits, so
                // eight channels allow at most 4,095 sectors each.
                xnf.categories[b].push_back({ch, f, static_cast<std::int16_t>(bank.channels * (bank.sectors_per_channel - 1) + ch + 1)});
            }
        }
    }
    c.files["XA/ENG.XNF"] = xnf.build();
    c.xa_data = xa_sector_data;
    return c;
}

}  // namespace test_disc
