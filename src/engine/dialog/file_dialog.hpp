#pragma once
// The native file-open dialog, shown without an owner window. On Linux it is zenity, run as a
// child process without a shell; tests replace the whole dialog through `set_file_dialog` or point
// the runner at a stand-in program.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::platform {

struct FileFilter {
    std::string name;                     // "Disc image"
    std::vector<std::string> extensions;  // without the dot: "bin", "iso", "chd"
};

struct DialogAnswer {
    enum class End : std::uint8_t {
        Chosen,     // `path` holds the file
        Cancelled,  // the user closed the dialog
        Failed,     // it could not be shown (no program, no display, killed...)
    };
    End end = End::Failed;
    std::filesystem::path path;
};

// Shows the dialog and waits for the user's answer.
DialogAnswer open_file_dialog(std::string_view title, const std::vector<FileFilter>& filters);

using FileDialogFn = std::function<DialogAnswer(std::string_view title, const std::vector<FileFilter>& filters)>;
// Replaces the dialog; an empty function restores the platform's own.
void set_file_dialog(FileDialogFn fn);

// zenity's arguments: --file-selection, --title=TITLE, one --file-filter=NAME | *.ext *.ext per filter.
std::vector<std::string> zenity_arguments(std::string_view title, const std::vector<FileFilter>& filters);

// The most a dialog program may print: a path, whatever the platform allows, stays far below.
inline constexpr std::size_t kDialogOutputCap = 64 * 1024;

// Runs `program` (looked up in PATH when it has no slash) with `arguments`, its standard input
// reading nothing and its standard error dropped, and reads its standard output up to
// kDialogOutputCap. Exit 0 with a non-empty output is a choice (one final line feed cut off);
// exit 1 is a cancel; anything else, including more output than the cap, is a failure.
DialogAnswer run_dialog_program(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace engine::platform
