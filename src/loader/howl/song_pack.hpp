#pragma once
// Song packs: the instruments, drums and note sequences of a set of songs, in the layout the
// sound bank stores them. The sequencer reads the events straight from the pack's own bytes.
#include <cstdint>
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

// Fails with "a song pack ends early" when any record, offset or track flag lies past the end.
util::Result<SongPack> parse_song_pack(std::vector<std::uint8_t> bytes);

}  // namespace loader::howl
