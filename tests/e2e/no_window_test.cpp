// A machine that cannot show the window (no display, no Vulkan driver) gets a line that says why
// and what to do, and exit code 1: no crash box, no crash.log.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/e2e.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

#ifdef BRUMAK_EXE

namespace {

namespace fs = std::filesystem;

TEST(NoWindow, NoDisplayOrNoVulkanDriverEndsWithCode1AndWhatToDo) {
    support::e2e::Display display;
    const std::string no_display = "No display to open the window on: ";
    const std::string desktop = ". Start brumak from a desktop session\n";
    const std::string no_vulkan = "No Vulkan driver that can draw in a window: ";
    const std::string driver = ". Install a Vulkan driver with window support";
    struct Case {
        const char* name;
        const support::e2e::Display* display;
        std::optional<std::string> video_driver;  // SDL_VIDEODRIVER; nothing: SDL picks
        std::optional<std::string> icd;           // VK_ICD_FILENAMES; nothing: the software driver
        std::string line, advice;
    };
    const Case cases[] = {
        // SDL's X11 driver asked for by name, and DISPLAY unset.
        {"x11 without DISPLAY", nullptr, "x11", std::nullopt, no_display, desktop},
        // Left to itself SDL falls back on a driver that shows nothing.
        {"no DISPLAY", nullptr, std::nullopt, std::nullopt, no_display, desktop},
        {"no Vulkan driver", &display, std::nullopt, "", no_vulkan, driver},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir home;
        auto o = support::e2e::program_options(BRUMAK_EXE, home.path(), test_disc::shared_default().bin, c.display);
        o.env["BRUMAK_LOG"] = "warn";
        o.env["SDL_AUDIODRIVER"] = "dummy";
        o.env["SDL_VIDEODRIVER"] = c.video_driver;
        if (c.icd) o.env["VK_ICD_FILENAMES"] = *c.icd;
        const auto r = support::e2e::run(o);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_FALSE(r.title);
        // The files were made before the window was asked for; the line comes last, once.
        EXPECT_NE(r.err.find("Made 18 tracks in "), std::string::npos) << r.err;
        const auto at = r.err.rfind(c.line);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.line), at) << r.err;
        const std::string last = r.err.substr(at);
        EXPECT_NE(last.find(c.advice), std::string::npos) << last;
        EXPECT_TRUE(last.ends_with("\n")) << last;
        EXPECT_EQ(last.find('\n'), last.size() - 1) << "one line:\n" << last;
        EXPECT_EQ(r.err.find("panicked"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("crashed"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(home / "brumak" / "crash.log"));
    }
}

}  // namespace

#endif
