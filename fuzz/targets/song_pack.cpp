// Song packs, which map files carry from player to player and patches bring in.
#include <vector>

#include "fuzz.hpp"
#include "loader/howl/song_pack.hpp"
#include "map/audio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto pack = loader::howl::parse_song_pack(std::vector<std::uint8_t>(data, data + size));
    if (!pack) return 0;
    // The comparison an import makes decodes every track's events from wherever the pack says.
    const std::optional<loader::howl::SongPack> one(*pack);
    if (!map::audio::same_song_pack(one, one)) fuzz::fault("a song pack differs from itself");
    for (const auto& seq : pack->sequences)
        for (const auto& track : seq.tracks)
            if (map::audio::decode_events(pack->bytes, track.events).size() > map::audio::MAX_COMPARED_EVENTS)
                fuzz::fault("more events than the cap");
    (void)map::audio::song_pack_slots(*pack);
    return 0;
}
