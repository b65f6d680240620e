#pragma once
// Pad scripts: the pads of every player for every frame of a recorded race, kept as text with one
// block per kart of runs of equal pads:
//
//   pads <karts> <frames>
//   kart 0
//   <run length> <pad in hex>
//   ...
//
// The race's golden trace, its benchmark and the rollback tests replay the same script.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace support {

// At most this many karts and frames; a script beyond them is refused before anything is kept.
inline constexpr std::size_t PAD_SCRIPT_MAX_KARTS = 8;
inline constexpr std::size_t PAD_SCRIPT_MAX_FRAMES = 1u << 16;

// frames[f][k]: the pad of kart k in frame f.
struct PadScript {
    std::vector<std::vector<std::uint64_t>> frames;
};

util::Result<PadScript> parse_pad_script(std::string_view text);
std::string write_pad_script(const PadScript& script);

// Reads and parses a script file; throws std::runtime_error with the reader's text when it fails.
PadScript load_pad_script(const std::filesystem::path& path);

// The golden races' pad script (tests/sim/golden/race_pads.txt), read once per process.
const PadScript& golden_race_pads();

}  // namespace support
