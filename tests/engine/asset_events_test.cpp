// Mesh asset events as messages, and the component name registry.
#include <gtest/gtest.h>

#include "engine/app/app.hpp"
#include "engine/ecs/system.hpp"
#include "engine/render/plugin.hpp"

namespace {

// Marker sits directly in the anonymous namespace and Tagged one level deeper, so the name test
// covers both a plain and a nested qualified name.
struct Marker {};
namespace inner {
struct Tagged {
    int v = 0;
};
}  // namespace inner

TEST(AssetEvents, MeshChangesReachEveryReaderOnceInOrder) {
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    auto& meshes = app.world().resource<engine::Assets<engine::Mesh>>();
    engine::Handle<engine::Mesh> kept = meshes.add(engine::Mesh{});
    engine::Handle<engine::Mesh> dropped = meshes.add(engine::Mesh{});
    // Asking for mutable access is enough to record Modified; nothing is written through the
    // result.
    meshes.get_mut(kept);
    // Both ids are copied here because resetting the handle below would lose the id that the
    // Removed event is compared with.
    const std::uint64_t kept_id = kept.id(), dropped_id = dropped.id();
    // Letting go of the sole handle is what leads to the Removed event.
    dropped = {};

    // Two readers with cursors of their own; each sees every event exactly once.
    std::vector<engine::AssetEvent<engine::Mesh>> a, b;
    app.add_systems(engine::Schedule::Update, engine::SystemConfigs([&a](engine::Ctx& ctx) {
                        for (const auto& e : ctx.read<engine::AssetEvent<engine::Mesh>>()) a.push_back(e);
                    }));
    app.add_systems(engine::Schedule::Last, engine::SystemConfigs([&b](engine::Ctx& ctx) {
                        for (const auto& e : ctx.read<engine::AssetEvent<engine::Mesh>>()) b.push_back(e);
                    }));
    // One reader runs in Update and the other in Last, and the extra frames would expose an event
    // delivered twice.
    for (int i = 0; i < 4; ++i) app.update();

    using C = engine::AssetChange;
    const std::vector<engine::AssetEvent<engine::Mesh>> want{
        {kept_id, C::Added}, {dropped_id, C::Added}, {kept_id, C::Modified}, {dropped_id, C::Removed}};
    EXPECT_EQ(a, want);
    EXPECT_EQ(b, want);

    // Stores nobody drains keep no events.
    engine::Assets<engine::Image> images;
    images.add(engine::Image{});
    EXPECT_TRUE(images.take_events().empty());
}

TEST(ComponentRegistry, ListsAnEntitysTypesWithTheirNames) {
    engine::World world;
    const engine::Entity e = world.spawn(inner::Tagged{1}, Marker{});
    const engine::Entity other = world.spawn(Marker{});
    const std::vector<engine::TypeIndex> types = world.component_types(e);
    ASSERT_EQ(types.size(), 2u);
    std::vector<std::string> names;
    for (engine::TypeIndex t : types) names.push_back(world.component_name(t).value());
    // Sorting frees the check from storage order; 'M' sorts before 'i', so Marker comes first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names[0], "(anonymous namespace)::Marker");
    EXPECT_EQ(names[1], "(anonymous namespace)::inner::Tagged");
    EXPECT_EQ(world.component_types(other).size(), 1u);

    world.despawn(e);
    // A despawned entity gives an empty list, and an index that no type has gives an empty
    // optional, rather than a panic.
    EXPECT_TRUE(world.component_types(e).empty());
    EXPECT_FALSE(world.component_name(100000).has_value());
}

}  // namespace
