#pragma once
// The opened game disc: its archive BIGFILE.BIG and its file system, for extraction.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "loader/bigfile.hpp"
#include "loader/disc_image.hpp"
#include "loader/iso9660.hpp"
#include "util/result.hpp"

namespace loader::disc {

struct Bigfile {
    SectorReader reader;
    std::vector<bigfile::BigfileEntry> entries;
    std::uint32_t start_sector = 0;  // logical sector of the archive's first byte

    // Opens the image, finds BIGFILE.BIG in the root directory and reads its header.
    static util::Result<Bigfile> open(const std::filesystem::path& path);
};

struct Disc {
    Bigfile bigfile;
    iso9660::FileSystem fs;
    DiscImage raw;  // whole 2352-byte sectors, for XA audio

    static util::Result<Disc> open(const std::filesystem::path& path);

    // The bytes of archive entry `index`.
    util::Result<std::vector<std::uint8_t>> read_entry(std::uint32_t index);
    // The bytes of a file given by its path from the root ("SOUNDS/KART.HWL").
    util::Result<std::vector<std::uint8_t>> read_file(std::string_view path);
};

// Why a file named as the image is not one at all: it is empty, or it is the cue sheet of a raw
// image, which names the image to use (cue_sheet_text gives kCueSheetText and the path it lists).
inline constexpr std::string_view kEmptyFileText = "the file is empty";
inline constexpr std::string_view kCueSheetText = "a cue sheet, not a disc image: the image it lists is ";
std::string cue_sheet_text(const std::filesystem::path& listed);

// What an image that let a reader down is, so that the player is told which one to mend: one that
// cannot be read as a disc image (missing, unreadable, cut, no ISO 9660 file system), one that
// reads but holds other files than the game's, or one whose game files are where they belong.
enum class ImageKind { unreadable, other_files, game_files };
struct ImageCheck {
    ImageKind kind = ImageKind::unreadable;
    std::string why;  // empty for game_files
};
// Looks for the archive with a header that parses, XA/ENG.XNF and SOUNDS/KART.HWL.
ImageCheck check_image(const std::filesystem::path& path);

}  // namespace loader::disc
