#pragma once
// The prepared files: the game files copied once out of the disc image into the prepared-files
// folder (XA audio cut down to one channel on the way), and the MANIFEST that records them.
#include <array>
#include <cstdint>
#include <span>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "loader/disc.hpp"
#include "loader/xa.hpp"
#include "util/result.hpp"

namespace loader::prepared {

enum class XaBank : std::uint8_t { Music = 0, Extra = 1, Game = 2 };

// "Music", "Extra", "Game"
const char* shown_as(XaBank bank);
// "music", "extra", "game"
const char* folder_name(XaBank bank);
// "XA/MUSIC", "XA/ENG/EXTRA", "XA/ENG/GAME"
const char* disc_folder(XaBank bank);

struct PreparedFile {
    enum class Kind : std::uint8_t { Racer, Pack, SharedVrm, MenuLev, MenuVrm, KartHwl, EngXnf, Xa };
    Kind kind = Kind::EngXnf;
    std::uint32_t index = 0;      // Racer, Pack: 0 to 15; Xa: the track index
    XaBank bank = XaBank::Music;  // Xa only

    static PreparedFile racer(std::uint32_t i) { return {Kind::Racer, i, XaBank::Music}; }
    static PreparedFile pack(std::uint32_t i) { return {Kind::Pack, i, XaBank::Music}; }
    static PreparedFile shared_vrm() { return {Kind::SharedVrm, 0, XaBank::Music}; }
    static PreparedFile menu_lev() { return {Kind::MenuLev, 0, XaBank::Music}; }
    static PreparedFile menu_vrm() { return {Kind::MenuVrm, 0, XaBank::Music}; }
    static PreparedFile kart_hwl() { return {Kind::KartHwl, 0, XaBank::Music}; }
    static PreparedFile eng_xnf() { return {Kind::EngXnf, 0, XaBank::Music}; }
    static PreparedFile xa(XaBank bank, std::uint16_t i) { return {Kind::Xa, i, bank}; }

    // The path below the prepared-files folder: "racer/03", "shared.vrm", "xa/music/007".
    std::string name() const;
    bool operator==(const PreparedFile&) const = default;
};

// The located disc: the prepared-files folder and, when one is known, the disc image.
struct DiscFiles {
    std::filesystem::path dir;
    std::optional<std::filesystem::path> image;
};

using Tracks = std::array<std::vector<xa::Track>, xa::kCategories>;

// Every file to make, in MANIFEST order.
std::vector<PreparedFile> all_files(const Tracks& tracks);
std::filesystem::path path(const std::filesystem::path& folder, const PreparedFile& file);

// The file's bytes out of the opened disc.
util::Result<std::vector<std::uint8_t>> extract(disc::Disc& disc, const PreparedFile& file, const Tracks& tracks);
// The XA tracks `files` (of one bank, all in the same XA file of the disc) out of one read of that
// file's sectors, in the order given: the channels of a file are interleaved over the same
// sectors, so reading it once for each of them would read it as many times over. Each is what
// extract() gives for it.
util::Result<std::vector<std::vector<std::uint8_t>>> extract_xa(disc::Disc& disc, std::span<const PreparedFile> files,
                                                                const Tracks& tracks);
// The file's bytes, made from the image when the folder lacks it. Every error names the file it
// comes from: the prepared file, or the image. `from_image`, when given, tells whether the image
// could not be opened or read.
util::Result<std::vector<std::uint8_t>> read(const DiscFiles& files, const PreparedFile& file, bool* from_image = nullptr);
util::Result<xa::Xnf> read_xnf(const DiscFiles& files, bool* from_image = nullptr);
// An error of opening the image or of reading `file` out of it, as the player reads it: the image's
// path first and, when the image ends too soon (a cut copy), the file that it lost.
std::string image_error(const std::filesystem::path& image, std::string_view error);
std::string image_error(const std::filesystem::path& image, const PreparedFile& file, std::string_view error);
util::Result<std::filesystem::path> image_for(const DiscFiles& files, const PreparedFile& file);
// Stores a file through a temporary file of its own, then renames it into place.
util::Result<void> write(const std::filesystem::path& folder, const PreparedFile& file, std::span<const std::uint8_t> bytes);
bool is_present(const std::filesystem::path& folder, const PreparedFile& file);

struct Complete {};
struct Absent {};
struct Stale {
    std::string reason;
};
struct Missing {
    std::vector<PreparedFile> files;
};
using ManifestState = std::variant<Complete, Absent, Stale, Missing>;

ManifestState check_manifest(const DiscFiles& files);

// Writes `bytes` to `target` through a temporary file in the same folder (unique to this writer,
// so two threads making the same file never share one), then renames it into place.
util::Result<void> write_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// The MANIFEST text: layout line, image size, BIGFILE hash, then one line per file.
struct ManifestLine {
    std::string name;
    std::uint64_t size = 0;
};
std::string manifest_text(std::uint64_t image_size, std::uint64_t bigfile_hash, const std::vector<ManifestLine>& lines);

// Reads the whole file; the error is the operating system's text. `not_found` is set when the
// file does not exist (the one failure that `read` repairs).
util::Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path, bool* not_found = nullptr);

}  // namespace loader::prepared
