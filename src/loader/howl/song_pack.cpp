#include "loader/howl/song_pack.hpp"

#include <optional>

#include "util/bytes.hpp"

namespace loader::howl {
namespace {

std::uint64_t round4(std::uint64_t pos) { return (pos + 3) & ~std::uint64_t{3}; }

// Reads at absolute positions; the first read past the end makes every later one fail too.
struct Reader {
    util::Bytes data;
    bool ok = true;

    template <class T>
    T at(std::uint64_t pos) {
        if (!ok || !util::in_bounds(data.size(), pos, sizeof(T))) {
            ok = false;
            return 0;
        }
        return util::load_le<T>(data.data() + pos);
    }
};

}  // namespace

util::Result<SongPack> parse_song_pack(std::vector<std::uint8_t> bytes) {
    if (bytes.size() < 8) return util::fail("a song pack ends early");
    Reader r{bytes};
    const std::uint8_t instruments = r.at<std::uint8_t>(4);
    const std::uint8_t drums = r.at<std::uint8_t>(5);
    const std::uint16_t sequences = r.at<std::uint16_t>(6);

    SongPack pack;
    std::uint64_t pos = 8;
    for (std::uint32_t i = 0; i < instruments && r.ok; ++i, pos += 12) {
        Instrument ins;
        ins.volume = r.at<std::uint8_t>(pos + 1);
        ins.base_pitch = r.at<std::uint16_t>(pos + 4);
        ins.sample_slot = r.at<std::uint16_t>(pos + 6);
        ins.envelope1 = r.at<std::uint16_t>(pos + 8);
        ins.envelope2 = r.at<std::uint16_t>(pos + 10);
        pack.instruments.push_back(ins);
    }
    for (std::uint32_t i = 0; i < drums && r.ok; ++i, pos += 8) {
        Drum d;
        d.volume = r.at<std::uint8_t>(pos + 1);
        d.pitch = r.at<std::uint16_t>(pos + 2);
        d.sample_slot = r.at<std::uint16_t>(pos + 4);
        pack.drums.push_back(d);
    }
    const std::uint64_t offsets = pos;
    const std::uint64_t first = round4(offsets + 2 * std::uint64_t{sequences});
    for (std::uint32_t k = 0; k < sequences && r.ok; ++k) {
        const std::uint64_t start = first + r.at<std::uint16_t>(offsets + 2 * k);
        const std::uint8_t track_count = r.at<std::uint8_t>(start + 1);
        const std::uint64_t tracks_at = round4(start + 6 + 2 * std::uint64_t{track_count});
        Sequence seq;
        for (std::uint32_t j = 0; j < track_count && r.ok; ++j) {
            const std::uint64_t track = tracks_at + r.at<std::uint16_t>(start + 6 + 2 * j);
            const std::uint8_t flags = r.at<std::uint8_t>(track);
            seq.tracks.push_back(SequenceTrack{static_cast<std::uint32_t>(track + 2), (flags & 1) != 0});
        }
        seq.tempo = r.at<std::uint16_t>(start + 2);
        seq.ticks_per_beat = r.at<std::uint16_t>(start + 4);
        pack.sequences.push_back(std::move(seq));
    }
    if (!r.ok) return util::fail("a song pack ends early");
    pack.bytes = std::move(bytes);
    return pack;
}

}  // namespace loader::howl
