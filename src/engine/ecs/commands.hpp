#pragma once
// Deferred changes to the world's structure. A system queues them while it runs (queries and
// resources stay valid meanwhile) and they are applied, in the order queued, as soon as the system
// returns, before the next system runs.
#include <functional>
#include <vector>

#include "engine/ecs/world.hpp"

namespace engine {

class CommandQueue {
public:
    void push(std::function<void(World&)> command) { queue_.push_back(std::move(command)); }
    bool empty() const { return queue_.empty(); }
    // Runs every queued command in order; commands queued meanwhile run after them.
    void apply(World& world);

private:
    std::vector<std::function<void(World&)>> queue_;
};

class Commands;

class EntityCommands {
public:
    EntityCommands(Commands& commands, Entity id) : commands_(commands), id_(id) {}
    Entity id() const { return id_; }
    template <class T>
    EntityCommands& insert(T component);
    template <class T>
    EntityCommands& remove();
    void despawn();
    void despawn_with_descendants();

private:
    Commands& commands_;
    Entity id_;
};

class Commands {
public:
    // `entities_fixed`: the system runs beside others without having declared that it spawns or
    // despawns, so any attempt to is a programming error.
    Commands(World& world, CommandQueue& queue, bool entities_fixed = false)
        : world_(&world), queue_(&queue), entities_fixed_(entities_fixed) {}

    // The id is valid at once; the entity and its components exist once the commands are applied.
    template <class... C>
    Entity spawn(C... components) {
        check_entities("spawn");
        Entity e = world_->reserve_entity();
        add([e, ... cs = std::move(components)](World& w) mutable {
            w.flush_entities();
            (w.insert(e, std::move(cs)), ...);
        });
        return e;
    }
    EntityCommands entity(Entity e) { return {*this, e}; }
    void despawn(Entity e) {
        check_entities("despawn");
        add([e](World& w) { w.despawn(e); });
    }
    void despawn_with_descendants(Entity e) {
        check_entities("despawn");
        add([e](World& w) { w.despawn_with_descendants(e); });
    }
    template <class T>
    void insert_resource(T value) {
        add([v = std::move(value)](World& w) mutable { w.insert_resource(std::move(v)); });
    }
    template <class T>
    void init_resource() {
        add([](World& w) { w.init_resource<T>(); });
    }
    template <class T>
    void remove_resource() {
        add([](World& w) { w.remove_resource<T>(); });
    }
    void run_system(SystemId id) {
        add([id](World& w) { w.run_system(id); });
    }
    // Any change to the world, run in order with the others.
    void add(std::function<void(World&)> command) { queue_->push(std::move(command)); }

private:
    void check_entities(const char* what) const {
        if (entities_fixed_) undeclared_entities(what);
    }
    [[noreturn]] static void undeclared_entities(const char* what);

    World* world_;
    CommandQueue* queue_;
    bool entities_fixed_;
};

// Changes to an entity that has been despawned before they are applied are dropped: the entity's
// owner decided it is gone, and the late change has nothing left to act on.
template <class T>
EntityCommands& EntityCommands::insert(T component) {
    commands_.add([e = id_, c = std::move(component)](World& w) mutable {
        w.flush_entities();
        if (w.alive(e)) w.insert(e, std::move(c));
    });
    return *this;
}
template <class T>
EntityCommands& EntityCommands::remove() {
    commands_.add([e = id_](World& w) { w.remove<T>(e); });
    return *this;
}
inline void EntityCommands::despawn() { commands_.despawn(id_); }
inline void EntityCommands::despawn_with_descendants() { commands_.despawn_with_descendants(id_); }

}  // namespace engine
