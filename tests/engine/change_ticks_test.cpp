#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/engine.hpp"

namespace {

using engine::Entity;
using engine::World;

struct Hp {
    int v = 0;
    friend bool operator==(const Hp&, const Hp&) = default;
};
struct Tag {};

// A system that records what its Added/Changed filters let through on each run.
struct Seen {
    std::vector<int> added, changed;
};

TEST(ChangeTicks, AddedAndChangedFollowInsertsWritesAndSetIfNeq) {
    World w;
    Seen seen;
    auto id = w.register_system([&seen](engine::Ctx& ctx) {
        seen.added.clear();
        seen.changed.clear();
        for (auto [h] : ctx.query<const Hp, engine::Added<Hp>>()) seen.added.push_back(h.v);
        for (auto [h] : ctx.query<const Hp, engine::Changed<Hp>>()) seen.changed.push_back(h.v);
        std::sort(seen.changed.begin(), seen.changed.end());
    });
    Entity a = w.spawn(Hp{1});
    Entity b = w.spawn(Hp{2}, Tag{});
    w.run_system(id);
    EXPECT_EQ(seen.added, (std::vector<int>{1, 2}));
    EXPECT_EQ(seen.changed, (std::vector<int>{1, 2}));

    w.run_system(id);  // nothing happened meanwhile
    EXPECT_TRUE(seen.added.empty());
    EXPECT_TRUE(seen.changed.empty());

    // Reads through const access do not count; a mutable get does; an equal set_if_neq does not.
    (void)std::as_const(w).get<Hp>(a);
    EXPECT_FALSE(w.set_if_neq(b, Hp{2}));
    w.run_system(id);
    EXPECT_TRUE(seen.changed.empty());
    w.get<Hp>(a)->v = 5;
    EXPECT_TRUE(w.set_if_neq(b, Hp{7}));
    w.run_system(id);
    EXPECT_TRUE(seen.added.empty());
    EXPECT_EQ(seen.changed, (std::vector<int>{5, 7}));

    // Mut marks only when written; the mutable plain term marks everything it hands out.
    auto writer = w.register_system([](engine::Ctx& ctx) {
        for (auto [h] : ctx.query<engine::Mut<Hp>>())
            if (h.read().v == 5) h.set_if_neq(Hp{5});  // equal: no change
    });
    w.run_system(writer);
    w.run_system(id);
    EXPECT_TRUE(seen.changed.empty());
    auto toucher = w.register_system([](engine::Ctx& ctx) {
        for (auto [h] : ctx.query<Hp, engine::With<Tag>>()) (void)h;
    });
    w.run_system(toucher);
    w.run_system(id);
    EXPECT_EQ(seen.changed, (std::vector<int>{7}));

    // A value removed and added again is new.
    w.remove<Hp>(a);
    w.insert(a, Hp{9});
    w.run_system(id);
    EXPECT_EQ(seen.added, (std::vector<int>{9}));
}

std::vector<Entity> children_of(const World& w, Entity e) {
    const auto* c = w.get<engine::Children>(e);
    return c ? c->entities : std::vector<Entity>{};
}

TEST(Hierarchy, ChildrenFollowChildOfInOrder) {
    World w;
    Entity p = w.spawn();
    Entity q = w.spawn();
    Entity a = w.spawn(engine::ChildOf{p});
    Entity b = w.spawn(engine::ChildOf{p});
    Entity c = w.spawn(engine::ChildOf{p});
    EXPECT_EQ(children_of(w, p), (std::vector<Entity>{a, b, c}));

    w.insert(b, engine::ChildOf{q});  // reparent
    EXPECT_EQ(children_of(w, p), (std::vector<Entity>{a, c}));
    EXPECT_EQ(children_of(w, q), (std::vector<Entity>{b}));
    w.insert(a, engine::ChildOf{p});  // again under the same parent: to the end
    EXPECT_EQ(children_of(w, p), (std::vector<Entity>{c, a}));
    w.despawn(c);
    w.remove<engine::ChildOf>(a);
    EXPECT_FALSE(w.has<engine::Children>(p));

    // Despawning with descendants takes the whole subtree and nothing else.
    Entity d = w.spawn(engine::ChildOf{b});
    Entity e = w.spawn(engine::ChildOf{d});
    EXPECT_TRUE(w.despawn_with_descendants(q));
    for (Entity gone : {q, b, d, e}) EXPECT_FALSE(w.alive(gone));
    EXPECT_TRUE(w.alive(p));
    EXPECT_TRUE(w.alive(a));
    EXPECT_EQ(w.entity_count(), 2u);

    // Commands do the same.
    engine::CommandQueue queue;
    engine::Commands cmd(w, queue);
    Entity f = cmd.spawn(engine::ChildOf{p});
    queue.apply(w);
    EXPECT_EQ(children_of(w, p), (std::vector<Entity>{f}));
    cmd.entity(p).despawn_with_descendants();
    queue.apply(w);
    EXPECT_FALSE(w.alive(f));
}

}  // namespace
