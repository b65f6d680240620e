// A custom track added by dropping a patch of the synthetic disc on the program's window: the map
// file lands in the custom-tracks folder, and the next start knows the track.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/e2e.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

#ifdef BRUMAK_EXE

namespace {

namespace fs = std::filesystem;

support::e2e::Options options(const fs::path& data_home, const fs::path& disc, const support::e2e::Display& display) {
    auto o = support::e2e::program_options(BRUMAK_EXE, data_home, disc, &display);
    o.env["BRUMAK_LOG"] = "info";
    o.env["SDL_AUDIODRIVER"] = "dummy";
    return o;
}

std::vector<fs::path> map_files(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".zkrmap") out.push_back(e.path());
    return out;
}

TEST(CustomTrack, ADroppedPatchBecomesATrackThatTheNextStartKnows) {
    support::TempDir tmp;
    // The patch: track 3's level and pictures replaced by track 2's.
    test_disc::Content plain = test_disc::default_content();
    const auto base = test_disc::make(plain, tmp.path(), "base");
    test_disc::Content changed = plain;
    changed.bigfile.set(8 * 3 + 1, changed.bigfile.entries[8 * 2 + 1]);
    changed.bigfile.set(8 * 3, changed.bigfile.entries[8 * 2]);
    const auto made = test_disc::make(changed, tmp.path(), "changed");
    const fs::path patch = tmp.path() / "Dropped Track.xdelta";
    test_disc::run("xdelta3 -e -S none -f -s " + test_disc::quote(base.bin) + " " + test_disc::quote(made.bin) + " " +
                   test_disc::quote(patch));
    const fs::path data = tmp.path() / "data";
    const fs::path custom = data / "brumak" / ".cache" / "custom-tracks";

    support::e2e::Display display;
    for (const char* added : {"added", "already there"}) {
        auto o = options(data, base.bin, display);
        o.close_after = std::chrono::seconds(10);
        o.timeout = std::chrono::seconds(240);
        support::e2e::Result result;
        std::thread program([&] { result = support::e2e::run(o); });
        const bool dropped = support::e2e::drop_file(display, "brumak", patch, std::chrono::seconds(180));
        program.join();
        EXPECT_TRUE(dropped) << added;
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // finish_imports' log line; its toast says the same on screen.
        EXPECT_NE(result.err.find(std::string("custom track Dropped Track (")), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(std::string("): ") + added), std::string::npos) << result.err;
        ASSERT_EQ(map_files(custom).size(), 1u) << added;
    }
}

}  // namespace

#endif
