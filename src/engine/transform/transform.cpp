#include "engine/transform/transform.hpp"

#include <map>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "engine/ecs/query.hpp"
#include "engine/ecs/world.hpp"
#include "util/panic.hpp"

namespace engine {

glm::mat4 Transform::matrix() const {
    return glm::scale(glm::translate(glm::mat4(1.0f), translation) * glm::mat4_cast(rotation), scale);
}

Transform& Transform::look_at(glm::vec3 target, glm::vec3 up) {
    const glm::vec3 forward = target - translation;
    if (glm::length(forward) <= 0.0f) return *this;
    const glm::vec3 dir = glm::normalize(forward);
    // Looking along `up` leaves the roll open; without another up the rotation would degenerate
    // (a camera looking straight down would squash the view). Take the first that is not parallel.
    for (glm::vec3 other : {glm::vec3(0.0f, 0.0f, -1.0f), glm::vec3(1.0f, 0.0f, 0.0f)}) {
        if (glm::length(glm::cross(up, dir)) > 1e-4f * glm::length(up)) break;
        up = other;
    }
    // quatLookAtRH gives the rotation that points -Z along the direction.
    rotation = glm::quatLookAtRH(dir, up);
    return *this;
}

void propagate_transforms(World& world) {
    // Reads go through a const world so that they do not count as changes.
    const World& cworld = world;
    std::vector<Entity> entities;
    for (auto [e, t] : Query<Entity, const Transform>(world)) entities.push_back(e);
    std::map<Entity, glm::mat4> done;
    std::vector<Entity> chain;
    for (Entity e : entities) {
        if (done.contains(e)) continue;
        // Walk up to the first ancestor already computed or to a root, then come back down.
        chain.clear();
        Entity at = e;
        glm::mat4 base(1.0f);
        while (true) {
            if (auto it = done.find(at); it != done.end()) {
                base = it->second;
                break;
            }
            if (chain.size() > entities.size()) util::panic("the transform hierarchy has a cycle");
            const Transform* t = cworld.get<Transform>(at);
            if (t == nullptr) break;  // a parent without a transform sits at the origin
            chain.push_back(at);
            const ChildOf* parent = cworld.get<ChildOf>(at);
            if (parent == nullptr || !world.alive(parent->parent)) break;
            at = parent->parent;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            base = base * cworld.get<Transform>(*it)->matrix();
            done.emplace(*it, base);
        }
    }
    for (auto& [e, m] : done) {
        world.set_if_neq(e, GlobalTransform{m});
    }
}

void TransformPlugin::build(App& app) {
    app.add_systems(Schedule::PostUpdate, SystemConfigs(&propagate_transforms).in_set(transform_propagate));
}

bool visible_in_hierarchy(const World& world, Entity e) {
    for (int depth = 0; depth < 1024; ++depth) {
        const Visibility* v = world.get<Visibility>(e);
        if (v != nullptr && *v == Visibility::Hidden) return false;
        if (v != nullptr && *v == Visibility::Visible) return true;
        const ChildOf* parent = world.get<ChildOf>(e);
        if (parent == nullptr || !world.alive(parent->parent)) return true;
        e = parent->parent;
    }
    util::panic("the visibility hierarchy has a cycle");
}

}  // namespace engine
