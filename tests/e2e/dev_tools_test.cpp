// The program's mesh statistics and mesh-count line on the synthetic disc: with ZKR_MESH_STATS=1
// the race scene's mesh events are reported every 2 seconds; with client::frame let through at
// debug level the 30th frame logs one count line; by default neither appears.
#include <gtest/gtest.h>

#include <regex>

#include "support/e2e.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

#ifdef BRUMAK_EXE

namespace {

namespace fs = std::filesystem;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(E2eDevTools, MeshStatisticsAndTheMeshCountLine) {
    support::e2e::Display display;
    support::TempDir tmp;
    auto o = support::e2e::program_options(BRUMAK_EXE, tmp.path(), test_disc::shared_default().bin, &display);
    o.env["SDL_AUDIODRIVER"] = "dummy";
    o.env["BRUMAK_LOG"] = std::nullopt;  // the default levels
    o.env["ZKR_MESH_STATS"] = std::nullopt;
    // Long enough for a report (2 seconds of real time) and for 30 frames on a quick machine; the
    // runs that look for a line also wait for it, so that a slow machine only takes longer.
    o.close_after = std::chrono::milliseconds(4500);
    o.timeout = std::chrono::seconds(180);

    // The first run also makes the prepared files; by default neither tool says anything.
    const auto quiet = support::e2e::run(o);
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(count(quiet.err, "mesh events over"), 0u) << quiet.err;
    EXPECT_EQ(count(quiet.err, "mesh entities"), 0u) << quiet.err;

    o.env["ZKR_MESH_STATS"] = "1";
    o.close_when = [](const std::string& err) { return count(err, "mesh events over") >= 1; };
    const auto stats = support::e2e::run(o);
    EXPECT_EQ(stats.exit_code, 0) << stats.err;
    EXPECT_GE(count(stats.err, "mesh events over"), 1u) << stats.err;
    EXPECT_EQ(count(stats.err, "mesh entities"), 0u);

    o.env["ZKR_MESH_STATS"] = std::nullopt;
    o.env["BRUMAK_LOG"] = "warn,client::frame=debug";
    o.close_when = [](const std::string& err) { return count(err, "mesh entities") >= 1; };
    const auto counts = support::e2e::run(o);
    EXPECT_EQ(counts.exit_code, 0) << counts.err;
    EXPECT_EQ(count(counts.err, "mesh entities"), 1u) << counts.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(counts.err, m, std::regex(R"((\d+) mesh entities, (\d+) visible, (\d+) vertices)"))) << counts.err;
    EXPECT_GT(std::stoull(m[1]), 0u);
    EXPECT_GT(std::stoull(m[2]), 0u);
    EXPECT_GT(std::stoull(m[3]), 0u);
    EXPECT_EQ(count(counts.err, "mesh events over"), 0u);
}

}  // namespace

#endif
