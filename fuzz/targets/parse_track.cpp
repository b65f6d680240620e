// Track references as typed in commands and sent in lobby messages, against a catalogue whose
// custom maps carry names from the input too (a received map's name is a peer's text).
// The input is lines: every line but the last names a custom map, the last is the reference.
#include <memory>
#include <string>
#include <vector>

#include "client/data/maps.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    client::maps::TrackCatalogue cat;
    // Four maps hold names that collide and ids that two entries share; each more costs every run
    // another round of every lookup.
    for (std::uint32_t i = 0; i < 4; ++i) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) break;
        auto map = std::make_shared<map::Map>();
        map->name = std::string(text.substr(0, end));
        // Two entries may share an id, as the same map in both folders does.
        const client::maps::TrackId id = 0x80000000u | (i & 6);
        cat.append({"m.zkrmap", std::move(map), id, id});
        text.remove_prefix(end + 1);
    }
    const auto typed = client::maps::parse_track(text, cat);
    if (typed) (void)client::maps::track_name(*typed, cat);
    // Every custom track's key, the text that names it in commands and messages, names it again.
    // (A built-in track's key is its slug, which matches before any custom name is looked at.)
    for (const auto id : cat.custom_track_ids()) {
        const auto back = client::maps::parse_track(client::maps::track_key(id, cat), cat);
        if (!back || *back != id) fuzz::fault("a track's key does not parse back to it");
    }
    return 0;
}
