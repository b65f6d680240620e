// Task pools: a job runs once off the calling thread, polling never waits, and a job's panic comes
// back where its result is taken.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/tasks/tasks.hpp"
#include "util/panic.hpp"

namespace {

using engine::tasks::TaskPool;

TEST(Tasks, JobRunsOnceOffTheCallingThreadAndPollingNeverWaits) {
    TaskPool pool("test", 2);
    EXPECT_EQ(pool.threads(), 2u);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> runs{0};
    auto task = pool.spawn([open, &runs] {
        open.wait();
        ++runs;
        return std::this_thread::get_id();
    });
    EXPECT_FALSE(task.poll().has_value());  // the job is held at the gate: poll returns at once
    EXPECT_FALSE(task.is_finished());
    gate.set_value();
    const std::thread::id worker = task.wait();
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(task.valid());  // the result is taken once
    EXPECT_FALSE(task.poll().has_value());
}

TEST(Tasks, PanicIsRaisedWhereTheResultIsTaken) {
    TaskPool pool("test", 1);
    const auto hook = util::take_hook();
    util::set_hook([](const util::PanicInfo&) {});
    auto task = pool.spawn([]() -> int { util::panic("job broke"); });
    while (!task.is_finished()) std::this_thread::yield();
    util::set_hook(hook);
    try {
        (void)task.poll();
        FAIL() << "no panic";
    } catch (const util::Panic& p) {
        EXPECT_EQ(p.info().message, "job broke");
    }
    // The worker survives a panicking job.
    EXPECT_EQ(pool.spawn([] { return 7; }).wait(), 7);
}

TEST(Tasks, ManyJobsEachRunOnceAndAPoolGoingAwayStartsNoMore) {
    std::atomic<int> runs{0};
    {
        TaskPool pool("test", 3);
        std::vector<engine::tasks::Task<int>> tasks;
        for (int i = 0; i < 200; ++i) tasks.push_back(pool.spawn([i, &runs] {
            ++runs;
            return i * 2;
        }));
        for (int i = 0; i < 200; ++i) EXPECT_EQ(tasks[static_cast<std::size_t>(i)].wait(), i * 2);
    }
    EXPECT_EQ(runs.load(), 200);
    // A job held at a gate while the pool goes: the pool waits for it, and the job queued behind it
    // never runs.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    engine::tasks::Task<int> running, queued;
    std::atomic<bool> started{false};
    std::thread opener;
    {
        TaskPool pool("test", 1);
        running = pool.spawn([open, &started] {
            started = true;
            open.wait();
            return 1;
        });
        queued = pool.spawn([] { return 2; });
        while (!started) std::this_thread::yield();
        opener = std::thread([&gate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate.set_value();
        });
    }
    opener.join();
    EXPECT_EQ(running.poll(), 1);
    EXPECT_FALSE(queued.is_finished());
    EXPECT_GE(engine::tasks::io_pool().threads(), 1u);
    EXPECT_EQ(engine::tasks::compute_pool().spawn([] { return 5; }).wait(), 5);
}

}  // namespace
