#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.hpp"

namespace {

using engine::App;
using engine::Ctx;
using engine::ExecutorKind;
using engine::Schedule;

struct Log {
    std::vector<std::string> lines;
};
struct A {
    int v = 0;
};
struct B {
    int v = 0;
};
struct Marker {};

// Two parties meet here; each waits for the other (generously bounded, so a fault fails instead
// of hanging).
struct Rendezvous {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool meet() {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; });
    }
};

TEST(MultiExecutor, SystemsWithDisjointAccessOverlap) {
    App app;
    app.set_executor(ExecutorKind::MultiThreaded);
    app.insert_resource(A{}).insert_resource(B{});
    auto meeting = std::make_shared<Rendezvous>();
    app.add_systems(Schedule::Update, engine::system([meeting](Ctx& ctx) {
                                          ctx.res_mut<A>().v = meeting->meet() ? 1 : -1;
                                      }).writes<A>());
    app.add_systems(Schedule::Update, engine::system([meeting](Ctx& ctx) {
                                          ctx.res_mut<B>().v = meeting->meet() ? 1 : -1;
                                      }).writes<B>());
    app.update();
    EXPECT_EQ(app.world().resource<A>().v, 1);
    EXPECT_EQ(app.world().resource<B>().v, 1);
}

// Systems that share a written type, constraints and undeclared systems must never overlap; each
// records the systems it saw running beside it.
struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> collisions{0};
};

TEST(MultiExecutor, ConflictsConstraintsAndCommandsHoldAsInOneThread) {
    for (ExecutorKind kind : {ExecutorKind::SingleThreaded, ExecutorKind::MultiThreaded}) {
        App app;
        app.set_executor(kind);
        app.insert_resource(A{}).insert_resource(B{}).insert_resource(Log{});
        auto overlap = std::make_shared<Overlap>();
        auto guarded = [overlap](const char* name) {
            return [overlap, name](Ctx& ctx) {
                if (overlap->inside.fetch_add(1) != 0) overlap->collisions.fetch_add(1);
                ctx.res_mut<A>().v += 1;
                ctx.res_mut<Log>().lines.push_back(name);
                overlap->inside.fetch_sub(1);
            };
        };
        for (const char* name : {"w1", "w2", "w3", "w4"})
            app.add_systems(Schedule::Update, engine::system(guarded(name)).writes<A, Log>());
        // A chain over B: each member must see what the one before it wrote, and its commands.
        auto step = [](int expect) {
            return [expect](Ctx& ctx) {
                if (ctx.res<B>().v != expect) ctx.commands().add([](engine::World& w) { w.resource_mut<A>().v = -1000; });
            };
        };
        app.add_systems(Schedule::Update, engine::systems(engine::system([](Ctx& ctx) {
                                                               ctx.res_mut<B>().v = 1;
                                                               ctx.commands().spawn(Marker{});
                                                           }).writes<B, engine::Entities>(),
                                                           engine::system(step(1)).reads<B>(),
                                                           engine::system([](Ctx& ctx) {
                                                               // The spawn of the first member is applied.
                                                               ctx.res_mut<B>().v = ctx.query<const Marker>().count() == 1 ? 2 : 0;
                                                           }).writes<B>().reads<Marker, engine::Entities>(),
                                                           engine::system(step(2)).reads<B>())
                                              .chain());
        for (int frame = 0; frame < 20; ++frame) {
            app.world().insert_resource(B{});
            app.update();
            engine::Query<engine::Entity, engine::With<Marker>> q(app.world());
            std::vector<engine::Entity> old;
            for (auto [e] : q) old.push_back(e);
            for (auto e : old) app.world().despawn(e);
        }
        EXPECT_EQ(overlap->collisions.load(), 0);
        EXPECT_EQ(app.world().resource<A>().v, 80);
        auto& lines = app.world().resource<Log>().lines;
        ASSERT_EQ(lines.size(), 80u);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
                  (std::vector<std::string>{"w1", "w2", "w3", "w4"}));  // conflicting: registration order
    }
}

// A run condition that panics while another system runs on a worker: the schedule reports the
// panic only once that system is done, since the worker still reports back to the schedule's frame.
TEST(MultiExecutor, APanickingConditionWaitsForTheSystemsStillRunning) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool condition_ran = false;
        std::atomic<bool> slow_done{false};
    };
    auto shared = std::make_shared<Shared>();
    App app;
    app.set_executor(ExecutorKind::MultiThreaded);
    app.insert_resource(A{}).insert_resource(B{}).insert_resource(Log{});
    // Runs on a worker until the condition has been tested, and a while after that (the wait only
    // gives a schedule that does not wait for it the time to show that).
    app.add_systems(Schedule::Update, engine::system([shared](Ctx& ctx) {
                                          {
                                              std::unique_lock lock(shared->m);
                                              shared->cv.wait_for(lock, std::chrono::seconds(20),
                                                                  [&] { return shared->condition_ran; });
                                          }
                                          std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                          ctx.res_mut<A>().v = 1;
                                          shared->slow_done = true;
                                      }).writes<A>());
    app.add_systems(Schedule::Update,
                    engine::systems(engine::system([](Ctx& ctx) { ctx.res_mut<B>().v = 1; }).writes<B>(),
                                    engine::system([](Ctx&) {}).writes<Log>().run_if([shared](engine::World&) {
                                        {
                                            std::lock_guard lock(shared->m);
                                            shared->condition_ran = true;
                                        }
                                        shared->cv.notify_all();
                                        util::panic("condition broke");
                                        return true;
                                    }))
                        .chain());
    try {
        app.update();
        FAIL() << "no panic";
    } catch (const util::Panic& p) {
        EXPECT_EQ(p.info().message, "condition broke");
        EXPECT_TRUE(shared->slow_done);
    }
}

// Small systems are not worth a hand-off to a worker: once measured they run on the calling
// thread, in order, with the same results as the single-threaded executor; systems that take
// long enough still go to workers.
template <int N>
struct Slot {
    std::uint64_t v = 0;
};
struct Threads {
    std::thread::id caller;
    std::atomic<int> elsewhere{0};  // small systems that ran on another thread this frame
};

template <int N>
void add_small(App& app, const std::shared_ptr<Threads>& threads) {
    app.insert_resource(Slot<N>{});
    app.add_systems(Schedule::Update, engine::system([threads](Ctx& ctx) {
                                          if (std::this_thread::get_id() != threads->caller) threads->elsewhere.fetch_add(1);
                                          auto& slot = ctx.res_mut<Slot<N>>();
                                          slot.v = slot.v * 31 + N + 1;
                                      }).template writes<Slot<N>>());
}

TEST(MultiExecutor, SmallSystemsStayOnTheCallingThreadAndSlowOnesGoToWorkers) {
    constexpr int FRAMES = 200;
    std::vector<std::uint64_t> single;
    for (ExecutorKind kind : {ExecutorKind::SingleThreaded, ExecutorKind::MultiThreaded}) {
        auto threads = std::make_shared<Threads>();
        threads->caller = std::this_thread::get_id();
        App app;
        app.set_executor(kind);
        [&]<int... I>(std::integer_sequence<int, I...>) { (add_small<I>(app, threads), ...); }(std::make_integer_sequence<int, 12>{});
        // One that conflicts with two of them, so their order matters as well.
        app.add_systems(Schedule::Update, engine::system([](Ctx& ctx) { ctx.res_mut<Slot<0>>().v ^= ctx.res<Slot<1>>().v >> 3; })
                                              .writes<Slot<0>>()
                                              .reads<Slot<1>>());
        int quiet_frames = 0;
        for (int frame = 0; frame < FRAMES; ++frame) {
            threads->elsewhere = 0;
            app.update();
            if (threads->elsewhere == 0) ++quiet_frames;
        }
        std::vector<std::uint64_t> values{app.world().resource<Slot<0>>().v, app.world().resource<Slot<1>>().v,
                                          app.world().resource<Slot<7>>().v, app.world().resource<Slot<11>>().v};
        if (kind == ExecutorKind::SingleThreaded) {
            single = values;
            continue;
        }
        EXPECT_EQ(values, single);
        // The first frame measures; a system preempted while it was measured may go out again
        // for a frame, which a loaded machine makes rare but possible.
        EXPECT_GE(quiet_frames, FRAMES * 9 / 10);

        // Two systems that each take longer than a hand-off, beside each other: in every frame
        // they meet, which they can only do on two threads at once (the calling thread could take
        // the other one back, but only after its own one has returned).
        struct Meetings {
            std::mutex m;
            std::condition_variable cv;
            std::uint64_t arrived = 0;
            bool failed = false;
            void meet() {
                std::unique_lock lock(m);
                const std::uint64_t pair = arrived++ / 2;
                cv.notify_all();
                if (!failed && !cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 2 * (pair + 1); }))
                    failed = true;
            }
        };
        auto meetings = std::make_shared<Meetings>();
        App slow_app;
        slow_app.set_executor(ExecutorKind::MultiThreaded);
        slow_app.insert_resource(A{}).insert_resource(B{});
        const auto slow = [meetings](Ctx&) {
            meetings->meet();
            std::this_thread::sleep_for(std::chrono::nanoseconds(4 * engine::ScheduleGraph::HANDOFF_NS));
        };
        slow_app.add_systems(Schedule::Update, engine::system(slow).writes<A>());
        slow_app.add_systems(Schedule::Update, engine::system(slow).writes<B>());
        for (int frame = 0; frame < 40 && !meetings->failed; ++frame) slow_app.update();
        EXPECT_FALSE(meetings->failed);
        EXPECT_EQ(meetings->arrived, 80u);
    }
}

// A system handed to the workers that none of them starts (here every worker is held by another
// system of the frame until the calling thread runs one of those handed off) is run by the calling
// thread once it has nothing else to do: each system runs exactly once, and the commands of the
// systems that ran beside each other apply in the schedule's order, before the system after them.
TEST(MultiExecutor, TheCallingThreadRunsAHandedOffSystemNoWorkerStarted) {
    // Unmeasured systems all pay for the hand-off: all but one of the first frame's go to the
    // queue, one more than there are workers.
    const std::size_t fan = engine::ScheduleGraph::workers() + 2;
    std::vector<std::string> single;
    for (ExecutorKind kind : {ExecutorKind::SingleThreaded, ExecutorKind::MultiThreaded}) {
        struct Shared {
            std::thread::id caller = std::this_thread::get_id();
            std::mutex m;
            std::condition_variable cv;
            bool released = false;
            std::atomic<int> on_caller{0};
            std::atomic<int> timed_out{0};
            std::vector<std::atomic<int>> runs;
            explicit Shared(std::size_t n) : runs(n) {}
        };
        auto shared = std::make_shared<Shared>(fan);
        App app;
        app.set_executor(kind);
        app.insert_resource(A{}).insert_resource(Log{});
        const engine::SystemSet fanned("fanned");
        for (std::size_t k = 0; k < fan; ++k)
            app.add_systems(Schedule::Update, engine::system([shared, k](Ctx& ctx) {
                                                  shared->runs[k].fetch_add(1);
                                                  if (std::this_thread::get_id() == shared->caller) {
                                                      // The caller's first is its own share; a second
                                                      // is one it took back.
                                                      if (shared->on_caller.fetch_add(1) >= 1) {
                                                          std::lock_guard lock(shared->m);
                                                          shared->released = true;
                                                          shared->cv.notify_all();
                                                      }
                                                  } else {
                                                      std::unique_lock lock(shared->m);
                                                      if (!shared->cv.wait_for(lock, std::chrono::seconds(20),
                                                                               [&] { return shared->released; }))
                                                          shared->timed_out.fetch_add(1);
                                                  }
                                                  ctx.commands().add([k](engine::World& w) {
                                                      w.resource_mut<Log>().lines.push_back(std::to_string(k));
                                                  });
                                              })
                                                                  .reads<A>()
                                                                  .in_set(fanned));
        app.add_systems(Schedule::Update, engine::system([fan](Ctx& ctx) {
                                              auto& lines = ctx.res_mut<Log>().lines;
                                              lines.push_back(lines.size() == fan ? "all applied" : "missing");
                                          })
                                              .writes<Log>()
                                              .after(fanned));
        app.update();
        EXPECT_EQ(shared->timed_out.load(), 0);
        EXPECT_GE(shared->on_caller.load(), 2);
        for (std::size_t k = 0; k < fan; ++k) EXPECT_EQ(shared->runs[k].load(), 1) << "system " << k;
        const auto& lines = app.world().resource<Log>().lines;
        if (kind == ExecutorKind::SingleThreaded) single = lines;
        else EXPECT_EQ(lines, single);
    }
    ASSERT_EQ(single.size(), fan + 1);
    EXPECT_EQ(single.back(), "all applied");
}

// Which id a spawn gets depends on the spawns and despawns applied before it. A system that
// spawns beside others must get the ids it gets on one thread, even where it became ready before a
// system ahead of it in the schedule that spawns or despawns.
struct SpawnedFirst {
    std::vector<engine::Entity> ids;
};
struct SpawnedSecond {
    std::vector<engine::Entity> ids;
};

TEST(MultiExecutor, SpawnsGetTheIdsTheyGetOnOneThread) {
    enum class Ahead { DespawnRunningAlone, DeclaredSpawn };
    // Started beside the later spawner, which thus runs before the system ahead of it, whatever
    // the threads' timing: that one waits for this one, and then for the spawner (which runs alone
    // or declares entities too).
    auto before_ahead = [](Ctx& ctx) { ctx.res_mut<A>().v += 1; };
    auto ids = [&](ExecutorKind kind, Ahead ahead) {
        App app;
        app.set_executor(kind);
        app.insert_resource(A{}).insert_resource(SpawnedFirst{}).insert_resource(SpawnedSecond{});
        const engine::Entity doomed = app.world().spawn(Marker{});
        app.world().spawn(Marker{});
        const engine::SystemSet first("first");
        app.add_systems(Schedule::Update, engine::system(before_ahead).writes<A>().in_set(first));
        if (ahead == Ahead::DespawnRunningAlone) {
            app.add_systems(Schedule::Update, engine::system([doomed](engine::World& w, Ctx& ctx) {
                                                  if (w.alive(doomed)) ctx.commands().despawn(doomed);
                                              }).after(first));
        } else {
            app.add_systems(Schedule::Update, engine::system([](Ctx& ctx) {
                                                  ctx.res_mut<SpawnedFirst>().ids.push_back(ctx.commands().spawn(Marker{}));
                                              })
                                                  .writes<SpawnedFirst, engine::Entities>()
                                                  .after(first));
        }
        app.add_systems(Schedule::Update, engine::system([](Ctx& ctx) {
                                              ctx.res_mut<SpawnedSecond>().ids.push_back(ctx.commands().spawn(Marker{}));
                                          }).writes<SpawnedSecond, engine::Entities>());
        for (int frame = 0; frame < 3; ++frame) app.update();
        auto out = app.world().resource<SpawnedFirst>().ids;
        for (engine::Entity e : app.world().resource<SpawnedSecond>().ids) out.push_back(e);
        return out;
    };
    for (Ahead ahead : {Ahead::DespawnRunningAlone, Ahead::DeclaredSpawn}) {
        const auto single = ids(ExecutorKind::SingleThreaded, ahead);
        ASSERT_EQ(single.size(), ahead == Ahead::DeclaredSpawn ? 6u : 3u);
        // The freed slot goes to the spawn after the despawn.
        if (ahead == Ahead::DespawnRunningAlone) {
            EXPECT_EQ(single[0], (engine::Entity{0, 1}));
        }
        EXPECT_EQ(ids(ExecutorKind::MultiThreaded, ahead), single) << "case " << static_cast<int>(ahead);
    }
}

// Of two systems that conflict, the one ahead in the schedule runs first even where the one behind
// it became ready first: here the one ahead waits for a system that the one behind starts beside.
TEST(MultiExecutor, ConflictingSystemsRunInTheScheduleOrderWhicheverIsReadyFirst) {
    enum class Ahead { DeclaredWriter, RunningAlone };
    auto seen = [](ExecutorKind kind, Ahead ahead) {
        App app;
        app.set_executor(kind);
        app.insert_resource(A{}).insert_resource(B{}).insert_resource(Log{});
        const engine::SystemSet first("first");
        app.add_systems(Schedule::Update, engine::system([](Ctx& ctx) { ctx.res_mut<B>().v += 1; }).writes<B>().in_set(first));
        if (ahead == Ahead::DeclaredWriter) {
            app.add_systems(Schedule::Update, engine::system([](Ctx& ctx) { ctx.res_mut<A>().v += 1; }).writes<A>().after(first));
        } else {
            app.add_systems(Schedule::Update,
                            engine::system([](engine::World& w) { w.resource_mut<A>().v += 1; }).after(first));
        }
        app.add_systems(Schedule::Update, engine::system([](Ctx& ctx) {
                                              ctx.res_mut<Log>().lines.push_back(std::to_string(ctx.res<A>().v));
                                          }).reads<A>().writes<Log>());
        for (int frame = 0; frame < 3; ++frame) app.update();
        return app.world().resource<Log>().lines;
    };
    for (Ahead ahead : {Ahead::DeclaredWriter, Ahead::RunningAlone}) {
        const auto single = seen(ExecutorKind::SingleThreaded, ahead);
        EXPECT_EQ(single, (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_EQ(seen(ExecutorKind::MultiThreaded, ahead), single) << "case " << static_cast<int>(ahead);
    }
}

// What the commands of a system change in the world's structure is seen by the systems after it as
// on one thread, though nothing orders them but what they declare.
TEST(MultiExecutor, WhatCommandsChangeIsSeenAsOnOneThread) {
    enum class Change { Spawn, InsertResource };
    auto seen = [](ExecutorKind kind, Change change) {
        App app;
        app.set_executor(kind);
        app.insert_resource(Log{});
        if (change == Change::Spawn) {
            app.add_systems(Schedule::Update, engine::system([](Ctx& ctx) { ctx.commands().spawn(Marker{}); })
                                                  .writes<engine::Entities>());
        } else {
            app.add_systems(Schedule::Update, engine::system([](Ctx& ctx) { ctx.commands().insert_resource(B{}); }).writes<B>());
        }
        app.add_systems(Schedule::Update, engine::system([change](Ctx& ctx) {
                                              const std::size_t n = change == Change::Spawn ? ctx.query<const Marker>().count()
                                                                                            : (ctx.try_res<B>() ? 1 : 0);
                                              ctx.res_mut<Log>().lines.push_back(std::to_string(n));
                                          }).reads<Marker, engine::Entities, B>().writes<Log>());
        for (int frame = 0; frame < 3; ++frame) app.update();
        return app.world().resource<Log>().lines;
    };
    for (Change change : {Change::Spawn, Change::InsertResource}) {
        const auto single = seen(ExecutorKind::SingleThreaded, change);
        EXPECT_EQ(single, change == Change::Spawn ? (std::vector<std::string>{"1", "2", "3"})
                                                  : (std::vector<std::string>{"1", "1", "1"}));
        EXPECT_EQ(seen(ExecutorKind::MultiThreaded, change), single) << "case " << static_cast<int>(change);
    }
}

TEST(MultiExecutor, UsingWhatWasNotDeclaredPanics) {
    App app;
    app.set_executor(ExecutorKind::MultiThreaded);
    app.insert_resource(A{}).insert_resource(B{});
    app.add_systems(Schedule::Update, engine::system([](Ctx& ctx) { ctx.res_mut<A>().v = 1; }).reads<A>());
    app.add_systems(Schedule::Update, engine::system([](Ctx& ctx) { (void)ctx.res<A>(); }).writes<B>());
    try {
        app.update();
        FAIL() << "no panic";
    } catch (const util::Panic& p) {
        EXPECT_NE(p.info().message.find("A only when it declares so"), std::string::npos) << p.info().message;
    }
    // So is what the commands change in the world's structure, and what a query looks at.
    struct Case {
        std::function<void(Ctx&, engine::Entity)> run;
        const char* message;
    };
    const Case cases[] = {
        {[](Ctx& ctx, engine::Entity) { ctx.commands().spawn(Marker{}); }, "spawn entities only when it declares"},
        {[](Ctx& ctx, engine::Entity e) { ctx.commands().entity(e).despawn(); }, "despawn entities only when it declares"},
        {[](Ctx& ctx, engine::Entity e) { ctx.commands().entity(e).insert(Log{}); }, "insert components only when it declares"},
        {[](Ctx& ctx, engine::Entity e) { ctx.commands().entity(e).remove<Marker>(); }, "remove components only when it declares"},
        {[](Ctx& ctx, engine::Entity) { ctx.commands().insert_resource(B{}); }, "insert (anonymous namespace)::B only when it declares so"},
        {[](Ctx& ctx, engine::Entity) { ctx.commands().remove_resource<A>(); }, "remove (anonymous namespace)::A only when it declares so"},
        {[](Ctx& ctx, engine::Entity) { ctx.commands().run_system(engine::SystemId{0}); }, "may not run a system through its commands"},
        {[](Ctx& ctx, engine::Entity) { (void)ctx.query<const Marker>().count(); }, "read engine::Entities only when it declares so"},
    };
    for (const Case& c : cases) {
        App beside;
        beside.set_executor(ExecutorKind::MultiThreaded);
        beside.insert_resource(A{});
        const engine::Entity e = beside.world().spawn(Marker{});
        beside.add_systems(Schedule::Update, engine::system([&c, e](Ctx& ctx) { c.run(ctx, e); }).reads<A, Marker>());
        try {
            beside.update();
            ADD_FAILURE() << "no panic: " << c.message;
        } catch (const util::Panic& p) {
            EXPECT_NE(p.info().message.find(c.message), std::string::npos) << p.info().message;
        }
    }
}

}  // namespace
