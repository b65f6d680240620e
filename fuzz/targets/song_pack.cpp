// Song packs, which map files carry from player to player and patches bring in. A pack that the
// check lets through is played: a few ticks of each of its first sequences, at both tempos.
#include <vector>

#include "fuzz.hpp"
#include "howl/engine.hpp"
#include "howl/music.hpp"
#include "loader/howl/song_pack.hpp"
#include "map/audio.hpp"

namespace {

// The check promises that no track carries out more events in a tick than the sequencer's fence
// lets through: after a tick each track waits for its next event, or sits for good at an opcode
// above 10 or at the end of the bytes.
void play(const loader::howl::SongPack& pack) {
    howl::Engine e({}, {}, {pack}, {});
    e.set_track(0, std::nullopt, std::nullopt, {});
    const auto& bytes = e.songs[0].bytes;
    // Each tick renders a short stretch: the voices its events key on are mixed, and the rest of a
    // tick's frames would only repeat that mixing (through the reverb) for most of the run.
    std::vector<howl::Frame> frames(8);
    const std::size_t sequences = std::min<std::size_t>(pack.sequences.size(), 4);
    for (std::uint16_t k = 0; k < sequences; ++k) {
        for (const std::int32_t offset : {0, loader::howl::kFinalLapTempo}) {
            howl::music::stop_player(e, 0);
            howl::music::stop_player(e, 1);
            if (!howl::music::start_sequence(e, k, offset)) continue;
            for (int tick = 0; tick < 8; ++tick) {
                e.frames_to_tick = 0;
                e.render(frames);
                for (const std::uint8_t t : e.players[0].tracks) {
                    const howl::SeqTrack& track = e.tracks[t];
                    const bool sits = track.position >= bytes.size() || bytes[track.position] > 10;
                    if ((track.flags & 1) && track.accumulator >= track.wait && !sits)
                        fuzz::fault("a checked song pack met the sequencer's fence");
                }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto pack = loader::howl::parse_song_pack(std::vector<std::uint8_t>(data, data + size));
    if (!pack) return 0;
    // The comparison an import makes decodes every track's events from wherever the pack says, each
    // up to its cap: decoded here once a track. Comparing the pack with itself would decode each
    // twice more and reach no other code that reads the pack's bytes.
    for (const auto& seq : pack->sequences)
        for (const auto& track : seq.tracks)
            if (map::audio::decode_events(pack->bytes, track.events).size() > map::audio::MAX_COMPARED_EVENTS)
                fuzz::fault("more events than the cap");
    (void)map::audio::song_pack_slots(*pack);
    if (loader::howl::check_song_pack(*pack)) play(*pack);
    return 0;
}
