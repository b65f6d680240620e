#pragma once
// Corrections to the bot paths of levels, by track: where a level puts a bot-path frame badly for
// our karts, the table says where (or with which flag word) to put it instead. Each amendment also
// names the value the level gives, so a level that differs from the one the amendment was made on
// is left alone and reported rather than bent out of shape.
//
// The table is stored as text in a bracketed notation of records, lists and maps; one copy is built
// into the program, and the amendment editor rewrites the file in the source tree.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "loader/level.hpp"
#include "util/result.hpp"

namespace loader::nav_amend {

using level::NavPaths;
using level::SVec3;

// The track key is the TrackId read as u32: 0 to 17 the game's tracks, 2^31 and up custom ones.
struct PositionAmendment {
    std::uint64_t path = 0;
    std::uint64_t frame = 0;
    std::uint32_t track = 0;
    SVec3 was;
    SVec3 to;
    bool operator==(const PositionAmendment&) const = default;
};

struct FlagAmendment {
    std::uint64_t path = 0;
    std::uint64_t frame = 0;
    std::uint32_t track = 0;
    std::uint16_t was = 0;
    std::uint16_t to = 0;
    bool operator==(const FlagAmendment&) const = default;
};

// Both tables stay sorted by (track, path, frame), hold each such triple at most once and never
// hold a record whose `to` equals its `was`.
struct NavAmendments {
    std::vector<PositionAmendment> positions;
    std::vector<FlagAmendment> flags;

    // Insert, replace or (when `to` equals `was`) remove the record of that frame.
    void set_position(const PositionAmendment& record);
    void set_flags(const FlagAmendment& record);

    bool operator==(const NavAmendments&) const = default;
};

// Limits of the reader: the text is untrusted (the editor's file may have been edited by hand).
inline constexpr std::size_t MAX_TEXT_BYTES = std::size_t{16} << 20;
inline constexpr std::uint32_t MAX_DEPTH = 128;

// Reads a whole amendments text. Errors are "line:column: description" (or a stretch
// "line:column-line:column: description"), lines and columns from 1, columns in characters.
util::Result<NavAmendments> parse(std::string_view text);
// The text of a table, in the one layout the editor writes; `parse` gives the table back.
std::string write(const NavAmendments& table);

// The table built into the program, parsed once on first use (from any thread) and never changed.
const NavAmendments& builtin();
// The built-in text itself, and the file in the source tree it was built from (where the editor
// saves).
std::string_view builtin_text();
std::filesystem::path source_path();

// Applies the amendments of `track` to `paths`: flags first, then positions, path by path. The
// values the level derived from a moved frame (distances to the next frame, heading and pitch) are
// shifted by the change the move makes. Returns one text per amendment left out, in order.
std::vector<std::string> apply(const NavAmendments& table, std::uint32_t track, NavPaths& paths);

}  // namespace loader::nav_amend
