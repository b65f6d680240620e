// A whole race in the real program, played as a player plays it: on the synthetic disc, in a window
// on a virtual display, the console is given three retail bots and the autopilot, a lobby is
// hosted alone and a cup of one one-lap race started. Every racer crosses the finish line, the
// window shows the race, the sound device (SDL's disk driver) is handed sound that is not silence,
// and the close request ends the program with 0 and no crash report. BRUMAK_E2E_DUMP=dir keeps the
// picture there as a PPM. The same race under ZKR_EXECUTOR=multi ends as under the default executor:
// every racer at the same place on the same tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/e2e.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

#ifdef BRUMAK_EXE

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t finishes(const std::string& err) {
    static const std::regex line("finished (\\d+)(st|nd|rd|th) \\(tick \\d+\\)");
    std::set<std::string> places;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
        places.insert((*it)[1].str());
    return places.size();
}

// The finish lines in the order they were logged: "{name} finished {place} (tick {tick})".
std::vector<std::string> finish_lines(const std::string& err) {
    static const std::regex line("progress: ([^\\n]* finished \\d+(st|nd|rd|th) \\(tick \\d+\\))");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

// Plays the program as far as its race's start, as the tests' player does, with the autopilot
// driving this player's kart or with the kart left standing; a fatal failure when the race did not
// start.
void start_race(support::e2e::Program& program, bool autopilot) {
    ASSERT_TRUE(program.wait_window("brumak", 120s)) << program.err();
    // The first frames (the loading screen, the race's countdown) before the console is used.
    std::this_thread::sleep_for(3s);

    // Enter opens the command line, which takes the keys from the next frame on: the harness
    // leaves a slow frame of a loaded machine time before it types, and after the line closed.
    const auto command = [&](const std::string& text) {
        program.type("", true);
        std::this_thread::sleep_for(1s);
        program.type(text, true);
        std::this_thread::sleep_for(1s);
    };
    // A command whose answer is logged is typed again when the answer does not come.
    const auto answered = [&](const std::string& text, const std::string& answer) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            command(text);
            if (program.wait_err([&](const std::string& e) { return e.find(answer) != std::string::npos; }, 10s)) return true;
        }
        return false;
    };
    command("/bots 3 retail");
    if (autopilot) {
        ASSERT_TRUE(answered("/autopilot on", "Autopilot on")) << program.err();
    }
    ASSERT_TRUE(answered("/cup create e2e 0 1", "Cup e2e created")) << program.err();
    // Hosting and the cup's start; typed again, either is refused harmlessly once it was done.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        command("/lobby create");
        command("/cup start e2e");
        started = program.wait_err(
            [](const std::string& e) { return e.find("race started: you are player 0") != std::string::npos; }, 20s);
    }
    ASSERT_TRUE(started) << program.err();
}

support::e2e::Options race_options(const support::TempDir& tmp, const support::e2e::Display& display) {
    auto o = support::e2e::program_options(BRUMAK_EXE, tmp.path(), test_disc::shared_default().bin, &display);
    o.env["BRUMAK_LOG"] = "info,client::lobby::progress=debug,client::lobby::report=debug";
    return o;
}

TEST(WholeRace, FourRacersFinishSeenAndHeardThenTheWindowCloses) {
    support::TempDir tmp;
    const support::e2e::Display display("1280x720x24");
    const fs::path audio = tmp / "audio.raw";
    auto o = race_options(tmp, display);
    o.env["SDL_AUDIODRIVER"] = "disk";
    o.env["SDL_DISKAUDIOFILE"] = audio.string();
    support::e2e::Program program(o);
    start_race(program, true);
    if (HasFatalFailure()) return;
    // Into the race (the cup's countdown is five seconds), the window as it shows it.
    std::this_thread::sleep_for(10s);
    const auto picture = program.capture();

    ASSERT_TRUE(program.wait_err([](const std::string& e) { return finishes(e) >= 4; }, 300s)) << program.err();
    // The race closes 450 ticks after the last human finish.
    std::this_thread::sleep_for(20s);
    const support::e2e::Result r = program.close(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err.find("Could not"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp / "brumak" / "crash.log"));
    EXPECT_EQ(finishes(r.err), 4u) << r.err;

    // Seen: the picture has many colours, not a cleared window.
    ASSERT_TRUE(picture);
    if (const char* dump = std::getenv("BRUMAK_E2E_DUMP")) {
        std::ofstream f(fs::path(dump) / "whole_race.ppm", std::ios::binary);
        f << "P6\n" << picture->width << " " << picture->height << "\n255\n";
        f.write(reinterpret_cast<const char*>(picture->rgb.data()), static_cast<std::streamsize>(picture->rgb.size()));
    }
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 2 < picture->rgb.size(); i += 3)
        colours.insert(std::uint32_t{picture->rgb[i]} << 16 | std::uint32_t{picture->rgb[i + 1]} << 8 | picture->rgb[i + 2]);
    EXPECT_GT(colours.size(), 200u);

    // Heard: interleaved float pairs, some of them loud enough to hear.
    const auto bytes = support::read_file(audio);
    ASSERT_GT(bytes.size(), 8u * 48000u);
    std::size_t loud = 0;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        float f;
        std::memcpy(&f, bytes.data() + i, 4);
        if (std::isfinite(f) && std::fabs(f) > 0.01f) ++loud;
    }
    EXPECT_GT(loud, 48000u) << "of " << bytes.size() / 4 << " samples";
}

// The race is the same whichever executor runs the schedules: the program races it once with each,
// one after the other (typing into two programs at once on a loaded machine loses keys). This
// player's kart stands still: the autopilot's pads depend on when its frames come, so a kart it
// drives finishes a tick or a few apart from one run to the next under either executor. The bots
// (and the kart they pass) then finish at the same places on the same ticks.
TEST(WholeRace, TheMultiThreadedExecutorFinishesTheSameRace) {
    std::array<std::string, 2> errs;
    for (std::size_t k = 0; k < errs.size(); ++k) {
        support::TempDir tmp;
        const support::e2e::Display display("1280x720x24");
        auto o = race_options(tmp, display);
        o.env["SDL_AUDIODRIVER"] = "dummy";
        if (k == 0) o.env["ZKR_EXECUTOR"] = std::nullopt;
        else o.env["ZKR_EXECUTOR"] = "multi";
        support::e2e::Program program(o);
        start_race(program, false);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(program.wait_err([](const std::string& e) { return finishes(e) >= 3; }, 300s)) << program.err();
        // The multi-threaded executor's workers are there only when it was chosen.
        const auto threads = program.thread_names();
        EXPECT_EQ(std::count(threads.begin(), threads.end(), "compute") > 0, k == 1) << fmt::format("{}", fmt::join(threads, ", "));
        const support::e2e::Result r = program.close(60s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_FALSE(fs::exists(tmp / "brumak" / "crash.log"));
        errs[k] = r.err;
    }
    const auto single = finish_lines(errs[0]);
    EXPECT_EQ(single.size(), 3u) << errs[0];
    EXPECT_EQ(finish_lines(errs[1]), single) << errs[1];
}

}  // namespace

#endif
