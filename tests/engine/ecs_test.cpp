/*
 * Checks entities, queries, change marks, messages, commands, observers and system scheduling
 * against exact expected results. Storage tests call World directly, while most tests about
 * systems build an App, insert a Trace resource and let small systems append lines to it during
 * update(). Comparing the whole Trace catches a wrong order, a missing run and a repeated run at
 * once. Counters taken from ctx.local belong to one system and survive between its runs, which is
 * how several systems number their runs or messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.hpp"

namespace {

using engine::App;
using engine::Ctx;
using engine::Entity;
using engine::Schedule;
using engine::World;

// Pos, Vel and Frozen are used as components, with Frozen as an empty tag for filters. Score is
// used as a resource, and once as a component that no entity carries; Ping is the message type.
struct Pos {
    int x = 0;
};
struct Vel {
    int dx = 0;
};
struct Frozen {};
struct Score {
    int value = 0;
};
struct Ping {
    int n = 0;
};

// The freed index is used again, so equal indices with unequal entities prove that an id carries
// more than its index. Lookups and a second despawn through the old id must fail without touching
// the new occupant.
TEST(World, StaleIdsNeverReachANewOccupant) {
    World w;
    Entity a = w.spawn(Pos{1});
    ASSERT_TRUE(w.despawn(a));
    Entity b = w.spawn(Pos{2});
    EXPECT_EQ(a.index, b.index);
    EXPECT_NE(a, b);
    EXPECT_FALSE(w.alive(a));
    EXPECT_EQ(w.get<Pos>(a), nullptr);
    EXPECT_FALSE(w.despawn(a));
    EXPECT_EQ(w.get<Pos>(b)->x, 2);
    EXPECT_EQ(w.entity_count(), 1u);
}

TEST(Query, FiltersAndOptionalTerms) {
    World w;
    Entity a = w.spawn(Pos{1}, Vel{10});
    Entity b = w.spawn(Pos{2});
    Entity c = w.spawn(Pos{3}, Vel{30}, Frozen{});
    w.spawn(Vel{40});

    std::vector<std::pair<int, int>> moving;
    // Just a matches: b has no Vel, c is Frozen and the last entity has no Pos. Pos is a writable
    // term, so a's x becomes 1 + 10 = 11 in the world itself, and the later queries in this test
    // rely on that value.
    for (auto [e, p, v] : engine::Query<Entity, Pos, const Vel, engine::Without<Frozen>>(w)) {
        p.x += v.dx;
        moving.emplace_back(static_cast<int>(e.index), p.x);
    }
    EXPECT_EQ(moving, (std::vector<std::pair<int, int>>{{static_cast<int>(a.index), 11}}));

    std::vector<std::pair<int, bool>> all;
    // An Opt term does not narrow the match; it arrives as a pointer that is null when the
    // component is absent, as for b.
    engine::Query<const Pos, engine::Opt<const Vel>> q(w);
    q.for_each([&](const Pos& p, const Vel* v) { all.emplace_back(p.x, v != nullptr); });
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::pair<int, bool>>{{2, false}, {3, true}, {11, true}}));

    engine::Query<Pos, engine::With<Frozen>> frozen(w);
    EXPECT_EQ(frozen.count(), 1u);
    EXPECT_EQ(std::get<0>(frozen.single()).x, 3);
    EXPECT_TRUE(frozen.contains(c));
    // b is alive and has a Pos, but it fails the With filter, so get gives an empty optional.
    EXPECT_FALSE(frozen.get(b).has_value());
    std::vector<std::pair<Entity, int>> positions;
    for (auto [e, p] : engine::Query<Entity, const Pos>(w)) positions.emplace_back(e, p.x);
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(positions, (std::vector<std::pair<Entity, int>>{{a, 11}, {b, 2}, {c, 3}}));
    // A component type that nothing has yet gives an empty query, not a failure.
    EXPECT_TRUE((engine::Query<Pos, Score>(w).empty()));
}

}  // namespace

namespace {

// Records what systems saw, in order.
struct Trace {
    // Tests compare this whole list, so systems append to it and the order of the lines is the
    // order of the runs.
    std::vector<std::string> lines;
};

// --- change detection --------------------------------------------------------------------------

void note_score_changes(Ctx& ctx) {
    // "Changed" is judged against this system's own previous run, not against the frame.
    ctx.res_mut<Trace>().lines.push_back(ctx.changed<Score>() ? "changed" : "same");
}
void read_score(Ctx& ctx) { (void)ctx.res<Score>(); }
void bump_score_on_even_frames(Ctx& ctx) {
    // The condition keeps res_mut from being reached on odd frames, so those frames leave Score
    // unmarked.
    if (ctx.res<engine::RealTime>().frame % 2 == 0) ctx.res_mut<Score>().value += 1;
}

TEST(Changes, FirstRunSeesEverythingChangedAndReadsDoNotMark) {
    App app;
    app.insert_resource(Score{}).insert_resource(Trace{});
    // The reader runs before and after the watcher: a read must never count as a change.
    app.add_systems(Schedule::Update,
                    engine::systems(read_score, note_score_changes, read_score, bump_score_on_even_frames).chain());
    for (int i = 0; i < 5; ++i) app.update();
    // Frame 1: first run. Frame 2 writes after the watcher, so frame 3 sees it; frame 4 likewise.
    EXPECT_EQ(app.world().resource<Trace>().lines,
              (std::vector<std::string>{"changed", "same", "changed", "same", "changed"}));
}

// The history lives in the system's local state and is copied out to the resource on each run. The
// check comes before the write, so a system that saw its own earlier write would report "changed"
// on run two.
void own_write(Ctx& ctx) {
    auto& t = ctx.local<Trace>();
    t.lines.push_back(ctx.changed<Score>() ? "changed" : "same");
    ctx.res_mut<Score>().value += 1;
    ctx.res_mut<Trace>().lines = t.lines;
}

TEST(Changes, ASystemDoesNotSeeItsOwnWritesButSeesAReplacedResource) {
    App app;
    app.insert_resource(Score{}).insert_resource(Trace{});
    app.add_systems(Schedule::Update, own_write);
    app.update();
    app.update();
    // Replacing the resource from outside the system counts as a change, so run three reports it;
    // that run then adds 1 to the 7, giving 8.
    app.world().insert_resource(Score{7});
    app.update();
    EXPECT_EQ(app.world().resource<Trace>().lines, (std::vector<std::string>{"changed", "same", "changed"}));
    EXPECT_EQ(app.world().resource<Score>().value, 8);
}

void exclusive_watcher(World& world, Ctx& ctx) {
    // Exclusive, yet with its own change ticks and commands.
    world.resource_mut<Trace>().lines.push_back(ctx.changed<Score>() ? "changed" : "same");
    // The counter equals 2 on the second run alone. The queued insert is applied after that run,
    // so run three reports "changed" and run four "same" again.
    if (++ctx.local<int>() == 2) ctx.commands().insert_resource(Score{5});
}

TEST(Changes, ExclusiveSystemsMayKeepTheirOwnState) {
    App app;
    app.insert_resource(Score{}).insert_resource(Trace{});
    app.add_systems(Schedule::Update, exclusive_watcher);
    for (int i = 0; i < 4; ++i) app.update();
    EXPECT_EQ(app.world().resource<Trace>().lines,
              (std::vector<std::string>{"changed", "same", "changed", "same"}));
}

// --- messages ----------------------------------------------------------------------------------

void send_ping_each_frame(Ctx& ctx) {
    // The number is kept per system, so the frames send 1, 2, 3 and so on, and a gap or repeat in
    // the received text shows which message went wrong.
    auto& n = ctx.local<int>();
    ctx.write(Ping{++n});
}
void receive_pings(Ctx& ctx) {
    std::string got;
    for (const Ping& p : ctx.read<Ping>()) got += std::to_string(p.n);
    // A line is added even when nothing was read, so an empty string marks a frame without
    // messages.
    ctx.res_mut<Trace>().lines.push_back(got);
}

TEST(Messages, EachReaderSeesEveryMessageOnceWhateverItsOrder) {
    struct Case {
        bool reader_first;
        std::vector<std::string> seen;
    };
    // A reader before the writer sees each message one frame late, never twice and never lost.
    for (const Case& c : {Case{false, {"1", "2", "3"}}, Case{true, {"", "1", "2"}}}) {
        // Each case gets a fresh app, so that no messages, read positions or counters carry over
        // from the other order.
        App app;
        app.insert_resource(Trace{});
        if (c.reader_first)
            app.add_systems(Schedule::Update, engine::systems(receive_pings, send_ping_each_frame).chain());
        else
            app.add_systems(Schedule::Update, engine::systems(send_ping_each_frame, receive_pings).chain());
        for (int i = 0; i < 3; ++i) app.update();
        EXPECT_EQ(app.world().resource<Trace>().lines, c.seen) << "reader first: " << c.reader_first;
    }
}

TEST(Messages, AMessageLivesTwoSwapsAndCursorsAreIndependent) {
    World w;
    // Each variable is one reader's position; read moves it forward, so passing the same variable
    // again returns just what was written since.
    std::uint64_t early = 0, late = 0;
    w.write(Ping{1});
    EXPECT_EQ(w.read<Ping>(early).size(), 1u);
    w.update_messages();
    w.write(Ping{2});
    // A second reader that starts now still gets both; the first gets only the new one.
    EXPECT_EQ(w.read<Ping>(early).size(), 1u);
    // This is the second swap for Ping 1, which drops it, but the first for Ping 2, which stays
    // readable for the late reader.
    w.update_messages();
    std::vector<int> got;
    for (const Ping& p : w.read<Ping>(late)) got.push_back(p.n);
    EXPECT_EQ(got, (std::vector<int>{2}));  // the first has gone after two swaps
    EXPECT_TRUE(w.read<Ping>(late).empty());
}

void fixed_reader(Ctx& ctx) {
    for (const Ping& p : ctx.read<Ping>()) ctx.res_mut<Trace>().lines.push_back(std::to_string(p.n));
}

// Steps fall due at 40, 70 and 100 ms, so three or four pings gather between them, longer than the
// two swaps a message otherwise lives. FixedUpdate runs before Update within a frame, so the step
// in frame ten reads up to ping 9 and ping 10 is not yet written.
TEST(Messages, FixedSystemsGetMessagesWrittenInFramesWithoutAStep) {
    App app;
    app.insert_resource(Trace{});
    app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{10'000'000};  // 10 ms frames
    app.add_systems(Schedule::Update, send_ping_each_frame);
    app.add_systems(Schedule::FixedUpdate, fixed_reader);
    for (int i = 0; i < 10; ++i) app.update();  // 100 ms: three 33.3 ms steps
    EXPECT_EQ(app.world().resource<Trace>().lines,
              (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));

    // While game time is paused no step runs, and messages do not pile up.
    app.world().resource_mut<engine::VirtualTime>().paused = true;
    // The sender keeps writing one ping per frame here while its fixed reader does not run, so the
    // bound below shows that old messages are dropped again.
    for (int i = 0; i < 10; ++i) app.update();
    EXPECT_LE(app.world().messages<Ping>().len(), 2u);
}

// --- commands ----------------------------------------------------------------------------------

void spawn_and_edit(Ctx& ctx) {
    auto& cmd = ctx.commands();
    // The id is usable at once, although the entity's components arrive when the queue is applied;
    // that lets later commands in the same system refer to it.
    Entity e = cmd.spawn(Pos{1});
    // Applied in order, Pos goes from 1 to 5 and Vel is added and then taken away, which gives
    // "pos 5 vel no".
    cmd.entity(e).insert(Vel{2}).insert(Pos{5}).remove<Vel>();
    Entity gone = cmd.spawn(Pos{9});
    cmd.despawn(gone);
    cmd.entity(gone).insert(Vel{1});  // after its despawn: dropped
    cmd.insert_resource(Score{1});
    // This needs the Score inserted by the command before it. The value goes 1, then 10, then 2
    // from the last insert, so any other order would end in a different score.
    cmd.add([](World& w) { w.resource_mut<Score>().value *= 10; });
    cmd.insert_resource(Score{2});
    // Not applied yet while the system runs.
    EXPECT_FALSE(ctx.try_res<Score>());
}
// Reads the world as the queued commands left it; being chained after spawn_and_edit, it runs once
// they have been applied.
void after_commands(Ctx& ctx) {
    auto& t = ctx.res_mut<Trace>().lines;
    for (auto [p, v] : ctx.query<const Pos, engine::Opt<const Vel>>())
        t.push_back(fmt::format("pos {} vel {}", p.x, v ? "yes" : "no"));
    t.push_back(fmt::format("score {}", ctx.res<Score>().value));
}

TEST(Commands, AppliedInOrderBeforeTheNextSystem) {
    App app;
    app.insert_resource(Trace{});
    app.add_systems(Schedule::Update, engine::systems(spawn_and_edit, after_commands).chain());
    app.update();
    EXPECT_EQ(app.world().resource<Trace>().lines, (std::vector<std::string>{"pos 5 vel no", "score 2"}));
    // Trace is a resource and does not count as an entity. The despawned one is not brought back
    // by the insert queued after its despawn.
    EXPECT_EQ(app.world().entity_count(), 1u);
}

// --- observers ---------------------------------------------------------------------------------

TEST(Observers, RunOnFirstAddAndBeforeRemovalIncludingDespawn) {
    World w;
    std::vector<std::string> log;
    // The value can already be read when the add observer runs, hence "add 1" for the spawn.
    w.observe<engine::OnAdd, Pos>([&](World& world, Entity e) {
        log.push_back(fmt::format("add {}", world.get<Pos>(e)->x));
    });
    w.observe<engine::OnRemove, Pos>([&](World& world, Entity e) {
        // Still readable, and the entity's other components too.
        log.push_back(fmt::format("remove {} vel {}", world.get<Pos>(e)->x, world.has<Vel>(e)));
    });
    Entity e = w.spawn(Pos{1}, Vel{});
    // The replacement logs nothing, but the next removal reports 2, which shows that the new value
    // did take effect.
    w.insert(e, Pos{2});  // a replacement is not an addition
    w.remove<Pos>(e);
    w.remove<Pos>(e);  // nothing to remove
    w.insert(e, Pos{3});
    w.despawn(e);
    EXPECT_EQ(log, (std::vector<std::string>{"add 1", "remove 2 vel true", "add 3", "remove 3 vel true"}));
}

TEST(Observers, AnObserverMayChangeTheWorld) {
    World w;
    // Removing Vel here changes the entity's set of components while the insert of Frozen is still
    // in progress.
    w.observe<engine::OnAdd, Frozen>([](World& world, Entity e) { world.remove<Vel>(e); });
    Entity e = w.spawn(Vel{3});
    w.insert(e, Frozen{});
    EXPECT_FALSE(w.has<Vel>(e));

    // Even despawn the entity that is being despawned: it is freed once, not twice.
    w.observe<engine::OnRemove, Frozen>([](World& world, Entity x) { EXPECT_FALSE(world.despawn(x)); });
    // Despawning runs the remove observer, whose nested despawn of the same entity must return
    // false while this outer call still returns true.
    EXPECT_TRUE(w.despawn(e));
    EXPECT_EQ(w.entity_count(), 0u);
    // Had the index been freed twice, these two spawns could both receive it; distinct indices and
    // a count of 2 rule that out.
    Entity a = w.spawn(Pos{}), b = w.spawn(Pos{});
    EXPECT_NE(a.index, b.index);
    EXPECT_EQ(w.entity_count(), 2u);
}

// --- one-shot systems --------------------------------------------------------------------------

TEST(OneShot, KeepsItsStateAndRunsFromCommands) {
    App app;
    app.insert_resource(Trace{});
    // The count is in the system's local state, so the direct run and the later run through a
    // command share it and give "run 1" and "run 2".
    engine::SystemId counter = app.register_system([](Ctx& ctx) {
        auto& n = ctx.local<int>();
        ctx.res_mut<Trace>().lines.push_back(fmt::format("run {}", ++n));
        ctx.commands().insert_resource(Score{n});
    });
    app.world().run_system(counter);
    EXPECT_EQ(app.world().resource<Score>().value, 1);  // its commands are applied at once
    app.add_systems(Schedule::Update, [counter](Ctx& ctx) {
        // The system runs when the queue reaches this command, ahead of the closure queued next,
        // so "run 2" comes before "after".
        ctx.commands().run_system(counter);
        ctx.commands().add([](World& w) { w.resource_mut<Trace>().lines.push_back("after"); });
    });
    app.update();
    EXPECT_EQ(app.world().resource<Trace>().lines, (std::vector<std::string>{"run 1", "run 2", "after"}));
    // No system was registered under this id, and running it panics instead of being ignored.
    EXPECT_THROW(app.world().run_system(engine::SystemId{99}), util::Panic);
}

TEST(OneShot, ASystemThatRunsItselfPanics) {
    World w;
    // The id is known only after registration, so the system captures the variable by reference
    // and reads it when it runs.
    engine::SystemId self{};
    self = w.register_system([&self](World& world) { world.run_system(self); });
    EXPECT_THROW(w.run_system(self), util::Panic);
}

}  // namespace

// --- schedules ---------------------------------------------------------------------------------
// (Outside the anonymous namespace so that their names show in the engine's messages.)
namespace schedule_test {

// Defines a system that appends its own name to Trace, so expected orders can be written as lists
// of system names.
#define NAMED_SYSTEM(name) \
    void name(Ctx& ctx) { ctx.res_mut<Trace>().lines.push_back(#name); }
NAMED_SYSTEM(a)
NAMED_SYSTEM(b)
NAMED_SYSTEM(c)
NAMED_SYSTEM(d)
NAMED_SYSTEM(e)
NAMED_SYSTEM(pre)
NAMED_SYSTEM(fixed)
NAMED_SYSTEM(update)
NAMED_SYSTEM(post)
NAMED_SYSTEM(last)
NAMED_SYSTEM(startup)

}  // namespace schedule_test

namespace {
using namespace schedule_test;
// A set is matched by name or value through this shared constant; b joins it and the set as a
// whole is ordered after a.
const engine::SystemSet kLate("late");

// Together the constraints leave one valid order: e before d, d before c, c before a, and a before
// b through the set. The systems are added as e, a, c, b, d, so order of addition alone would
// fail.
TEST(Schedule, ConstraintsHoldAndUnconstrainedSystemsKeepTheirOrder) {
    App app;
    app.insert_resource(Trace{});
    app.add_systems(Schedule::Update, engine::systems(e, a).chain());  // e before a
    app.add_systems(Schedule::Update, engine::system(c).before(a));
    app.add_systems(Schedule::Update, engine::system(b).in_set(kLate));
    app.add_systems(Schedule::Update, engine::system(d).after(e).before(c));
    app.configure_sets(Schedule::Update, engine::SetConfig(kLate).after(a));
    app.update();
    EXPECT_EQ(app.world().resource<Trace>().lines, (std::vector<std::string>{"e", "d", "c", "a", "b"}));
}

TEST(Schedule, ACycleIsReportedWithItsSystems) {
    App app;
    app.insert_resource(Trace{});
    app.add_systems(Schedule::Update, engine::systems(a, b).chain());
    // This closes the loop: a before b, b before c, c before a. The error appears when the
    // schedule first runs, not when the system is added.
    app.add_systems(Schedule::Update, engine::system(c).after(b).before(a));
    app.add_systems(Schedule::Update, engine::system(d));
    try {
        app.update();
        FAIL() << "no panic";
    } catch (const util::Panic& p) {
        EXPECT_NE(p.info().message.find("cycle"), std::string::npos) << p.info().message;
        EXPECT_NE(p.info().message.find("schedule_test::a(engine::Ctx&)"), std::string::npos) << p.info().message;
        EXPECT_NE(p.info().message.find("schedule_test::b(engine::Ctx&)"), std::string::npos) << p.info().message;
        EXPECT_NE(p.info().message.find("schedule_test::c(engine::Ctx&)"), std::string::npos) << p.info().message;
        // d has no constraints and is outside the loop, so the message must leave it out.
        EXPECT_EQ(p.info().message.find("schedule_test::d"), std::string::npos) << p.info().message;
    }
}

TEST(Schedule, SchedulesRunInFrameOrderAndStartupOnce) {
    App app;
    app.insert_resource(Trace{});
    // A 40 ms frame holds one 33.3 ms fixed step. The leftovers, 6.7 ms and then 13.3 ms, do not
    // add up to a second step in either frame.
    app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{40'000'000};
    // The schedules are filled in roughly the reverse of their running order, so the result cannot
    // come from the order of these calls.
    app.add_systems(Schedule::Last, last);
    app.add_systems(Schedule::PostUpdate, post);
    app.add_systems(Schedule::Update, update);
    app.add_systems(Schedule::FixedUpdate, fixed);
    app.add_systems(Schedule::PreUpdate, pre);
    app.add_systems(Schedule::Startup, startup);
    int hooks = 0;
    // The hook runs after Last, at the end of each frame.
    app.add_frame_hook([&](App& a) {
        ++hooks;
        a.world().resource_mut<Trace>().lines.push_back("hook");
    });
    app.update();
    app.update();
    EXPECT_EQ(app.world().resource<Trace>().lines,
              (std::vector<std::string>{"startup", "pre", "fixed", "update", "post", "last", "hook", "pre",
                                        "fixed", "update", "post", "last", "hook"}));
}

TEST(Schedule, RunConditionsAreTestedBeforeEachRun) {
    App app;
    app.insert_resource(Trace{});
    // a runs while Score exists; b while it does not; c, a member of b's group, also needs Frozen.
    app.add_systems(Schedule::Update, engine::system(a).run_if(engine::resource_exists<Score>()));
    // The condition on the group applies to b and c alike, while c's own condition is tested in
    // addition to it.
    app.add_systems(Schedule::Update,
                    engine::systems(b, engine::system(c).run_if(engine::resource_exists<Frozen>()))
                        .chain()
                        .run_if(engine::not_(engine::resource_exists<Score>())));
    // d removes Score between a and b, so b's condition must see the removal in the same frame.
    app.add_systems(Schedule::Update, engine::system(d).after(a).before(b));
    // Taking World directly makes the removal take effect at once, and its place between d and b
    // puts it before b's condition is tested.
    app.add_systems(Schedule::Update, engine::system([](World& w) { w.remove_resource<Score>(); }).after(d).before(b));
    app.world().insert_resource(Score{});
    app.update();
    app.world().insert_resource(Frozen{});
    app.update();
    // Frame one has Score at first: a runs, d runs, Score goes, b runs, and c is held back without
    // Frozen. In frame two Score is still gone, so a is skipped, and Frozen now lets c run after
    // b.
    EXPECT_EQ(app.world().resource<Trace>().lines, (std::vector<std::string>{"a", "d", "b", "d", "b", "c"}));
}

}  // namespace
