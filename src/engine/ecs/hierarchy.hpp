#pragma once
// Parent and children. Put `ChildOf` on a child; the world then lists it, in the order of
// attachment, in the parent's `Children` (made when the first child arrives, dropped with the last).
// Replacing `ChildOf` moves the child to the end of its new parent's list; removing it, or
// despawning the child, takes it out. Despawning a parent alone leaves its children in place with a
// `ChildOf` that names a dead entity; `despawn_with_descendants` takes them along.
#include <vector>

#include "engine/ecs/entity.hpp"

namespace engine {

struct ChildOf {
    Entity parent;
    friend bool operator==(const ChildOf&, const ChildOf&) = default;
};

// Kept by the world; read it, never write it.
struct Children {
    std::vector<Entity> entities;
    friend bool operator==(const Children&, const Children&) = default;
};

class World;
// Installs the observers that keep `Children` (the world does so when it is made).
void install_hierarchy(World& world);

}  // namespace engine
