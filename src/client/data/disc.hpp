#pragma once
// The located disc image (start-up sets it once) and one-time preparation of the game files from it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "loader/prepared.hpp"

namespace client::disc {

using loader::prepared::DiscFiles;

// The disc image let a step down while it had files to make from it: it could not be opened or
// read, or it reads but holds other files than the game's, or files that do not parse, or one of
// its sectors is damaged.
struct ImageFault {
    std::filesystem::path image;
    std::string why;  // the first such error, without the image's path
    bool other_files = false;
    std::optional<std::uint64_t> damaged_sector;
    bool operator==(const ImageFault&) const = default;
};
// A folder that the files go into could not be written (a file in its place, no permission, a
// full disk).
struct FolderFault {
    std::filesystem::path folder;
    std::string why;  // the system's error
    bool operator==(const FolderFault&) const = default;
};
// Files to make (missing, or damaged since they were made), and no image to make them from.
struct NoImageFault {
    std::string why;  // names the file and why it is needed
    bool operator==(const NoImageFault&) const = default;
};
// Why a step could not make the files, when the player can mend it; none of them is a fault of
// this program.
using MakeFault = std::variant<ImageFault, FolderFault, NoImageFault>;

// Start-up's step 4 as the prepared-files module does it (loader::prepared::prepare): progress on
// `err`, and a failure either told there ("Could not make the files of the disc: {}", start-up
// goes on with whatever exists) or, when the player can mend it, handed back untold for start-up
// to end with, once. `made` gets what the run wrote, for a later step that finds the image damaged.
std::optional<MakeFault> prepare(const DiscFiles& files, std::ostream& err, loader::prepared::Made* made = nullptr);
std::optional<MakeFault> prepare(const DiscFiles& files);  // reports on standard error
// The fault of an error that came from the image: one of an image that reads, but not as the
// game's disc, says so, and one that names a damaged sector tells it.
ImageFault image_fault(const std::filesystem::path& image, std::string why);
// Test seam: while set, runs on the thread that is to make a group of files, before it makes it.
// Set it only while no preparation runs.
void set_group_hook(std::function<void()> hook);

// ---- The located disc ----

// A once-only cell for the located image path.
class LocatedCell {
public:
    // Panics "the disc is located once" on a second call.
    void set(std::optional<std::filesystem::path> image);
    // Panics "the disc is located first" while unset. The folder is computed afresh each time.
    DiscFiles get() const;

private:
    mutable std::mutex mutex_;
    bool set_ = false;
    std::optional<std::filesystem::path> image_;
};

// The process's located disc.
void set_located(std::optional<std::filesystem::path> image);
DiscFiles located();

// ---- Leftovers of interrupted writers ----

// How old our temporary files must be before a start removes them: any live writer, even another
// running brumak, is done with its file long before.
inline constexpr std::chrono::minutes kLeftoverAge{10};

// Whether a file name is one of our temporaries: "NAME.part-<16 hex digits>-<n>" (prepared files,
// MANIFEST) or "NAME.zkrmap.part" (map files).
bool is_leftover_name(std::string_view name);

// Silently removes our temporaries in `dir` and below that were last written before
// `now` - kLeftoverAge; returns how many went.
std::size_t sweep_leftovers(const std::filesystem::path& dir, std::filesystem::file_time_type now);
std::size_t sweep_leftovers(const std::filesystem::path& dir);

}  // namespace client::disc
