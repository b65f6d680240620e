/*
 * Runs the entity lifecycle, the parent/child links, observer dispatch and system execution on the
 * calling thread. Entity ids are reserved under a mutex and become live only at a flush, which
 * spawning, despawning and applying commands perform first. Despawning runs removal observers,
 * then erases components, then frees the index under a new generation. The hierarchy is kept in
 * step by ordinary observers that the constructor installs. A system run takes a tick, executes
 * the body and afterwards applies the commands it queued.
 */
#include "engine/ecs/world.hpp"

#include <atomic>
#include <cxxabi.h>
#include <dlfcn.h>

#include "engine/ecs/commands.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/system.hpp"

namespace engine {

namespace detail {
// Relaxed order is enough: callers need distinct numbers only, and the static in type_index keeps
// each type's number after its first call.
TypeIndex next_type_index() {
    static std::atomic<TypeIndex> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// A name that cannot be demangled comes back unchanged. The demangler allocates its result with
// malloc, hence the free after copying.
std::string demangle(const char* mangled) {
    int status = 0;
    char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status != 0 || !out) return mangled;
    std::string s(out);
    std::free(out);
    return s;
}
}  // namespace detail

// Storages sit at their type's index, so walking them in order yields ascending type indices
// without a sort.
std::vector<TypeIndex> World::component_types(Entity e) const {
    std::vector<TypeIndex> out;
    if (!alive(e)) return out;
    for (const auto& s : storages_)
        if (s && s->contains(e)) out.push_back(s->type());
    return out;
}

std::optional<std::string> World::component_name(TypeIndex t) const {
    if (t >= storages_.size() || !storages_[t]) return std::nullopt;
    return storages_[t]->name();
}

// Each system is held by pointer, so its address survives growth of the vector.
struct World::OneShots {
    std::vector<std::unique_ptr<System>> systems;
};

// make_unique zeroes the message table, and a null entry means that no store has been made yet.
// The hierarchy observers go in last, once every member exists.
World::World()
    : message_table_(std::make_unique<std::atomic<MessagesBase*>[]>(max_message_types)),
      one_shots_(std::make_unique<OneShots>()) {
    install_hierarchy(*this);
}

World::~World() {
    // Components and resources may hold handles into each other; drop components first, the way
    // despawning would, but without running observers on a world that is going away.
    storages_.clear();
    resources_.clear();
}

Entity World::spawn() {
    Entity e = reserve_entity();
    flush_entities();
    return e;
}

// Leaves slots_ alone: a fresh index may lie beyond its end until flush_entities grows it. A
// recycled index takes the generation that despawn already raised, while a fresh one starts at 0,
// matching a new Slot.
Entity World::reserve_entity() {
    std::lock_guard lock(alloc_mutex_);
    Entity e;
    if (!free_.empty()) {
        e.index = free_.back();
        free_.pop_back();
        e.generation = slots_[e.index].generation;
    } else {
        if (next_index_ == UINT32_MAX) util::panic("out of entity ids");
        e.index = next_index_++;
        e.generation = 0;
    }
    reserved_.push_back(e);
    has_reserved_.store(true, std::memory_order_release);
    return e;
}

// The flag lets the frequent call with nothing reserved skip the mutex. alive() reads slots_
// without that mutex, so a flush must not overlap such reads on other threads.
void World::flush_entities() {
    if (!has_reserved_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(alloc_mutex_);
    if (slots_.size() < next_index_) slots_.resize(next_index_);
    for (Entity e : reserved_) {
        slots_[e.index].alive = true;
        ++live_;
    }
    reserved_.clear();
    has_reserved_.store(false, std::memory_order_release);
}

// The generation tells a stale handle from the index's present owner: after index 5, generation 0
// is despawned, the next holder gets generation 1 and the old handle fails here.
bool World::alive(Entity e) const {
    return e.index < slots_.size() && slots_[e.index].alive && slots_[e.index].generation == e.generation;
}

bool World::despawn(Entity e) {
    flush_entities();
    if (!alive(e) || slots_[e.index].despawning) return false;
    // Observers see the entity whole: every removal observer runs before anything is taken away.
    // Meanwhile a despawn of the same entity (by an observer) has nothing left to do.
    {
        // Keeps the vector and index instead of a Slot reference, because an observer that spawns
        // may reallocate slots_. The destructor clears the mark even if an observer throws.
        struct Mark {
            std::vector<Slot>& slots;
            std::uint32_t index;
            ~Mark() { slots[index].despawning = false; }
        } mark{slots_, e.index};
        slots_[e.index].despawning = true;
        // Indexed, not range-based: an observer may insert a component type new to this world and
        // grow storages_.
        for (std::size_t t = 0; t < storages_.size(); ++t)
            if (storages_[t] && storages_[t]->contains(e)) trigger(on_remove_, t, e);
    }
    for (auto& s : storages_)
        if (s) s->erase(e);
    // Looked up only after the observers have run, since they may have moved the slots.
    Slot& slot = slots_[e.index];
    slot.alive = false;
    ++slot.generation;
    --live_;
    std::lock_guard lock(alloc_mutex_);
    free_.push_back(e.index);
    return true;
}

bool World::despawn_with_descendants(Entity root) {
    flush_entities();
    if (!alive(root)) return false;
    // Collected first: despawning a child edits its parent's list.
    std::vector<Entity> order{root};
    // Breadth-first, so parents precede their children: A with children B and C, and D under B,
    // gives A, B, C, D, despawned as D, C, B, A. A tree cannot list more entities than are live,
    // so a longer list proves a cycle.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order.size() > live_) util::panic("the hierarchy has a cycle");
        if (const Children* c = std::as_const(*this).get<Children>(order[i]))
            order.insert(order.end(), c->entities.begin(), c->entities.end());
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) despawn(*it);
    return true;
}

namespace {
// Runs while the old ChildOf is still stored, which is how it finds the parent to unlink. Reads go
// through a const world so that Children is marked changed only when it is really edited. Losing
// the last child removes Children altogether instead of leaving an empty list.
void detach(World& w, Entity child) {
    const ChildOf* link = std::as_const(w).get<ChildOf>(child);
    if (!link) return;
    const Entity parent = link->parent;
    const Children* now = std::as_const(w).get<Children>(parent);
    if (!now) return;
    if (now->entities.size() == 1 && now->entities[0] == child) {
        w.remove<Children>(parent);
        return;
    }
    auto& list = w.get<Children>(parent)->entities;
    std::erase(list, child);
}
}  // namespace

// Reparenting fires OnReplace, which unlinks from the old parent, then OnInsert, which appends to
// the new one; re-inserting the same parent therefore moves the child to the end. Only a
// self-parent is rejected here, and a dead parent gets no list.
void install_hierarchy(World& world) {
    world.observe<OnReplace, ChildOf>(detach);
    world.observe<OnRemove, ChildOf>(detach);
    world.observe<OnInsert, ChildOf>([](World& w, Entity child) {
        const Entity parent = std::as_const(w).get<ChildOf>(child)->parent;
        if (parent == child) util::panic(fmt::format("entity {} cannot be its own parent", child));
        if (!w.alive(parent)) return;
        if (Children* c = w.get<Children>(parent))
            c->entities.push_back(child);
        else
            w.insert(parent, Children{{child}});
    });
}

void World::trigger(std::vector<std::vector<Observer>>& table, TypeIndex t, Entity e) {
    if (t >= table.size() || table[t].empty()) return;
    // An observer may register further observers; run the ones present now.
    auto observers = table[t];
    for (auto& fn : observers) fn(*this, e);
}

void World::update_messages() {
    std::lock_guard lock(message_mutex_);
    for (auto& m : messages_) m->update();
}

// Looks again under the lock because another thread may have made the store since the caller's
// check. The release store publishes a fully built object to the lock-free acquire load in
// messages().
MessagesBase* World::make_messages(TypeIndex t, std::unique_ptr<MessagesBase> (*make)()) {
    std::lock_guard lock(message_mutex_);
    MessagesBase* p = message_table_[t].load(std::memory_order_acquire);
    if (p) return p;
    messages_.push_back(make());
    p = messages_.back().get();
    message_table_[t].store(p, std::memory_order_release);
    return p;
}

// The id is the system's position, which stays valid because systems are only appended.
SystemId World::register_system(SystemConfigs configs) {
    if (configs.nodes.size() != 1) util::panic("register_system takes exactly one system");
    auto sys = std::make_unique<System>(std::move(configs.nodes[0].system));
    one_shots_->systems.push_back(std::move(sys));
    return SystemId{static_cast<std::uint32_t>(one_shots_->systems.size() - 1)};
}

void World::run_system(SystemId id) {
    if (id.index >= one_shots_->systems.size()) util::panic(fmt::format("no system has the id {}", id.index));
    // Registering more systems while this one runs must not move it.
    System& sys = *one_shots_->systems[id.index];
    run_system_once(*this, sys);
}

// A command may queue more, so each batch is moved out before it runs and additions wait for the
// next round. The clear puts the moved-from queue into a known empty state.
void CommandQueue::apply(World& world) {
    while (!queue_.empty()) {
        auto batch = std::move(queue_);
        queue_.clear();
        for (auto& command : batch) command(world);
    }
}

std::string System::describe(const void* key, const char* type) {
    if (key) {
        Dl_info info{};
        // dladdr reports the nearest symbol at or below the address, so the name is used only when
        // it starts exactly at key.
        if (dladdr(key, &info) && info.dli_sname && info.dli_saddr == key) return detail::demangle(info.dli_sname);
        return fmt::format("system at {}", key);
    }
    return detail::demangle(type);
}

void Ctx::undeclared(const std::string& type, const char* what) {
    util::panic(fmt::format("a system running beside others may {} {} only when it declares so", what, type));
}

bool Commands::declares_entities(const Access& access) { return access.may_write(type_index<Entities>()); }
bool Commands::declares_write(const Access& access, TypeIndex t) { return access.may_write(t); }

void Commands::undeclared_entities(const char* what) {
    util::panic(fmt::format("a system running beside others may {} only when it declares that it writes engine::Entities", what));
}

void Commands::undeclared_resource(const std::string& type, const char* what) {
    util::panic(fmt::format("a system running beside others may {} {} only when it declares so", what, type));
}

void Commands::one_shot_beside_others() {
    util::panic("a system running beside others may not run a system through its commands; one that runs alone may");
}

// With the counter at 7, this run gets tick 7 and the counter becomes 8, so its commands stamp 8,
// newer than last_run. Declared access is passed on only for a checked, non-exclusive system that
// has any. If the body throws, running is cleared but last_run keeps its old value.
void run_system_body(World& world, System& sys, bool checked) {
    if (sys.running) util::panic(fmt::format("system {} was asked to run while it runs", sys.name));
    sys.running = true;
    struct Reset {
        System& s;
        ~Reset() { s.running = false; }
    } reset{sys};
    std::uint64_t tick = world.next_tick();
    if (sys.exclusive) {
        Ctx ctx(world, sys.state, tick);
        sys.exclusive(world, ctx);
    } else {
        Ctx ctx(world, sys.state, tick, checked && sys.access ? &*sys.access : nullptr);
        sys.run(ctx);
    }
    sys.state.last_run = tick;
}

// The flush comes first so that ids the system reserved are live when its commands use them.
void apply_system_commands(World& world, System& sys) {
    world.flush_entities();
    sys.state.commands.apply(world);
}

// The running mark is already cleared when the commands apply, so one of them may run this same
// system again.
void run_system_once(World& world, System& sys) {
    run_system_body(world, sys, false);
    apply_system_commands(world, sys);
}

}  // namespace engine
