#pragma once
// The prepared files: the game files copied once out of the disc image into the prepared-files
// folder (XA audio cut down to one channel on the way), the MANIFEST that records them, and the
// preparation that checks them, makes what is missing and makes again what is damaged.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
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
// Whether `bytes` can be `file` for the program's loaders: the XA index, the VRAM files and the
// menu's DRAM file parse, a racer file holds a body model at its start, a racer pack its icon
// tables and model list. KART.HWL and the XA files are taken as they are.
util::Result<void> verify(const PreparedFile& file, std::span<const std::uint8_t> bytes);
// Why a file whose bytes are not those the MANIFEST recorded is not taken.
inline constexpr std::string_view kChangedText = "its content is not what was made from the disc image";
// What the MANIFEST records of a file's content: 64-bit FNV-1a of its bytes.
std::uint64_t content_hash(std::span<const std::uint8_t> bytes);

// The file's bytes. A file the folder lacks is made from the image; one that is not what the
// MANIFEST recorded of it (changed since it was made) is set aside under its name with ".broken"
// added and made again from the image. Without an image either is an error that names the file
// and why. Every error names the file it comes from: the prepared file, or the image.
// `from_image`, when given, tells whether the image could not be opened or read.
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
// Where a file found changed is set aside: its path with ".broken" added.
std::filesystem::path set_aside_path(const std::filesystem::path& folder, const PreparedFile& file);

// Writes `bytes` to `target` through a temporary file in the same folder (unique to this writer,
// so two threads making the same file never share one), then renames it into place.
util::Result<void> write_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Reads the whole file; the error is the operating system's text. `not_found` is set when the
// file does not exist (the one failure that `read` repairs).
util::Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path, bool* not_found = nullptr);

// ---- MANIFEST ----

// The layout this program writes. Layout 1, which an earlier version wrote, has no hashes; it is
// still read, its files checked by what they hold, and written again as layout 2 by the next
// preparation.
inline constexpr std::uint32_t kManifestLayout = 2;
// A MANIFEST lists a few hundred files; a larger file is not read.
inline constexpr std::uint64_t kMaxManifestBytes = 4 << 20;
// At most this many files a MANIFEST lists.
inline constexpr std::size_t kMaxManifestEntries = 4096;

// "brumak prepared {layout}", "image-size {bytes}", "bigfile {16 hex digits}", then one line per
// file: "{name} {size}" and, from layout 2 on, " {16 hex digits}" of its content.
struct ManifestLine {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> hash;  // none in layout 1
};
struct Manifest {
    std::uint32_t layout = kManifestLayout;
    std::uint64_t image_size = 0;  // 0: made without an image
    // FNV-1a of the first 16,384 bytes of the image's BIGFILE.BIG (its table of the game's data);
    // 0 when not known.
    std::uint64_t bigfile = 0;
    std::vector<ManifestLine> lines;
    // The first line of that name.
    const ManifestLine* find(std::string_view name) const;
};
// None when the text is not a MANIFEST of layout 1 or 2.
std::optional<Manifest> parse_manifest(std::string_view text);
std::string manifest_text(const Manifest& manifest);
// The folder's MANIFEST; none when it is absent, larger than any, not text or not one.
std::optional<Manifest> read_manifest(const std::filesystem::path& folder);

// The hash of the file at `path` as content_hash() gives it, kept for the life of the process with
// the file's identity (inode, size, modification time): a start checks the same files more than
// once. None when it cannot be read.
std::optional<std::uint64_t> file_hash(const std::filesystem::path& path);

// `unhashed`: the MANIFEST is an earlier version's, without hashes; the files it lists were found
// whole by what they hold, and the next preparation records their hashes.
struct Complete {
    bool unhashed = false;
};
struct Absent {};
struct Stale {
    std::string reason;
};
// A file that is there but not what was made: changed since (`why` says how), or, under a MANIFEST
// without hashes, not what its loaders take.
struct Damage {
    PreparedFile file;
    std::string why;
};
struct Missing {
    std::vector<PreparedFile> files;  // to make again, in list order: absent, unlisted, resized, damaged
    std::vector<Damage> damaged;      // those of `files` that are there but damaged
};
using ManifestState = std::variant<Complete, Absent, Stale, Missing>;

// What a start finds, comparing what it cheaply can: the layout; with an image, its size and the
// fingerprint of its BIGFILE.BIG header against those recorded; every listed file's size; and the
// content of every file but the XA audio (the files a race cannot start without, a few megabytes)
// against its recorded hash. The XA files, the bulk of the folder, are compared when they are read.
ManifestState check_manifest(const DiscFiles& files);

// ---- Making the files ----

// Why the files could not be made.
struct Fault {
    enum class Kind : std::uint8_t {
        image,       // the image cannot be opened or read: missing, unreadable, cut, not a disc image
        damaged,     // a sector of the image is not what its error check says
        other_disc,  // the image reads, but holds other files than the game's, or ones that do not parse
        folder,      // the prepared folder (or a file in it) cannot be written
        no_image,    // files to make, and no image to make them from
        other,
    };
    Kind kind = Kind::other;
    std::filesystem::path path;  // the image; the folder; nothing for the others
    std::string why;             // the first error, without the path it names
    std::uint64_t sector = 0;    // damaged: the raw sector
    std::string text;            // the whole error, as "Could not make the files of the disc: {}" tells it
};
struct Made {
    std::size_t count = 0;                     // files made ("Made {} files in {}")
    std::vector<std::filesystem::path> written;  // what this run wrote, MANIFEST last
    bool checked = false;                      // false: the check was complete and nothing was done
};

// Brings the folder to a complete state with a current MANIFEST: the check, then what it found
// removed (a stale folder's files, the files to make again, damaged ones set aside; without a
// MANIFEST, any there that does not parse is set aside too), the files that are missing extracted
// from the image (several workers, each with its own view of it), verified and written, and
// MANIFEST written last. Prints the reason, the damaged files and the progress on `err` as it
// goes, and "Made {} files in {}" at the end; a fault is left to the caller. After a damaged
// sector nothing this run wrote is kept.
std::expected<Made, Fault> prepare(const DiscFiles& files, std::ostream& err);
// Removes the files a run wrote (a later step found the image damaged).
void remove_written(const Made& made);
// Test seam: while set, runs on the thread that is to make a group of files, before it makes it.
// Set it only while no preparation runs.
void set_group_hook(std::function<void()> hook);

}  // namespace loader::prepared
