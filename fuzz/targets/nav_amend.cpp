// Bot-path amendments: the text the amendment editor saves, which may have been edited by hand.
// Whatever reads must write out in the editor's layout and read back to the same table, and laying
// it over bot paths (whose frames stand where the table expects, so that the moves run) must keep
// every derived value in range.
#include <algorithm>

#include "fuzz.hpp"
#include "loader/nav_amend.hpp"

namespace na = loader::nav_amend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto table = na::parse(fuzz::as_text(data, size));
    if (!table) return 0;
    const std::string text = na::write(*table);
    const auto again = na::parse(text);
    if (!again) fuzz::fault("a written table does not read back");
    if (!(*again == *table)) fuzz::fault("a written table reads back changed");

    // Paths of a few frames for the first track the table names, with each amended frame standing
    // where the amendment says it was (a frame past the path's end stays left out).
    constexpr std::uint64_t FRAMES = 16;
    std::uint32_t track = 0;
    if (!table->positions.empty()) track = table->positions.front().track;
    else if (!table->flags.empty()) track = table->flags.front().track;
    loader::level::NavPaths paths{};
    for (std::uint64_t p = 0; p < paths.size(); ++p) {
        paths[p].frames.resize(FRAMES);
        for (std::uint64_t f = 0; f < FRAMES; ++f) {
            auto& frame = paths[p].frames[f];
            frame.pos = {static_cast<std::int16_t>(f * 100), 0, static_cast<std::int16_t>(-static_cast<std::int64_t>(f) * 37)};
            frame.dist_to_next_xyz = 100;
            frame.dist_to_next_xz = 100;
        }
    }
    for (const auto& a : table->flags) {
        if (a.track == track && a.path < paths.size() && a.frame < FRAMES) paths[a.path].frames[a.frame].flags = a.was;
    }
    for (const auto& a : table->positions) {
        if (a.track == track && a.path < paths.size() && a.frame < FRAMES) paths[a.path].frames[a.frame].pos = a.was;
    }
    na::apply(*table, track, paths);
    for (const auto& path : paths) {
        for (const auto& f : path.frames) {
            if (f.dist_to_next_xyz < 0 || f.dist_to_next_xz < 0) fuzz::fault("a negative distance to the next frame");
        }
    }
    return 0;
}
