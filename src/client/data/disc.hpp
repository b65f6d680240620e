#pragma once
// Start-up's location of the disc image and one-time preparation of the game files from it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "client/data/config.hpp"
#include "engine/dialog/file_dialog.hpp"
#include "loader/prepared.hpp"
#include "util/result.hpp"

namespace client::disc {

using loader::prepared::DiscFiles;

// Brings the prepared-files folder to a complete state with a current MANIFEST, making what is
// missing from the image. Reports progress and failures on `err` and never fails itself:
// start-up goes on with whatever exists.
void prepare(const DiscFiles& files, std::ostream& err);
void prepare(const DiscFiles& files);  // reports on standard error

// ---- Locating the disc image ----

// What the location asks of the world; tests replace every member.
struct LocateSeams {
    // The value of an environment variable, when it is set (even to nothing).
    std::function<std::optional<std::string>(const char* name)> env;
    std::function<engine::platform::DialogAnswer(std::string_view title,
                                                 const std::vector<engine::platform::FileFilter>& filters)>
        dialog;
    std::function<void(std::string_view title, std::string_view text)> message_box;
    // Whether a path is an image of the game's disc; the error says why not.
    std::function<util::Result<void>(const std::filesystem::path&)> test_image;

    // The process's environment, the platform's dialog and box, and BIGFILE.BIG's header test.
    static LocateSeams platform();
};

inline constexpr std::string_view kDialogTitle = "Select your Zumbrel (USA) disc image";

struct Found {
    std::optional<std::filesystem::path> image;
    bool operator==(const Found&) const = default;
};

// Decides which image start-up uses, or that none is needed: ZKR_BIN untested, else "iso" when its
// image opens, else nothing when the prepared files and every built-in map are complete, else the
// file dialog until a valid image is chosen (and saved as "iso"). Nothing when the dialog was
// cancelled; the text saying how to set the image has then been written to `err`.
std::optional<Found> find_image(config::Config& config, const LocateSeams& seams, std::ostream& err);

// Start-up step 3 with the platform's seams: finds the image and stores it for the process; a
// cancelled dialog ends the process with exit code 1.
void locate(config::Config& config);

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
