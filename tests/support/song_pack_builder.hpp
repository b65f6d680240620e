#pragma once
// Song packs built from a short description: instruments, drums and sequences of tracks with
// their event bytes, laid out with the offsets and 4-byte alignment the readers expect.
#include <cstdint>
#include <vector>

namespace support {

struct SongInstrumentSpec {
    std::uint8_t volume = 0;
    std::uint16_t base_pitch = 0;
    std::uint16_t sample_slot = 0;
    std::uint16_t envelope1 = 0;
    std::uint16_t envelope2 = 0;
};

struct SongDrumSpec {
    std::uint8_t volume = 0;
    std::uint16_t pitch = 0;
    std::uint16_t sample_slot = 0;
};

struct SongTrackSpec {
    std::uint8_t flags = 0;  // bit 0: drum track
    std::vector<std::uint8_t> events;
};

struct SongSequenceSpec {
    std::uint16_t tempo = 120;
    std::uint16_t ticks_per_beat = 96;
    std::vector<SongTrackSpec> tracks;
};

struct SongPackSpec {
    std::vector<SongInstrumentSpec> instruments;
    std::vector<SongDrumSpec> drums;
    std::vector<SongSequenceSpec> sequences;
};

// The pack's bytes; its size field holds the whole length.
std::vector<std::uint8_t> song_pack(const SongPackSpec& desc);

// A pack of 20,084 bytes, within the room the game has, that would stall a sequencer that reads
// waits of any length: one sequence of 24 tracks that all start at byte 70 with a wait of 0
// written in 20,000 bytes (19,999 of them continuation bytes), then the end of the track.
std::vector<std::uint8_t> stalling_song_pack();

// A pack of `sequences` sequences that all share one header of `tracks` tracks, every track at
// the same place and doing nothing.
std::vector<std::uint8_t> shared_header_song_pack(std::uint16_t sequences, std::uint8_t tracks);

}  // namespace support
