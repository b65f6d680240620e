#pragma once
// The map record: everything the program keeps of one track, and its compact encoding, which is
// both the body of a map file and the input of the map's hash that peers compare.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "loader/dram.hpp"
#include "loader/level.hpp"
#include "loader/vram.hpp"
#include "util/record.hpp"
#include "util/result.hpp"

namespace map {

// The 64-bit FNV-1a hash of a map's compact encoding.
using MapHash = std::uint64_t;
// 0 to 17 the game's tracks; top bit set a custom track.
using TrackId = std::uint32_t;
using loader::vram::VramImage;

#define MAP_SAMPLE_FIELDS(X) X(std::uint16_t, number) X(std::vector<std::uint8_t>, data)
BRUMAK_RECORD(Sample, MAP_SAMPLE_FIELDS)

#define MAP_SOUNDTRACK_FIELDS(X) X(std::uint8_t, pack) X(std::vector<std::uint8_t>, song_pack) X(std::vector<Sample>, samples)
BRUMAK_RECORD(Soundtrack, MAP_SOUNDTRACK_FIELDS)

#define MAP_TRACK_AUDIO_FIELDS(X) \
    X(std::uint32_t, over_track) X(std::optional<std::uint8_t>, reverb) X(std::vector<Soundtrack>, soundtracks)
BRUMAK_RECORD(TrackAudio, MAP_TRACK_AUDIO_FIELDS)

#define MAP_MAP_FIELDS(X)                                                                               \
    X(std::string, name) X(loader::level::Level, level) X(loader::dram::Dram, dram)                   \
    X(std::vector<VramImage>, vram_images) X(std::optional<TrackAudio>, audio)

struct Map {
    BRUMAK_RECORD_BODY(Map, MAP_MAP_FIELDS)

    // A track's map from its LEV file and its VRAM file; the first parser that fails gives the error.
    static util::Result<Map> from_disc_files(std::string name, util::Bytes lev_file, util::Bytes vram_file);
};

// The compact encoding of a map; the same map always gives the same bytes.
util::Result<std::vector<std::uint8_t>> encode_record(const Map& map);
// The decoded values a record may claim, in bytes: far above any track, far below what a
// record of tightly packed columns could claim from a file at the unpacking limit.
inline constexpr std::uint64_t DECODE_MEMORY_LIMIT = std::uint64_t{1} << 30;
// Decodes a whole encoding (every byte must be used) and checks the level's structure. A record
// whose values would take more than `memory_limit` bytes is refused as damaged.
util::Result<Map> decode_record(util::Bytes bytes, std::uint64_t memory_limit = DECODE_MEMORY_LIMIT);

// Map file: "ZKRMAP", two zero bytes, u32 version 9, then the zstd-compressed encoding.
inline constexpr std::uint32_t FILE_VERSION = 9;
inline constexpr std::size_t FILE_HEADER_SIZE = 12;
// The most a map file unpacks to; no file larger than this can hold a map either.
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 0x10000000;

util::Result<std::vector<std::uint8_t>> encode(const Map& map);
// The limits a map file's track audio must keep, with the reader's texts; an import checks the
// audio it cuts against them too, so that it never writes a map nobody can read.
util::Result<void> check_audio(const TrackAudio& audio);
// Reads a whole map file's content.
util::Result<Map> read(util::Bytes file);
// Writes the map file to `path` + ".part" and renames it into place, so that no reader ever sees
// half a file.
util::Result<void> write_file(const Map& map, const std::filesystem::path& path);
// Whether the file at `path` starts with the map file header of this version (nothing else is read).
bool is_current_file(const std::filesystem::path& path);

util::Result<MapHash> hash(const Map& map);
// The track id of a custom map: the halves of its hash folded together, top bit set.
constexpr TrackId custom_track_id(MapHash h) {
    return static_cast<TrackId>(h ^ (h >> 32)) | 0x80000000u;
}

}  // namespace map
