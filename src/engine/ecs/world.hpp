#pragma once
// The world: entities with generational ids, components in one sparse set per type, resources (one
// value per type) with change ticks, double-buffered messages, observers of component additions and
// removals, and one-shot systems registered under an id.
//
// The change tick counts system runs: each run of a system gets the next tick, a resource written
// by it records that tick, and the system sees a resource as changed when the resource's tick is
// newer than the system's previous run. Components carry the same ticks per value (see storage.hpp):
// insertion and mutable access (`get` on a non-const world, mutable query terms) mark them.
//
// The hierarchy: `ChildOf` on a child names its parent, and the parent's `Children` lists its
// children in the order they were attached. The world keeps `Children` in step with every insertion,
// replacement and removal of `ChildOf`; nobody else writes it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/ecs/entity.hpp"
#include "engine/ecs/messages.hpp"
#include "engine/ecs/storage.hpp"
#include "engine/ecs/type_id.hpp"
#include "util/panic.hpp"

namespace engine {

class World;
struct SystemConfigs;

// Handle of a system registered to be run on request.
struct SystemId {
    std::uint32_t index = UINT32_MAX;
    friend bool operator==(SystemId, SystemId) = default;
};

// Observer triggers: the component was added (it was absent), is about to be replaced by an
// insertion (the old value is still there), was inserted (added or replaced), or is about to be
// removed (still there).
struct OnAdd {};
struct OnReplace {};
struct OnInsert {};
struct OnRemove {};
using Observer = std::function<void(World&, Entity)>;

class World {
public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // --- entities -------------------------------------------------------------------------------
    Entity spawn();
    template <class... C>
    Entity spawn(C... components) {
        Entity e = spawn();
        (insert(e, std::move(components)), ...);
        return e;
    }
    // Removes the entity and all its components (OnRemove observers run first). False when the id
    // is stale.
    bool despawn(Entity e);
    // Despawns the entity and every entity below it in the hierarchy, the deepest first.
    bool despawn_with_descendants(Entity e);
    bool alive(Entity e) const;
    std::size_t entity_count() const { return live_; }

    // Thread-safe: hands out an id that becomes a live entity at the next flush (commands use it).
    Entity reserve_entity();
    // Makes reserved ids live. Every structural operation calls it first.
    void flush_entities();

    // --- components -----------------------------------------------------------------------------
    // Adds or replaces the entity's component; OnAdd observers run when it was not there before.
    template <class T>
    void insert(Entity e, T value) {
        flush_entities();
        if (!alive(e)) util::panic(fmt::format("insert {} on entity {}, which does not exist", type_name<T>(), e));
        auto& s = storage<T>();
        const TypeIndex t = type_index<T>();
        if (s.contains(e)) trigger(on_replace_, t, e);
        if (s.insert(e, std::move(value), change_tick())) trigger(on_add_, t, e);
        trigger(on_insert_, t, e);
    }
    // Writes the value only when it differs from the present one (or there is none), so that an
    // unchanged value does not count as a change. True when it wrote.
    template <class T>
    bool set_if_neq(Entity e, T value) {
        if (const T* old = std::as_const(*this).get<T>(e); old && *old == value) return false;
        insert(e, std::move(value));
        return true;
    }
    // Removes the component (OnRemove observers run while it is still there); false when absent.
    template <class T>
    bool remove(Entity e) {
        auto* s = try_storage<T>();
        if (!s || !s->contains(e)) return false;
        trigger(on_remove_, type_index<T>(), e);
        return s->erase(e);
    }
    // Mutable access marks the component changed; read through a const world to avoid that.
    template <class T>
    T* get(Entity e) {
        auto* s = try_storage<T>();
        T* v = s ? s->get(e) : nullptr;
        if (v) s->ticks_of(v).changed = change_tick();
        return v;
    }
    template <class T>
    const T* get(Entity e) const {
        auto* s = try_storage<T>();
        return s ? s->get(e) : nullptr;
    }
    // Ticks of the entity's component; zeros when absent.
    template <class T>
    ComponentTicks ticks(Entity e) const {
        auto* s = try_storage<T>();
        return s ? s->ticks_of(e) : ComponentTicks{};
    }
    template <class T>
    bool has(Entity e) const {
        auto* s = try_storage<T>();
        return s && s->contains(e);
    }

    // The component types the entity has, in type-index order (the order every entity's list
    // follows); empty for a dead entity.
    std::vector<TypeIndex> component_types(Entity e) const;
    // The registry of component names: the demangled name of a component type that has a storage
    // in this world, or nothing when the world never stored one.
    std::optional<std::string> component_name(TypeIndex t) const;

    template <class T>
    SparseSet<T>* try_storage() const {
        TypeIndex t = type_index<T>();
        return t < storages_.size() ? static_cast<SparseSet<T>*>(storages_[t].get()) : nullptr;
    }
    template <class T>
    SparseSet<T>& storage() {
        TypeIndex t = type_index<T>();
        if (t >= storages_.size()) storages_.resize(t + 1);
        if (!storages_[t]) storages_[t] = std::make_unique<SparseSet<T>>();
        return *static_cast<SparseSet<T>*>(storages_[t].get());
    }

    // --- resources ------------------------------------------------------------------------------
    // Inserts or replaces; the resource counts as changed.
    template <class T>
    T& insert_resource(T value) {
        TypeIndex t = type_index<T>();
        if (t >= resources_.size()) resources_.resize(t + 1);
        resources_[t] = std::make_unique<ResourceBox<T>>(std::move(value), change_tick());
        return static_cast<ResourceBox<T>*>(resources_[t].get())->value;
    }
    // Inserts a default-constructed value unless one exists.
    template <class T>
    T& init_resource() {
        if (T* r = try_resource<T>()) return *r;
        return insert_resource(T{});
    }
    template <class T>
    bool remove_resource() {
        TypeIndex t = type_index<T>();
        if (t >= resources_.size() || !resources_[t]) return false;
        resources_[t].reset();
        return true;
    }
    template <class T>
    bool contains_resource() const {
        TypeIndex t = type_index<T>();
        return t < resources_.size() && resources_[t];
    }
    // Access without marking the resource changed.
    template <class T>
    T* try_resource() const {
        auto* b = box<T>();
        return b ? &b->value : nullptr;
    }
    template <class T>
    T& resource() const {
        if (T* r = try_resource<T>()) return *r;
        util::panic(fmt::format("resource {} does not exist", type_name<T>()));
    }
    // Access that marks the resource changed at the current tick.
    template <class T>
    T& resource_mut() {
        auto* b = box<T>();
        if (!b) util::panic(fmt::format("resource {} does not exist", type_name<T>()));
        b->changed = change_tick();
        return b->value;
    }
    template <class T>
    void mark_changed(std::uint64_t tick) {
        if (auto* b = box<T>()) b->changed = tick;
    }
    // Tick of the last insertion or mutable access; 0 when the resource does not exist.
    template <class T>
    std::uint64_t resource_changed_tick() const {
        auto* b = box<T>();
        return b ? b->changed : 0;
    }

    // --- messages -------------------------------------------------------------------------------
    // The store of M, made on first use. Safe while systems run in parallel: stores are found
    // through a fixed table, so making one never moves another.
    template <class M>
    Messages<M>& messages() {
        TypeIndex t = type_index<M>();
        if (t >= max_message_types) util::panic("too many types for the message table");
        MessagesBase* p = message_table_[t].load(std::memory_order_acquire);
        if (!p) p = make_messages(t, [] { return std::unique_ptr<MessagesBase>(new Messages<M>()); });
        return *static_cast<Messages<M>*>(p);
    }
    template <class M>
    void write(M message) {
        messages<M>().write(std::move(message));
    }
    // The messages from `cursor` on, moving the cursor to the end.
    template <class M>
    MessageRange<M> read(std::uint64_t& cursor) {
        auto& m = messages<M>();
        std::uint64_t begin = std::max(cursor, m.oldest_id());
        cursor = m.end_id();
        return {&m, begin, cursor};
    }
    // Swaps the buffers of every message type.
    void update_messages();

    // --- observers ------------------------------------------------------------------------------
    template <class Trigger, class C>
    void observe(Observer fn) {
        static_assert(std::is_same_v<Trigger, OnAdd> || std::is_same_v<Trigger, OnRemove> ||
                      std::is_same_v<Trigger, OnReplace> || std::is_same_v<Trigger, OnInsert>);
        auto& table = std::is_same_v<Trigger, OnAdd>       ? on_add_
                      : std::is_same_v<Trigger, OnRemove>  ? on_remove_
                      : std::is_same_v<Trigger, OnReplace> ? on_replace_
                                                           : on_insert_;
        TypeIndex t = type_index<C>();
        if (t >= table.size()) table.resize(t + 1);
        table[t].push_back(std::move(fn));
    }

    // --- one-shot systems -----------------------------------------------------------------------
    // Registers the (single) system of `configs`; it keeps its own state between runs.
    SystemId register_system(SystemConfigs configs);
    // Runs it now and applies its commands. Panics for an unknown id or when it is already running.
    void run_system(SystemId id);

    // --- ticks ----------------------------------------------------------------------------------
    std::uint64_t change_tick() const { return tick_.load(std::memory_order_relaxed); }
    // The tick for a system run that starts now. Everything done after it (the system's commands,
    // changes made from outside any system) gets a later tick, so the system sees those as changes
    // on its next run, but not its own writes.
    std::uint64_t next_tick() { return tick_.fetch_add(1, std::memory_order_relaxed); }

private:
    struct ResourceBase {
        explicit ResourceBase(std::uint64_t t) : changed(t) {}
        virtual ~ResourceBase() = default;
        std::uint64_t changed;
    };
    template <class T>
    struct ResourceBox final : ResourceBase {
        ResourceBox(T v, std::uint64_t t) : ResourceBase(t), value(std::move(v)) {}
        T value;
    };
    template <class T>
    ResourceBox<T>* box() const {
        TypeIndex t = type_index<T>();
        return t < resources_.size() ? static_cast<ResourceBox<T>*>(resources_[t].get()) : nullptr;
    }

    struct Slot {
        std::uint32_t generation = 0;
        bool alive = false;
        bool despawning = false;
    };

    void trigger(std::vector<std::vector<Observer>>& table, TypeIndex t, Entity e);
    void drop_components();

    std::vector<Slot> slots_;
    std::size_t live_ = 0;
    std::mutex alloc_mutex_;
    std::vector<std::uint32_t> free_;
    std::vector<Entity> reserved_;
    std::uint32_t next_index_ = 0;
    std::atomic<bool> has_reserved_{false};

    std::vector<std::unique_ptr<StorageBase>> storages_;
    std::vector<std::unique_ptr<ResourceBase>> resources_;
    static constexpr std::size_t max_message_types = std::size_t{1} << 14;
    MessagesBase* make_messages(TypeIndex t, std::unique_ptr<MessagesBase> (*make)());
    std::unique_ptr<std::atomic<MessagesBase*>[]> message_table_;
    std::mutex message_mutex_;
    std::vector<std::unique_ptr<MessagesBase>> messages_;  // owned, in order of creation
    std::vector<std::vector<Observer>> on_add_, on_remove_, on_replace_, on_insert_;

    struct OneShots;
    std::unique_ptr<OneShots> one_shots_;

    std::atomic<std::uint64_t> tick_{1};
};

}  // namespace engine
