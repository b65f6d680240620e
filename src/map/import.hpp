#pragma once
// Custom tracks shared as patches of the disc image: the patched image opened over the player's
// own image, as a disc and as an ISO 9660 file system, and a patch turned into one custom track.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loader/bigfile.hpp"
#include "loader/disc_image.hpp"
#include "loader/iso9660.hpp"
#include "map/map.hpp"
#include "util/result.hpp"
#include "xdelta/patched_image.hpp"

namespace map::import {

// The most an entry read whole (a level file, a VRAM file) may take: far above any track file.
inline constexpr std::uint64_t MAX_TRACK_FILE = 32u << 20;
// Equal-size entries are compared in pieces of at most this many bytes.
inline constexpr std::size_t COMPARE_CHUNK = 1u << 20;
// A boot executable larger than this is taken for no executable at all.
inline constexpr std::uint64_t MAX_EXECUTABLE = 16u << 20;
// How many changed entries the "no level" error lists.
inline constexpr std::size_t LISTED_CHANGES = 24;
// The level ids a patch may replace: level id L has its level file in entry 8 L + 1 and its VRAM
// file in entry 8 L.
inline constexpr std::uint32_t LEVEL_IDS = 25;

// Opens the disc image afresh and lays a copy of the patch over it.
util::Result<xdelta::PatchedImage> open_patched_image(const std::filesystem::path& image, const std::vector<std::uint8_t>& patch);

// The patched image's ISO 9660 file system; "not an ISO 9660 image: {}" when it has none.
util::Result<loader::iso9660::FileSystem> open_patched_iso(const std::filesystem::path& image,
                                                           const std::vector<std::uint8_t>& patch);

// The bytes of BIGFILE entry `index` of an archive starting at logical sector `start_sector`:
// "no BIGFILE entry {}" past the table, "BIGFILE entry {} is {} bytes, too large for a track file"
// over MAX_TRACK_FILE, the reader's end-of-data text when it runs past the logical end.
util::Result<std::vector<std::uint8_t>> read_bigfile_entry(std::span<const loader::bigfile::BigfileEntry> entries,
                                                           std::uint32_t start_sector, loader::disc::SectorReader& reader,
                                                           std::uint64_t index);
util::Result<std::vector<std::uint8_t>> read_patched_entry(std::span<const loader::bigfile::BigfileEntry> entries,
                                                           std::uint32_t start_sector, xdelta::PatchedImage& reader,
                                                           std::uint64_t index);

// The boot executable of the unpatched and of the patched image; none where it is absent or larger
// than MAX_EXECUTABLE. "not an ISO 9660 image: {}" when either image has no file system.
struct Executables {
    std::optional<std::vector<std::uint8_t>> plain;
    std::optional<std::vector<std::uint8_t>> patched;
};
util::Result<Executables> read_executables(const std::filesystem::path& image, const std::vector<std::uint8_t>& patch);

// The one reverb value a patch changes in the boot executable's reverb table (clamped to 255);
// none when either image has no executable, the table is not in it, or not exactly one slot changed.
util::Result<std::optional<std::uint8_t>> reverb_override(const std::filesystem::path& image,
                                                          const std::vector<std::uint8_t>& patch);

// The patch as one custom track named `name`: the level whose level file it replaces, built into
// a map. Nothing is written; any failure is an error whose text is shown to the player.
util::Result<Map> import_patch(const std::filesystem::path& image, std::string name, const std::vector<std::uint8_t>& patch);

}  // namespace map::import
