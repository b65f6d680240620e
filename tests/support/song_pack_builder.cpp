/*
 * Builds song packs in memory as test input: one from a description, two with fixed layouts for
 * extreme cases. Each builder writes front to back, leaves zeros where a size or offset is not yet
 * known, and fills in the total size at byte 0 last. Sequence offsets count from the end of the
 * padded sequence table, track offsets from the end of their own sequence's padded track table.
 */
#include "support/song_pack_builder.hpp"

#include "support/support.hpp"

namespace support {

std::vector<std::uint8_t> song_pack(const SongPackSpec& desc) {
    ByteWriter w;
    w.u32(0);
    // Counts are cut to their field width, so a description must stay within 255 instruments, 255
    // drums and 65,535 sequences.
    w.u8(static_cast<std::uint8_t>(desc.instruments.size()));
    w.u8(static_cast<std::uint8_t>(desc.drums.size()));
    w.u16(static_cast<std::uint16_t>(desc.sequences.size()));
    for (const auto& i : desc.instruments) {
        w.u8(0);
        w.u8(i.volume);
        w.u16(0);
        w.u16(i.base_pitch);
        w.u16(i.sample_slot);
        w.u16(i.envelope1);
        w.u16(i.envelope2);
    }
    for (const auto& d : desc.drums) {
        w.u8(0);
        w.u8(d.volume);
        w.u16(d.pitch);
        w.u16(d.sample_slot);
        w.u16(0);
    }
    const std::size_t offsets = w.size();
    w.zeros(2 * desc.sequences.size());
    w.align(4);
    const std::size_t first = w.size();
    for (std::size_t k = 0; k < desc.sequences.size(); ++k) {
        const auto& seq = desc.sequences[k];
        // A track can end at any byte, so each sequence is aligned again before its start is
        // recorded. With two sequences and no instruments or drums, `first` is 12; a first
        // sequence with one track of 3 event bytes ends at 25, so the second starts at 28 with
        // offset 16.
        w.align(4);
        const std::size_t start = w.size();
        w.put_u16(offsets + 2 * k, static_cast<std::uint16_t>(start - first));
        w.u8(0);
        w.u8(static_cast<std::uint8_t>(seq.tracks.size()));
        w.u16(seq.tempo);
        w.u16(seq.ticks_per_beat);
        const std::size_t track_offsets = w.size();
        w.zeros(2 * seq.tracks.size());
        w.align(4);
        const std::size_t tracks_at = w.size();
        for (std::size_t j = 0; j < seq.tracks.size(); ++j) {
            w.put_u16(track_offsets + 2 * j, static_cast<std::uint16_t>(w.size() - tracks_at));
            w.u8(seq.tracks[j].flags);
            w.u8(0);
            w.raw(seq.tracks[j].events.data(), seq.tracks[j].events.size());
        }
    }
    w.put_u32(0, static_cast<std::uint32_t>(w.size()));
    return w.bytes;
}

std::vector<std::uint8_t> stalling_song_pack() {
    ByteWriter w;
    w.u32(0);
    w.u8(0);
    w.u8(0);
    w.u16(1);
    w.u16(0);  // the sequence right at the start of the sequences
    w.align(4);
    w.u8(0);
    w.u8(24);
    w.u16(120);
    w.u16(96);
    w.zeros(2 * 24);  // every track at offset 0
    w.align(4);
    w.u8(0);
    w.u8(0);
    for (int i = 0; i < 19999; ++i) w.u8(0x80);
    w.u8(0);
    w.u8(3);
    w.zeros(20084 - w.size());
    w.put_u32(0, static_cast<std::uint32_t>(w.size()));
    return w.bytes;
}

// Both offset tables stay zero, so the size grows with the sum of the counts and not their
// product: 65,535 sequences of 255 tracks describe 16,711,425 tracks in 131,600 bytes.
std::vector<std::uint8_t> shared_header_song_pack(std::uint16_t sequences, std::uint8_t tracks) {
    ByteWriter w;
    w.u32(0);
    w.u8(0);
    w.u8(0);
    w.u16(sequences);
    w.zeros(2 * std::size_t{sequences});  // every sequence at offset 0
    w.align(4);
    w.u8(0);
    w.u8(tracks);
    w.u16(120);
    w.u16(96);
    w.zeros(2 * std::size_t{tracks});  // every track at offset 0
    w.align(4);
    w.u8(0);
    w.u8(0);
    w.u8(0);
    w.u8(0xFF);
    w.put_u32(0, static_cast<std::uint32_t>(w.size()));
    return w.bytes;
}

}  // namespace support
