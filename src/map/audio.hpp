#pragma once
// A custom track's own audio, cut from a patch of the disc image: the song packs the patch changed,
// the instrument samples they use that it changed, and the reverb it gives the track it replaces.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "loader/howl/bank.hpp"
#include "map/map.hpp"
#include "map/stock_table.hpp"
#include "util/result.hpp"

namespace map::audio {

// The song each track slot plays, as the game ships it.
inline constexpr std::array<std::uint8_t, 30> STOCK_SONG = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                                            15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 26, 26, 26, 26};
// The highest reverb preset the game has.
inline constexpr std::uint8_t MAX_REVERB = 4;
// Soundtracks one custom track keeps; later changed packs are left out.
inline constexpr std::size_t MAX_SOUNDTRACKS = 16;
// Events compared per sequence track before two tracks count as the same.
inline constexpr std::size_t MAX_COMPARED_EVENTS = 32768;

// 30 little-endian values of `width` bytes from `offset`; none when they run past the end.
std::optional<std::array<std::uint32_t, 30>> read_slot_table(std::span<const std::uint8_t> bytes, std::size_t offset,
                                                             std::uint8_t width);

// Song pack `number` of the bank; none past the bank's count.
util::Result<std::optional<loader::howl::SongPack>> read_song_pack(const loader::howl::Bank& bank, loader::howl::Source& source,
                                                                   std::uint16_t number);

// Whether two packs play the same: compared by content, so events at other positions match.
bool same_song_pack(const std::optional<loader::howl::SongPack>& a, const std::optional<loader::howl::SongPack>& b);

// The sample slot of every instrument, then of every drum, in order.
std::vector<std::uint16_t> song_pack_slots(const loader::howl::SongPack& pack);

// One decoded event of a sequence track.
struct Event {
    std::uint32_t wait = 0;
    std::uint8_t opcode = 0;
    std::uint16_t value = 0;
    bool operator==(const Event&) const = default;
};
// The events of the track whose data starts at `start` in the pack's bytes, up to its end event.
std::vector<Event> decode_events(std::span<const std::uint8_t> bytes, std::uint64_t start);

// The audio of game track `over_track` as the patch leaves it. `reverb` is the caller's forced
// reverb, if any. Nothing is written; failures are texts the player sees.
util::Result<TrackAudio> track_audio(const std::filesystem::path& image, const std::vector<std::uint8_t>& patch,
                                     std::uint32_t over_track, std::optional<std::uint8_t> reverb);

}  // namespace map::audio
