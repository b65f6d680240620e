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
struct Access;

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
    // `checked`: the declared access of a system that runs beside others. What its commands change
    // in the world's structure must be declared, as what it reads and writes is: which entities
    // exist and which components they carry by writing Entities, a resource by writing its type.
    // Then the systems that see that change conflict with it and run after it, as on one thread.
    Commands(World& world, CommandQueue& queue, const Access* checked = nullptr)
        : world_(&world), queue_(&queue), checked_(checked) {}

    // The id is valid at once; the entity and its components exist once the commands are applied.
    template <class... C>
    Entity spawn(C... components) {
        check_entities("spawn entities");
        Entity e = world_->reserve_entity();
        add([e, ... cs = std::move(components)](World& w) mutable {
            w.flush_entities();
            (w.insert(e, std::move(cs)), ...);
        });
        return e;
    }
    EntityCommands entity(Entity e) { return {*this, e}; }
    void despawn(Entity e) {
        check_entities("despawn entities");
        add([e](World& w) { w.despawn(e); });
    }
    void despawn_with_descendants(Entity e) {
        check_entities("despawn entities");
        add([e](World& w) { w.despawn_with_descendants(e); });
    }
    template <class T>
    void insert_resource(T value) {
        check_resource<T>("insert");
        add([v = std::move(value)](World& w) mutable { w.insert_resource(std::move(v)); });
    }
    template <class T>
    void init_resource() {
        check_resource<T>("insert");
        add([](World& w) { w.init_resource<T>(); });
    }
    template <class T>
    void remove_resource() {
        check_resource<T>("remove");
        add([](World& w) { w.remove_resource<T>(); });
    }
    // A system run this way may change anything, which no declaration covers: only a system that
    // runs alone may queue one.
    void run_system(SystemId id) {
        if (checked_) one_shot_beside_others();
        add([id](World& w) { w.run_system(id); });
    }
    // Any change to the world, run in order with the others. Nothing checks what it changes: under
    // the multi-threaded executor the system declares that it writes what the command changes
    // (Entities for entities and their components), as the commands above require.
    void add(std::function<void(World&)> command) { queue_->push(std::move(command)); }

private:
    friend class EntityCommands;
    void check_entities(const char* what) const {
        if (checked_ && !declares_entities(*checked_)) undeclared_entities(what);
    }
    template <class T>
    void check_resource(const char* what) const {
        if (checked_ && !declares_write(*checked_, type_index<T>())) undeclared_resource(type_name<T>(), what);
    }
    static bool declares_entities(const Access& access);
    static bool declares_write(const Access& access, TypeIndex t);
    [[noreturn]] static void undeclared_entities(const char* what);
    [[noreturn]] static void undeclared_resource(const std::string& type, const char* what);
    [[noreturn]] static void one_shot_beside_others();

    World* world_;
    CommandQueue* queue_;
    const Access* checked_;
};

// Changes to an entity that has been despawned before they are applied are dropped: the entity's
// owner decided it is gone, and the late change has nothing left to act on.
template <class T>
EntityCommands& EntityCommands::insert(T component) {
    commands_.check_entities("insert components");
    commands_.add([e = id_, c = std::move(component)](World& w) mutable {
        w.flush_entities();
        if (w.alive(e)) w.insert(e, std::move(c));
    });
    return *this;
}
template <class T>
EntityCommands& EntityCommands::remove() {
    commands_.check_entities("remove components");
    commands_.add([e = id_](World& w) { w.remove<T>(e); });
    return *this;
}
inline void EntityCommands::despawn() { commands_.despawn(id_); }
inline void EntityCommands::despawn_with_descendants() { commands_.despawn_with_descendants(id_); }

}  // namespace engine
