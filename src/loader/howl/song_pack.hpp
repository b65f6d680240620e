#pragma once
// Song packs: the instruments, drums and note sequences of a set of songs, in the layout the
// sound bank stores them. The sequencer reads the events straight from the pack's own bytes.
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.hpp"

namespace loader::howl {

struct Instrument {
    std::uint16_t base_pitch = 0;  // the pitch of note 60
    std::uint16_t sample_slot = 0;
    std::uint16_t envelope1 = 0;
    std::uint16_t envelope2 = 0;
    std::uint8_t volume = 0;
    bool operator==(const Instrument&) const = default;
};

struct Drum {
    std::uint16_t pitch = 0;
    std::uint16_t sample_slot = 0;
    std::uint8_t volume = 0;
    bool operator==(const Drum&) const = default;
};

struct SequenceTrack {
    std::uint32_t events = 0;  // position of the track's event data in the pack's bytes (not checked)
    bool drum = false;         // notes pick drums instead of playing an instrument
    bool operator==(const SequenceTrack&) const = default;
};

struct Sequence {
    std::vector<SequenceTrack> tracks;
    std::uint16_t tempo = 0;  // beats per minute
    std::uint16_t ticks_per_beat = 0;
    bool operator==(const Sequence&) const = default;
};

struct SongPack {
    std::vector<Instrument> instruments;
    std::vector<Drum> drums;
    std::vector<Sequence> sequences;
    std::vector<std::uint8_t> bytes;
};

// Fails with "a song pack ends early" when any record, offset or track flag lies past the end,
// and with its own error when its sequences list more tracks in all than the pack has bytes.
util::Result<SongPack> parse_song_pack(std::vector<std::uint8_t> bytes);

// The event data of a track, as the sequencer reads it: a wait, an event, a wait, an event...
// The longest wait number the format can need: 7 bits a byte hold a 32-bit count in 5 bytes.
inline constexpr std::uint32_t kMaxWaitBytes = 5;
// The most events the tracks of a sequence may carry out together in one engine tick (two
// sequences play at once), and the most the sequencer lets one track carry out.
inline constexpr std::uint32_t kMaxEventsPerTick = 1024;
// The final lap plays the music this many beats a minute faster.
inline constexpr std::int32_t kFinalLapTempo = 20;
// An opcode and its arguments, in bytes.
std::uint32_t event_size(std::uint8_t opcode);
// The wait at `pos`, which moves past it: at most kMaxWaitBytes bytes are read, none past the end.
std::uint32_t read_wait(std::span<const std::uint8_t> bytes, std::uint32_t& pos);
// The tempo a sequence plays at with an offset, and the sequence ticks per engine tick it gives
// (16.16 fixed point).
std::uint16_t tempo_with(std::uint16_t tempo, std::int32_t offset);
std::uint32_t tempo_step(std::uint16_t tempo, std::uint16_t ticks_per_beat);

// Whether the sequencer can play every track of the pack in bounded time, walked once when the
// pack is read so that the audio thread never meets a pack that can stall it. Refused, with the
// sequence and track named: a wait number longer than kMaxWaitBytes, events that loop back to the
// track's start without any wait between them, and a track, or the tracks of a sequence together,
// that can carry out more than kMaxEventsPerTick events in one engine tick at the fastest tempo
// they play.
util::Result<void> check_song_pack(const SongPack& pack);

}  // namespace loader::howl
