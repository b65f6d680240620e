#include "loader/howl/song_pack.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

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
    // Sequences may share a header, so the pack's size alone does not bound the tracks it lists:
    // thousands of sequences on one header of 255 tracks would take tens of megabytes here, and
    // as long to free under the engine lock. Every track kept is allowed one byte of the pack.
    std::uint64_t listed = 0;
    for (std::uint32_t k = 0; k < sequences && r.ok; ++k) {
        const std::uint64_t start = first + r.at<std::uint16_t>(offsets + 2 * k);
        const std::uint8_t track_count = r.at<std::uint8_t>(start + 1);
        listed += track_count;
        if (listed > bytes.size())
            return util::fail("a song pack lists more tracks than its {} bytes can hold", bytes.size());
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

std::uint32_t event_size(std::uint8_t opcode) { return (opcode == 0 || opcode == 3) ? 1 : (opcode == 5 ? 3 : 2); }

std::uint32_t read_wait(std::span<const std::uint8_t> bytes, std::uint32_t& pos) {
    std::uint32_t v = 0;
    for (std::uint32_t n = 0; n < kMaxWaitBytes && pos < bytes.size(); ++n) {
        const std::uint8_t b = bytes[pos++];
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    return v;
}

std::uint16_t tempo_with(std::uint16_t tempo, std::int32_t offset) {
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(tempo + offset));
}

std::uint32_t tempo_step(std::uint16_t tempo, std::uint16_t ticks_per_beat) {
    const std::uint32_t product = static_cast<std::uint32_t>(std::uint64_t{tempo} * ticks_per_beat);
    return static_cast<std::uint32_t>(((std::uint64_t{product / 60}) * 65536) / 60);
}

namespace {

// The sequencer's tracks, which the playing sequences share.
constexpr std::size_t kPlayingTracks = 24;

// The most sequence ticks a player of `seq` moves in one engine tick, at either tempo it plays.
std::uint32_t ticks_per_engine_tick(const Sequence& seq) {
    std::uint32_t most = 0;
    for (const std::int32_t offset : {0, kFinalLapTempo}) {
        const std::uint64_t step = tempo_step(tempo_with(seq.tempo, offset), seq.ticks_per_beat);
        most = std::max(most, static_cast<std::uint32_t>((step + 0xFFFF) >> 16));
    }
    return most;
}

// The most consecutive waits of `waits` (read round and round when `cyclic`, never more than
// one whole round) whose sum is at most `budget`.
std::uint64_t longest_run(const std::vector<std::uint32_t>& waits, std::uint64_t budget, bool cyclic) {
    const std::size_t n = waits.size();
    const std::size_t span = cyclic ? 2 * n : n;
    std::uint64_t best = 0, sum = 0;
    std::size_t end = 0;
    for (std::size_t begin = 0; begin < n; ++begin) {
        if (end < begin) {
            end = begin;
            sum = 0;
        }
        while (end < span && end - begin < n && sum + waits[end % n] <= budget) sum += waits[end++ % n];
        best = std::max<std::uint64_t>(best, end - begin);
        if (end > begin) sum -= waits[begin];
    }
    return best;
}

}  // namespace

util::Result<void> check_song_pack(const SongPack& pack) {
    const std::span<const std::uint8_t> bytes(pack.bytes);
    // Tracks that start at the same place play the same events: each place is walked once, at the
    // fastest tempo of the tracks that start there. Past the end a track ends at once.
    struct Start {
        std::uint32_t ticks = 0;
        std::uint32_t sequence = 0;
        std::uint32_t track = 0;
        std::uint64_t events = 0;  // the most in one engine tick
        bool used = false;
    };
    std::vector<Start> starts(bytes.size());
    for (std::size_t k = 0; k < pack.sequences.size(); ++k) {
        const Sequence& seq = pack.sequences[k];
        const std::uint32_t ticks = ticks_per_engine_tick(seq);
        for (std::size_t j = 0; j < seq.tracks.size(); ++j) {
            const std::uint32_t at = seq.tracks[j].events;
            if (at >= starts.size()) continue;
            Start& s = starts[at];
            if (!s.used || ticks > s.ticks) s = Start{ticks, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(j), 0, true};
        }
    }
    std::vector<std::uint32_t> waits;
    for (std::uint32_t at = 0; at < starts.size(); ++at) {
        Start& s = starts[at];
        if (!s.used) continue;
        const auto refuse = [&](std::string why) {
            return util::fail("sequence {} track {}: {}", s.sequence, s.track, why);
        };
        // The waits from the track's start to its end: back to the start after an end of track,
        // there for good after an opcode above 10 or the end of the bytes.
        waits.clear();
        bool loops = false;
        std::uint32_t pos = at;
        for (;;) {
            const std::uint32_t wait_at = pos;
            std::uint32_t wait = 0;
            std::uint32_t length = 0;
            bool more = true;
            while (more && pos < bytes.size()) {
                if (length == kMaxWaitBytes) return refuse(fmt::format("a wait number at byte {} is longer than {} bytes", wait_at, kMaxWaitBytes));
                const std::uint8_t b = bytes[pos++];
                wait = (wait << 7) | (b & 0x7F);
                more = (b & 0x80) != 0;
                ++length;
            }
            waits.push_back(wait);
            if (pos >= bytes.size()) break;
            const std::uint8_t op = bytes[pos];
            if (op > 10) break;
            if (op == 3) {
                loops = true;
                break;
            }
            pos += event_size(op);
        }
        // In one engine tick a track carries out the event it waited for, then those whose waits
        // fit in the ticks the player moves.
        std::uint64_t events = 0;
        if (loops) {
            std::uint64_t round = 0;
            for (const std::uint32_t w : waits) round += w;
            if (round == 0) return refuse("its events loop without waiting, so it can never move on");
            const std::uint64_t rounds = s.ticks / round;
            events = 1 + rounds * waits.size() + longest_run(waits, s.ticks - rounds * round, true);
        } else {
            events = 1 + longest_run(waits, s.ticks, false);
        }
        if (events > kMaxEventsPerTick)
            return refuse(fmt::format("it can carry out {} events in one tick, more than the {} allowed", events, kMaxEventsPerTick));
        s.events = events;
    }
    // What a tick costs is the events of all the tracks that play: a sequence plays on at most 24 of
    // them, and two sequences play at once.
    for (std::size_t k = 0; k < pack.sequences.size(); ++k) {
        const auto& tracks = pack.sequences[k].tracks;
        std::uint64_t events = 0;
        for (std::size_t j = 0; j < tracks.size() && j < kPlayingTracks; ++j)
            events += tracks[j].events < starts.size() ? starts[tracks[j].events].events : 1;
        if (events > kMaxEventsPerTick)
            return util::fail("sequence {}: its tracks can carry out {} events in one tick together, more than the {} allowed", k, events,
                              kMaxEventsPerTick);
    }
    return {};
}

}  // namespace loader::howl
