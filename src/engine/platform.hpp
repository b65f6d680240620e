#pragma once
// Seams to the operating system that tests replace.
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace engine::platform {

// Shows a modal error message box with one OK button and no owner window, and waits until the user
// closes it. Until a window layer installs the real one (or a test installs its own), the text goes
// to standard error as "{title}: {text}".
void message_box(std::string_view title, std::string_view text);

using MessageBoxFn = std::function<void(std::string_view title, std::string_view text)>;
// Replaces the message box; an empty function restores the default.
void set_message_box(MessageBoxFn fn);

// The operating system's clipboard as text (UTF-8). Until the window layer installs the platform's
// (or a test its own), a clipboard inside the program serves. Setting it fails with the platform's
// own words.
std::string clipboard_text();
util::Result<void> set_clipboard_text(std::string_view text);

struct Clipboard {
    std::function<std::string()> get;
    std::function<util::Result<void>(std::string_view)> set;
};
// Replaces the clipboard; an empty one restores the program's own.
void set_clipboard(Clipboard clipboard);

}  // namespace engine::platform
