/*
 * Runs an engine App on frame times set by hand and checks what its clocks, fixed steps, runners
 * and plugins make of them. A test writes the frame time into TimeUpdate and calls update;
 * count_step then logs into the Steps resource once per fixed step, and the test reads that log
 * beside the clock resources. The plugin test works in the same way, with Recorder writing its
 * build and finish calls to a shared log.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine.hpp"

namespace {

using engine::Duration;
using namespace std::chrono_literals;

struct Steps {
    std::vector<std::int64_t> overstep_at_step;  // overstep seen by each fixed step, in ns
};

// The length of the list is the number of steps taken, so one log serves for both the count and
// the oversteps.
void count_step(engine::Ctx& ctx) {
    ctx.res_mut<Steps>().overstep_at_step.push_back(ctx.res<engine::FixedTime>().overstep.count());
}

struct Case {
    const char* name;
    std::vector<Duration> frames;  // real frame times
    double speed = 1.0;
    // 0 means no limit: the stall case takes seven steps with it.
    std::uint32_t max_steps = 0;
    std::size_t steps;
    // What is left after the last frame, too little for another step.
    std::int64_t overstep_ns;
};

TEST(FixedTime, StepsAndOverstepFollowTheFrameTimes) {
    const Duration step{33'333'333};
    // The step is a third of a tenth of a second rounded down, so small remainders are expected.
    // Sixty frames add up to 1'000'000'020 ns, and thirty steps take 999'999'990, which leaves 30.
    // At the catch-up limit six steps are due in 200 ms, two run, four are dropped and 2 ns stay.
    const std::vector<Case> cases = {
        {"one short frame", {0ns, 16ms}, 1.0, 0, 0, 16'000'000},
        {"exactly one step", {0ns, step}, 1.0, 0, 1, 0},
        {"a nanosecond short", {0ns, step - 1ns}, 1.0, 0, 0, 33'333'332},
        {"60 fps for one second", std::vector<Duration>(60, 16'666'667ns), 1.0, 0, 30, 30},
        {"a frame of two and a half steps", {0ns, 83'333'333ns}, 1.0, 0, 2, 16'666'667},
        // The virtual clock caps a frame at 250 ms: a 2 s stall is worth seven steps.
        {"a stall", {0ns, 2s}, 1.0, 0, 7, 250'000'000 - 7 * 33'333'333},
        {"half speed", {0ns, 50ms, 50ms}, 0.5, 0, 1, 50'000'000 - 33'333'333},
        {"double speed", {0ns, 50ms}, 2.0, 0, 3, 100'000'000 - 3 * 33'333'333},
        // Over the limit whole steps are dropped; the part of a step stays.
        {"catch-up limit", {0ns, 200ms}, 1.0, 2, 2, 200'000'000 - 6 * 33'333'333},
        {"paused", {0ns, 100ms}, 0.0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        engine::App app;
        app.insert_resource(Steps{});
        auto& fixed = app.world().resource_mut<engine::FixedTime>();
        EXPECT_EQ(fixed.step, step) << "default step";
        fixed.max_steps_per_frame = c.max_steps;
        auto& virt = app.world().resource_mut<engine::VirtualTime>();
        virt.relative_speed = c.speed;
        // Speed 0 also sets the pause flag, so the paused case covers both together.
        virt.paused = c.speed == 0.0;
        app.add_systems(engine::Schedule::FixedUpdate, count_step);
        for (Duration d : c.frames) {
            app.world().resource_mut<engine::TimeUpdate>().manual = d;
            app.update();
        }
        const auto& seen = app.world().resource<Steps>().overstep_at_step;
        EXPECT_EQ(seen.size(), c.steps) << c.name;
        const auto& fx = app.world().resource<engine::FixedTime>();
        EXPECT_EQ(fx.overstep.count(), c.overstep_ns) << c.name;
        // Counts the steps that ran. Those dropped at the limit do not move the fixed clock
        // forward.
        EXPECT_EQ(fx.elapsed, step * static_cast<std::int64_t>(c.steps)) << c.name;
        EXPECT_NEAR(fx.overstep_fraction(), static_cast<double>(c.overstep_ns) / 33'333'333.0, 1e-6) << c.name;
        // Each step sees the overstep with its own step already taken off.
        for (std::size_t i = 1; i < seen.size(); ++i) {
            // Within a frame the overstep falls by one step at a time: 83'333'333 ns shows
            // 50'000'000 to the first step and 16'666'667 to the second. A rise means a new frame
            // added time, so that pair is passed over.
            if (seen[i] < seen[i - 1]) {
                EXPECT_EQ(seen[i - 1] - seen[i], step.count()) << c.name;
            }
        }
    }
}

TEST(Time, RealAndVirtualClocks) {
    engine::App app;
    auto& tu = app.world().resource_mut<engine::TimeUpdate>();
    tu.manual = 400ms;
    // The speed tells the order of the two operations apart: 400 ms capped and then halved is 125
    // ms, while halving first would give 200 ms, below the cap. The real clock keeps the full 400
    // ms.
    app.world().resource_mut<engine::VirtualTime>().relative_speed = 0.5;
    app.update();
    // The manual time stays set, so the second update advances by 400 ms again.
    app.update();
    const auto& real = app.world().resource<engine::RealTime>();
    const auto& virt = app.world().resource<engine::VirtualTime>();
    EXPECT_EQ(real.frame, 2u);
    EXPECT_EQ(real.delta, 400ms);
    EXPECT_EQ(real.elapsed, 800ms);
    EXPECT_EQ(virt.delta, 125ms);  // capped at 250 ms, then halved
    EXPECT_EQ(virt.elapsed, 250ms);
    EXPECT_FLOAT_EQ(virt.delta_secs(), 0.125f);
}

TEST(App, HeadlessRunnerStopsAtAppExitOrAFrameCount) {
    engine::App app;
    app.set_runner(engine::headless_runner());
    app.add_systems(engine::Schedule::Update, [](engine::Ctx& ctx) {
        // The counter belongs to this system and lasts between its runs, so the exit is written in
        // the third frame. That frame still reaches its hook, hence three frames below.
        if (++ctx.local<int>() == 3) ctx.write(engine::AppExit{7});
    });
    int frames = 0;
    app.add_frame_hook([&](engine::App&) { ++frames; });
    EXPECT_EQ(app.run(), 7);
    EXPECT_EQ(frames, 3);

    engine::App counted;
    // With a frame count the runner stops by itself, and run returns 0 because no exit code was
    // written.
    counted.set_runner(engine::headless_runner(5));
    int n = 0;
    counted.add_frame_hook([&](engine::App&) { ++n; });
    EXPECT_EQ(counted.run(), 0);
    EXPECT_EQ(n, 5);
}

// The log is borrowed and must outlive the app. A pointer lets the plugin be moved into the app or
// a group and still write to the test's list.
struct Recorder : engine::Plugin {
    std::vector<std::string>* log;
    std::string name;
    Recorder(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
    void build(engine::App& app) override {
        // Looking for the int resource shows when build runs: the first plugin is added before the
        // resource and must not see it.
        log->push_back("build " + name + (app.world().contains_resource<int>() ? " sees int" : ""));
    }
    void finish(engine::App&) override { log->push_back("finish " + name); }
};
// A type of its own, since a second plugin of the same type is refused.
struct Other : Recorder {
    using Recorder::Recorder;
};

TEST(App, PluginsBuildWhenAddedAndFinishWhenTheRunStarts) {
    std::vector<std::string> log;
    engine::App app;
    app.add_plugin(Recorder(&log, "first"));
    app.insert_resource(int{1});
    engine::PluginGroup group;
    group.add(Other(&log, "default"));
    // Takes the place of the group's plugin of the same type, so "default" is not built. On a
    // group without that type, set panics, as checked below.
    group.set(Other(&log, "replaced"));
    app.add_plugins(std::move(group));
    EXPECT_THROW(app.add_plugin(Recorder(&log, "again")), util::Panic);
    EXPECT_THROW(engine::PluginGroup().set(Other(&log, "x")), util::Panic);
    app.update();
    EXPECT_THROW(app.add_plugin(Recorder(&log, "late")), util::Panic);
    // Comparing the whole log also shows that the refused plugins were neither built nor finished.
    EXPECT_EQ(log, (std::vector<std::string>{"build first", "build replaced sees int", "finish first",
                                             "finish replaced"}));
}

}  // namespace
