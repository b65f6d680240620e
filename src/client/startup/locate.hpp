#pragma once
// Start-up's location of the disc image: the environment, the setting, the prepared files and the
// file dialog, behind seams that tests replace.
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/data/config.hpp"
#include "client/data/disc.hpp"
#include "engine/dialog/file_dialog.hpp"
#include "util/result.hpp"

namespace client::disc {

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

// Decides which image start-up uses, or that none is needed: ZKR_BIN untested (an empty one counts
// as unset, as a player who cleared it means), else "iso" when its image opens, else nothing when
// the prepared files and every built-in map are complete, else the file dialog until a valid image
// is chosen (and saved as "iso"). Before the dialog, what the image is needed for (a file or map
// missing or damaged, unless nothing was made yet) and why "iso" cannot be used are told on `err`
// and in a box. Nothing when the dialog was cancelled; the text saying how to set the image has
// then been written to `err`.
std::optional<Found> find_image(config::Config& config, const LocateSeams& seams, std::ostream& err);

// What start-up says when the files it needs could not be made for a reason the player can mend:
// which image, why, and how to name another; or which folder, and the system's error.
std::string fault_text(const MakeFault& fault);
// Start-up's end when the files it needs could not be made because of the image or the folder:
// the text above on standard error, and exit code 1, as for a cancelled dialog. A missing file
// would only fail later, in a crash whose advice does not fit.
[[noreturn]] void end_for_fault(const MakeFault& fault);

// Start-up step 3 with the platform's seams: finds the image and stores it for the process; a
// cancelled dialog ends the process with exit code 1.
void locate(config::Config& config);

}  // namespace client::disc
