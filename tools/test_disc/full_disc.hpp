#pragma once
// The full-size synthetic disc: the shape and size of a player's disc image (about 700 MB of raw
// sectors) for timing the first start. Every byte is made up here, as on the small disc.
#include <cstdint>

#include "test_disc/test_disc.hpp"

namespace test_disc {

// The small disc's prepared files (racers, packs, shared.vrm, the menu's files) with, in place of
// the rest: 18 tracks of 2,025 to 3,844 quad blocks under balanced BSP trees, 128 texture layouts
// each and a VRAM file filling the 16 texture pages right of the frame buffers; a sound bank of
// about 300 KB; music, extra and game XA files of interleaved channels as long as a player's
// (music 5 files of 8 songs of 3,000 sectors, extra 4 of 8 of 1,500, game 16 of 16 clips of 150),
// their sectors made of ADPCM-like sound groups; and archive entries no start-up reads that bring
// the image to about 700 MB.
Content full_content();

// chdman createcd of the full disc's `cue` with chdman's default CD codecs and hunk size. It
// compresses on every core (one thread would take minutes) and then verifies the image, since
// parallel compression now and then writes one chdman cannot read; it tries three times.
void make_full_chd(const std::filesystem::path& cue, const std::filesystem::path& chd);

// Quad blocks of track `level`'s level in full_content().
std::uint32_t full_track_quads(std::uint32_t level);

}  // namespace test_disc
