#pragma once
// The synthetic test disc: an ISO 9660 tree made by genisoimage, wrapped into raw 2352-byte
// sectors, with XA audio sectors written over the extents of the XA files, and CHD copies made by
// chdman. It holds no game content: every file is made up here. To add content, extend
// default_content() (or build a Content of your own).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/bigfile_builder.hpp"
#include "support/xa_builder.hpp"

namespace test_disc {

struct Content {
    support::BigfileBuilder bigfile;                               // written as BIGFILE.BIG in the root
    std::map<std::string, std::vector<std::uint8_t>> files;        // path from the root -> bytes
    std::map<std::string, std::vector<support::XaSector>> xa_files;  // path -> its raw XA sectors
    bool write_bigfile = true;
    std::string genisoimage_options;  // extra options, e.g. "-N" (identifiers without ";1")
    // The data bytes (at most 2324) of sector `index` of the XA file at `path`, for the sectors
    // that carry neither data nor a fill of their own; large discs make them as they are written.
    std::function<std::vector<std::uint8_t>(const std::string& path, std::size_t index)> xa_data;
};

// BIGFILE.BIG with every entry the prepared files take, SOUNDS/KART.HWL, XA/ENG.XNF and the XA
// files it indexes (channels interleaved, with sectors that extraction must skip).
Content default_content();

struct Made {
    std::filesystem::path iso;  // the 2048-byte block image genisoimage wrote
    std::filesystem::path bin;  // the raw image
    std::filesystem::path cue;  // "TRACK 01 MODE2/2352" over the raw image
};

// Writes `name`.iso, `name`.bin and `name`.cue into `dir`. Throws std::runtime_error on failure.
Made make(const Content& content, const std::filesystem::path& dir, const std::string& name = "disc");

// default_content() made once per process into a temporary folder that is removed at exit.
const Made& shared_default();

// chdman createcd of `cue` with one codec list ("cdzl", "cdlz,cdzl,cdfl", "none"...) and hunk size.
std::filesystem::path make_chd(const std::filesystem::path& cue, const std::filesystem::path& chd,
                               const std::string& codecs, std::uint32_t hunk_bytes);

// chdman extractcd of `chd` into `bin` (with its cue next to it).
void extract_chd(const std::filesystem::path& chd, const std::filesystem::path& bin);

// Runs a shell command line; throws with its text when it fails.
void run(const std::string& command);

// Single-quotes a path for the shell.
std::string quote(const std::filesystem::path& path);

}  // namespace test_disc
