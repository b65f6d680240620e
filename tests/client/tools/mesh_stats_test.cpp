// Mesh statistics and the mesh-count log line.
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "client/startup/frame.hpp"
#include "client/tools/mesh_stats.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "util/log.hpp"

namespace {

namespace ms = client::mesh_stats;

// Checks how mesh asset events are summed up per kind of entity and printed as a table, and the
// log line that counts mesh entities. Events gather in the MeshStats resource, tally_entities
// moves them into per-kind totals and counts the frame, and report_text divides those totals by
// the frames. The first tests call these steps by hand on a bare world; the later ones run whole
// app updates and read the log through LogCapture. The empty structs here exist to give entities a
// component name to be labelled by.
struct Attached {};
struct Shadow {};
struct Widget {};

// Captures the log at debug level while it lives.
struct LogCapture {
    std::ostringstream out;
    LogCapture() {
        util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)},
                             [](std::string_view) { return spdlog::level::debug; });
    }
    // The sink writes into out by reference. Members are destroyed after this body has run, so
    // logging is pointed at stderr while out still exists.
    ~LogCapture() {
        util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)},
                             [](std::string_view) { return spdlog::level::info; });
    }
};

TEST(MeshStats, OnlyExactlyOneSwitchesOn) {
    const struct {
        const char* value;
        bool on;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"11", false}, {"1 ", false}, {"\xff", false}, {"1", true}};
    // Just the exact string "1" switches on; a longer string that starts with it, such as "11" or
    // "1 ", does not.
    for (const auto& c : cases) EXPECT_EQ(ms::switched_on(c.value), c.on) << (c.value ? c.value : "(unset)");

    // The shell that runs the tests may have the variable set, so it is cleared before the plugin
    // is added.
    unsetenv("ZKR_MESH_STATS");
    engine::App off;
    off.add_plugin(ms::MeshStatsPlugin{});
    EXPECT_FALSE(off.world().contains_resource<ms::MeshStats>());
}

TEST(MeshStats, ShortNamesAndKinds) {
    EXPECT_EQ(ms::short_name("client::kart::Attached"), "Attached");
    // Qualifiers go inside template arguments too, at each depth of nesting.
    EXPECT_EQ(ms::short_name("a::b::Pair<c::D, std::vector<e::F>>"), "Pair<D, vector<F>>");
    EXPECT_EQ(ms::short_name("(anonymous namespace)::Shadow"), "Shadow");
    EXPECT_EQ(ms::short_name("Plain"), "Plain");

    engine::World world;
    const engine::Entity both = world.spawn(Shadow{}, engine::Transform{}, Attached{});
    const engine::Entity engine_only = world.spawn(engine::Transform{});
    // The label is in name order, not spawn order, and leaves out the engine's Transform. An
    // entity with nothing but engine components gets "-", and one that no longer exists gets "?".
    EXPECT_EQ(ms::entity_kind(world, both), "Attached+Shadow");
    EXPECT_EQ(ms::entity_kind(world, engine_only), "-");
    world.despawn(both);
    EXPECT_EQ(ms::entity_kind(world, both), "?");
}

TEST(MeshStats, ReportTable) {
    ms::MeshStats stats;
    EXPECT_EQ(ms::report_text(stats),
              "mesh events over 1 frames, per frame: 0.0 events, 0.0 KiB\n   added  modif  remov  meshes       KiB  kind");

    // 16 kinds show 15 rows and a count of the rest; the busiest first.
    for (int i = 0; i < 16; ++i) {
        ms::KindStats& k = stats.kinds[fmt::format("K{:02}", i)];
        k.added = static_cast<std::uint64_t>(i + 1);
        k.meshes = {1, 2};
        k.size = 2048;
    }
    stats.frames = 2;
    std::string text = ms::report_text(stats);
    // K15 added 16 over 2 frames, so 8.0 a frame, and its 2048 bytes make 1.0 KiB a frame; the
    // count of 2 meshes is not divided. K14 follows with 15 / 2 = 7.5.
    EXPECT_NE(text.find("\n     8.0    0.0    0.0       2       1.0  K15\n     7.5"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  ... and 1 more kinds"), std::string::npos);
    // K00 has the fewest events, so it is the row that gets cut.
    EXPECT_EQ(text.find("K00"), std::string::npos);
    // One break between the two heading lines, one before each of the 15 rows and one before the
    // closing count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 15 + 1);
    stats.kinds.erase("K00");
    text = ms::report_text(stats);
    EXPECT_EQ(text.find("more kinds"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 15);
}

TEST(MeshStats, TallyPutsEventsDownToTheDrawersKind) {
    engine::World world;
    world.insert_resource(ms::MeshStats{});
    engine::Assets<engine::Mesh> store;
    const engine::Handle<engine::Mesh> shared = store.add({}), child_mesh = store.add({});
    const engine::Entity first = world.spawn(engine::Mesh3d{shared}, Widget{});
    // A second drawer of the same mesh. Its events must be put down to one kind, here Widget, and
    // not be counted again for Shadow.
    world.spawn(engine::Mesh3d{shared}, Shadow{});
    const engine::Entity parent = world.spawn(engine::Transform{});
    world.spawn(engine::Mesh3d{child_mesh}, Attached{}, engine::ChildOf{parent});
    (void)first;

    auto& stats = world.resource<ms::MeshStats>();
    ms::tally_entities(world);  // a frame without events only counts
    EXPECT_EQ(stats.frames, 1u);
    // No entity draws ids 999 and 998: the removal goes to "(removed)", the addition to "(no
    // Mesh3d)". With Widget and the child's kind that makes four.
    stats.events = {{shared.id(), ms::MeshChange::Modified, 100},
                    {shared.id(), ms::MeshChange::Modified, 100},
                    {child_mesh.id(), ms::MeshChange::Added, 40},
                    {999, ms::MeshChange::Removed, 0},
                    {998, ms::MeshChange::Added, 8}};
    ms::tally_entities(world);
    EXPECT_TRUE(stats.events.empty());
    EXPECT_EQ(stats.frames, 2u);
    ASSERT_EQ(stats.kinds.size(), 4u);
    EXPECT_EQ(stats.kinds["Widget"].modified, 2u);
    EXPECT_EQ(stats.kinds["Widget"].size, 200u);
    EXPECT_EQ(stats.kinds["Widget"].meshes.size(), 1u);
    // A child is labelled by its parent's kind and then its own; the parent has just a Transform,
    // hence the "-".
    EXPECT_EQ(stats.kinds["- > Attached"].added, 1u);
    EXPECT_EQ(stats.kinds["(removed)"].removed, 1u);
    EXPECT_EQ(stats.kinds["(no Mesh3d)"].added, 1u);
    EXPECT_EQ(stats.kinds["(no Mesh3d)"].size, 8u);
}

TEST(MeshStats, OneMeshModifiedEveryFrame) {
    // The switch is read while the plugin is added, so it can be unset again straight afterwards
    // and does not leak into other tests.
    setenv("ZKR_MESH_STATS", "1", 1);
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    app.add_plugin(ms::MeshStatsPlugin{});
    unsetenv("ZKR_MESH_STATS");
    ASSERT_TRUE(app.world().contains_resource<ms::MeshStats>());
    // Steps of 1 ms keep the counted updates far from the end of a report period, which would
    // reset the counts.
    app.world().resource_mut<engine::TimeUpdate>().manual = std::chrono::milliseconds(1);
    auto& store = app.world().resource<engine::Assets<engine::Mesh>>();
    engine::Mesh m;
    m.positions.resize(3);
    m.indices = {0, 1, 2};
    const engine::Handle<engine::Mesh> h = store.add(m);
    app.world().spawn(engine::Mesh3d{h}, Widget{});
    // Asking for mutable access is enough to raise a Modified event; the mesh itself is not
    // changed.
    app.add_systems(engine::Schedule::Update, engine::SystemConfigs([h](engine::Ctx& ctx) {
                        ctx.res_mut<engine::Assets<engine::Mesh>>().get_mut(h);
                    }));
    // Lets the event for adding the mesh pass first; the totals are then cleared, so the ten
    // updates below hold modifications alone.
    for (int i = 0; i < 3; ++i) app.update();
    auto& stats = app.world().resource<ms::MeshStats>();
    stats.kinds.clear();
    stats.frames = 0;
    for (int i = 0; i < 10; ++i) app.update();
    ASSERT_EQ(stats.kinds.size(), 1u);
    const ms::KindStats& k = stats.kinds.at("Widget");
    EXPECT_EQ(k.modified, 10u);
    EXPECT_EQ(k.meshes.size(), 1u);
    // Three positions of 12 bytes and three indices of 4 make 48 bytes for each event, 480 in all.
    EXPECT_EQ(k.size, 10u * (3 * 12 + 3 * 4));
    // 10 events over 10 frames give 1.0; 48 bytes a frame is about 0.05 KiB and prints as 0.0.
    EXPECT_NE(ms::report_text(stats).find("\n     0.0    1.0    0.0       1       0.0  Widget"), std::string::npos)
        << ms::report_text(stats);

    // Two seconds of real time bring one report and a fresh period.
    LogCapture log;
    app.world().resource_mut<engine::TimeUpdate>().manual = std::chrono::seconds(2);
    app.update();
    EXPECT_NE(log.out.str().find("mesh events over"), std::string::npos);
    EXPECT_EQ(stats.frames, 0u);
}

TEST(MeshCounts, LoggedOnceOnTheThirtiethRun) {
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    auto& store = app.world().resource<engine::Assets<engine::Mesh>>();
    engine::Mesh m;
    m.positions.resize(5);
    const engine::Handle<engine::Mesh> h = store.add(m);
    // An entity without a Visibility counts as visible. The hidden one shares the mesh without
    // adding its 5 vertices again, and the empty handle counts as an entity but brings no
    // vertices.
    app.world().spawn(engine::Mesh3d{h});
    app.world().spawn(engine::Mesh3d{h}, engine::Visibility::Hidden);
    app.world().spawn(engine::Mesh3d{engine::Handle<engine::Mesh>{}}, engine::Visibility::Visible);
    app.add_systems(engine::Schedule::Update, client::frame::log_mesh_counts);

    LogCapture log;
    for (int i = 0; i < 29; ++i) app.update();
    EXPECT_EQ(log.out.str().find("mesh entities"), std::string::npos);
    app.update();
    EXPECT_NE(log.out.str().find("3 mesh entities, 2 visible, 5 vertices"), std::string::npos) << log.out.str();
    for (int i = 0; i < 5; ++i) app.update();
    const std::string text = log.out.str();
    // The first and the last match are the same one, so the line was written once; that it is
    // there at all was checked above.
    EXPECT_EQ(text.find("mesh entities"), text.rfind("mesh entities"));

    // A world without a mesh store gives zeros instead of failing.
    engine::World empty;
    const client::frame::MeshCounts zero = client::frame::count_meshes(empty);
    EXPECT_EQ(zero.entities, 0u);
    EXPECT_EQ(zero.visible, 0u);
    EXPECT_EQ(zero.vertices, 0u);
}

}  // namespace
