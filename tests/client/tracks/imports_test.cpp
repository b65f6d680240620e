// Finishing custom-track imports: ready jobs in order (a map added, one already there, an error, a
// refused map), running jobs kept in order, and a job's panic raised where it is polled.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>

#include "client/tracks/drop_map.hpp"
#include "client/data/maps.hpp"
#include "client/tracks/imports.hpp"
#include "engine/render/color.hpp"
#include "support/support.hpp"
#include "track_fixture.hpp"
#include "util/panic.hpp"

namespace {

namespace maps = client::maps;

// A stand-in for an I/O task: none while running, else its outcome once.
struct FakeTask {
    std::optional<util::Result<map::Map>> outcome;
    bool panics = false;
    // The exchange hands the outcome over and leaves none behind, so a second poll looks like a
    // job still running. The panic is raised inside poll itself, on the thread of the caller.
    std::optional<util::Result<map::Map>> poll() {
        if (panics) util::panic("the job broke");
        return std::exchange(outcome, std::nullopt);
    }
};
// Has the same name and task members as the entries of the real import list, which lets
// poll_imports run on it without a thread pool.
struct Entry {
    std::string name;
    FakeTask task;
};

Entry ready(std::string name, util::Result<map::Map> r) { return {std::move(name), {std::move(r), false}}; }
Entry running(std::string name) { return {std::move(name), {}}; }

TEST(FinishImports, ReadyJobsInOrderRunningOnesKept) {
    support::TempDir dir;
    const auto custom = dir / "custom";
    maps::TrackCatalogue cat;
    const map::Map m = test::track_map("Loop Road", 1);
    std::vector<Entry> jobs;
    // Running jobs are placed between finished ones, so removing the finished ones would show up
    // any change in the order of the rest.
    jobs.push_back(running("slow.xdelta"));
    jobs.push_back(ready("loop.zkrmap", m));
    jobs.push_back(ready("bad.zkrmap", util::fail("not a map file")));
    jobs.push_back(running("slower.xdelta"));
    // The same map as loop.zkrmap under another file name. The catalogue already has it by then,
    // so it is reported as present and not added again.
    jobs.push_back(ready("again.zkrmap", m));
    jobs.push_back(ready("game.zkrmap", test::track_map("__builtin__skarn_gulch")));
    // The callback turns each finished outcome into a toast. It gets the dropped file's name,
    // which the error texts put in front, while the success texts use the map's own name.
    const auto toasts = maps::poll_imports(jobs, [&](std::string_view name, util::Result<map::Map> r) {
        return maps::finish_import(name, std::move(r), cat, custom);
    });
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].name, "slow.xdelta");
    EXPECT_EQ(jobs[1].name, "slower.xdelta");

    // Worked out after the imports, when the catalogue holds the track. Both success toasts must
    // show this same slug.
    const std::string slug = maps::track_slug(maps::custom_track_id(m), cat);
    ASSERT_EQ(toasts.size(), 4u);
    EXPECT_EQ(toasts[0].text, fmt::format("Added track Loop Road\n] steps to it; /cup create can use {}", slug));
    EXPECT_EQ(toasts[1].text, "bad.zkrmap: not a map file");
    EXPECT_EQ(toasts[2].text, fmt::format("Already have track Loop Road\n] steps to it; /cup create can use {}", slug));
    EXPECT_EQ(toasts[3].text, "game.zkrmap: a custom track cannot be named for one of the game's tracks");
    for (const auto& t : toasts) {
        EXPECT_EQ(t.duration_ms, 5000u);
        EXPECT_FLOAT_EQ(t.size, 28.0f);
    }
    // Light green given in linear light, light red in sRGB.
    EXPECT_NEAR(engine::LinearRgba::srgb_to_linear(toasts[0].color.r), 0.4f, 1e-4f);
    // Full green is 1.0 in linear light and in sRGB alike, so it needs no conversion, unlike the
    // red part above.
    EXPECT_FLOAT_EQ(toasts[0].color.g, 1.0f);
    EXPECT_EQ(toasts[1].color, (client::toast::Rgb{1.0f, 0.4f, 0.4f}));
    // Four finished jobs leave one entry: one map was added, one was a duplicate, one failed to
    // load and one was refused for its name.
    EXPECT_EQ(cat.entries().size(), 1u);
}

TEST(FinishImports, AJobsPanicGoesOnWhereItIsPolled) {
    std::vector<Entry> jobs;
    jobs.push_back(Entry{"broken.xdelta", {std::nullopt, true}});
    util::PanicHook previous = util::take_hook();
    // A silent hook keeps the expected panic from being reported as a real one. EXPECT_THROW does
    // not end the test when it fails, so the old hook is put back in either case.
    util::set_hook([](const util::PanicInfo&) {});
    EXPECT_THROW((void)maps::poll_imports(jobs, [](std::string_view, util::Result<map::Map>) { return client::toast::Toast{}; }),
                 util::Panic);
    util::set_hook(previous);
}

TEST(FinishImports, TheSystemPollsTheImportJobs) {
    engine::World world;
    world.insert_resource(client::drop_map::Importing{});
    auto& entries = world.resource_mut<client::drop_map::Importing>().entries;
    entries.push_back({"bad.zkrmap", engine::tasks::io_pool().spawn([] { return client::drop_map::ImportResult(util::fail("broken")); })});
    // The system below runs once and would keep a job that is still running. The wait ends after
    // about five seconds at the least, so a stuck job shows up as a failed check on the list and
    // not as an endless loop here.
    for (int i = 0; i < 5000 && !entries.back().task.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const engine::SystemId id = world.register_system(&client::drop_map::finish_imports);
    world.run_system(id);
    EXPECT_TRUE(world.resource<client::drop_map::Importing>().entries.empty());
    const auto& toasts = world.messages<client::toast::Toast>();
    ASSERT_EQ(toasts.len(), 1u);
    EXPECT_EQ(toasts.at(toasts.oldest_id()).text, "bad.zkrmap: broken");
}

}  // namespace
