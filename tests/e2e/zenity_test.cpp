// The real file dialog (zenity) on a virtual display, with the program's own title and filters,
// dismissed by Escape as a user would: the answer is a cancel, not a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "client/startup/locate.hpp"
#include "engine/dialog/file_dialog.hpp"
#include "support/e2e.hpp"

namespace {

TEST(RealZenity, EscapeCancelsTheDialog) {
    support::e2e::Display display;
    const char* old_display = std::getenv("DISPLAY");
    const std::string kept = old_display != nullptr ? old_display : "";
    ::setenv("DISPLAY", display.name().c_str(), 1);
    const std::vector<engine::platform::FileFilter> filters = {{"Disc image", {"bin", "iso", "chd"}}};
    auto answer = std::async(std::launch::async, [&] {
        return engine::platform::open_file_dialog(client::disc::kDialogTitle, filters);
    });
    const bool shown = support::e2e::press_escape_until(
        display, std::string(client::disc::kDialogTitle),
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(60));
    const engine::platform::DialogAnswer a = answer.get();
    if (old_display != nullptr) ::setenv("DISPLAY", kept.c_str(), 1);
    else ::unsetenv("DISPLAY");
    EXPECT_TRUE(shown);
    EXPECT_EQ(a.end, engine::platform::DialogAnswer::End::Cancelled);
}

}  // namespace
