#pragma once
// Systems and what they see.
//
// A system is a plain function `void(engine::Ctx&)` (or any callable taking Ctx&). An exclusive
// system takes `engine::World&` instead, or `(engine::World&, engine::Ctx&)` when it also wants its
// own state (changed, locals, message cursors, commands), and may do anything to the world; nothing
// else runs beside it. Each system keeps its own state between runs: the tick of its previous run
// (for `changed`), its message cursors, its locals and its command queue.
//
// Ctx:
//   res<T>()       the resource, read-only; panics naming T when it does not exist
//   res_mut<T>()   the resource, writable; marks it changed
//   try_res<T>()   pointer or null; try_res_mut<T>() likewise, marking it changed when present
//   changed<T>()   true when the resource was inserted or written since this system's previous run
//                  (a first run sees every existing resource as changed; reads never mark)
//   query<...>()   see query.hpp; its Added/Changed filters compare with this system's previous run
//   commands()     deferred changes, applied as soon as the system returns
//   read<M>()      the messages of type M this system has not read yet
//   write<M>(m)    sends a message
//   local<T>()     a value of this system's own, default-constructed on first use
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/ecs/commands.hpp"
#include "engine/ecs/query.hpp"
#include "engine/ecs/world.hpp"

namespace engine {

// Which entities exist and which components they carry. Written, in a declaration, by a system
// whose commands spawn or despawn entities or insert or remove components; read by every system
// that queries. Which ids a spawn gets depends on every spawn and despawn applied before it, and a
// query sees what the commands of the systems before it changed, so these systems start in the
// schedule's order with respect to each other: the ids and the queries come out as on one thread.
struct Entities {};

// What a system touches, declared so that the multi-threaded executor may run it beside others:
// `reads` and `writes` hold the types of resources, components and messages it reads or changes.
// Two systems may overlap when neither writes what the other reads or writes.
struct Access {
    std::vector<TypeIndex> reads, writes;
    bool may_read(TypeIndex t) const { return may_write(t) || std::find(reads.begin(), reads.end(), t) != reads.end(); }
    bool may_write(TypeIndex t) const { return std::find(writes.begin(), writes.end(), t) != writes.end(); }
    bool conflicts_with(const Access& o) const {
        for (TypeIndex t : writes)
            if (o.may_read(t)) return true;
        for (TypeIndex t : o.writes)
            if (may_read(t)) return true;
        return false;
    }
};

struct SystemState {
    std::uint64_t last_run = 0;
    CommandQueue commands;
    std::vector<std::pair<TypeIndex, std::shared_ptr<void>>> locals;
    std::vector<std::pair<TypeIndex, std::uint64_t>> cursors;
};

class Ctx {
public:
    // `checked`: the declared access that every use is held to (when the system runs beside others).
    Ctx(World& world, SystemState& state, std::uint64_t this_run, const Access* checked = nullptr)
        : world_(world),
          state_(state),
          this_run_(this_run),
          commands_(world, state.commands, checked),
          checked_(checked) {}

    template <class T>
    const T& res() const {
        check_read<T>();
        return world_.resource<T>();
    }
    template <class T>
    T& res_mut() {
        check_write<T>();
        T& r = world_.resource<T>();
        world_.mark_changed<T>(this_run_);
        return r;
    }
    template <class T>
    const T* try_res() const {
        check_read<T>();
        return world_.try_resource<T>();
    }
    template <class T>
    T* try_res_mut() {
        check_write<T>();
        T* r = world_.try_resource<T>();
        if (r) world_.mark_changed<T>(this_run_);
        return r;
    }
    template <class T>
    bool changed() const {
        check_read<T>();
        std::uint64_t t = world_.resource_changed_tick<T>();
        return t != 0 && t > state_.last_run;
    }

    template <class... Terms>
    Query<Terms...> query() {
        if (checked_) {
            check_read<Entities>();
            (check_term<Terms>(), ...);
        }
        return Query<Terms...>(world_, state_.last_run, this_run_);
    }

    Commands& commands() { return commands_; }

    template <class M>
    MessageRange<M> read() {
        check_read<M>();
        return world_.read<M>(cursor(type_index<M>()));
    }
    template <class M>
    void write(M message) {
        check_write<M>();
        world_.write(std::move(message));
    }

    template <class T>
    T& local() {
        TypeIndex t = type_index<T>();
        for (auto& [type, value] : state_.locals)
            if (type == t) return *static_cast<T*>(value.get());
        auto value = std::make_shared<T>();
        T& ref = *value;
        state_.locals.emplace_back(t, std::move(value));
        return ref;
    }

    // Ticks of this run and of the previous one (0 before the first).
    std::uint64_t this_run() const { return this_run_; }
    std::uint64_t last_run() const { return state_.last_run; }

private:
    template <class T>
    void check_read() const {
        if (checked_ && !checked_->may_read(type_index<T>())) undeclared(type_name<T>(), "read");
    }
    template <class T>
    void check_write() const {
        if (checked_ && !checked_->may_write(type_index<T>())) undeclared(type_name<T>(), "write");
    }
    template <class Term>
    void check_term() const {
        if constexpr (std::is_same_v<Term, Entity>) {
        } else if constexpr (std::is_const_v<Term>) {
            check_read<std::remove_const_t<Term>>();
        } else if constexpr (std::tuple_size_v<typename detail::TermTraits<Term>::Items> == 0) {
            // With/Without only look at which components an entity has
        } else if constexpr (std::is_same_v<Term, Mut<typename detail::TermTraits<Term>::Comp>>) {
            check_write<typename detail::TermTraits<Term>::Comp>();
        } else if constexpr (std::is_same_v<Term, Opt<typename detail::TermTraits<Term>::Comp>>) {
            check_write<typename detail::TermTraits<Term>::Comp>();
        } else if constexpr (std::is_same_v<Term, Opt<const typename detail::TermTraits<Term>::Comp>>) {
            check_read<typename detail::TermTraits<Term>::Comp>();
        } else {
            check_write<Term>();
        }
    }
    [[noreturn]] static void undeclared(const std::string& type, const char* what);

    std::uint64_t& cursor(TypeIndex t) {
        for (auto& [type, c] : state_.cursors)
            if (type == t) return c;
        return state_.cursors.emplace_back(t, 0).second;
    }

    World& world_;
    SystemState& state_;
    std::uint64_t this_run_;
    Commands commands_;
    const Access* checked_;
};

using SystemFn = void (*)(Ctx&);
using ExclusiveFn = void (*)(World&);
using ExclusiveCtxFn = void (*)(World&, Ctx&);
using Condition = std::function<bool(World&)>;

template <class F>
concept SystemCallable =
    std::is_invocable_v<F&, Ctx&> || std::is_invocable_v<F&, World&> || std::is_invocable_v<F&, World&, Ctx&>;

struct System {
    std::function<void(Ctx&)> run;                  // set for ordinary systems
    std::function<void(World&, Ctx&)> exclusive;    // set for exclusive systems
    const void* key = nullptr;               // the function's address, when made from a function
    std::string name;
    std::optional<Access> access;            // declared access; without it the system runs alone
    SystemState state;
    bool running = false;

    template <SystemCallable F>
    static System from(F&& f) {
        System s;
        using D = std::decay_t<F>;
        if constexpr (std::is_invocable_v<D&, Ctx&>) s.run = std::forward<F>(f);
        else if constexpr (std::is_invocable_v<D&, World&, Ctx&>) s.exclusive = std::forward<F>(f);
        else s.exclusive = [g = std::forward<F>(f)](World& w, Ctx&) mutable { g(w); };
        if constexpr (std::is_pointer_v<D>) s.key = reinterpret_cast<const void*>(f);
        s.name = describe(s.key, typeid(D).name());
        return s;
    }
    static std::string describe(const void* key, const char* type);
};

// Runs the system once on this thread and applies its commands.
void run_system_once(World& world, System& system);
// The two halves of that, for the multi-threaded executor: the run itself (on any thread, with its
// access checked against the declaration), and the structural changes (with nothing else running).
void run_system_body(World& world, System& system, bool checked);
void apply_system_commands(World& world, System& system);

// A label names systems in ordering constraints: a system by its function, or a named set.
struct SystemSet {
    std::string name;
    explicit SystemSet(std::string n) : name(std::move(n)) {}
    friend bool operator==(const SystemSet&, const SystemSet&) = default;
};

struct Label {
    const void* key = nullptr;  // a function
    std::string set;            // or a set's name
    Label(SystemFn f) : key(reinterpret_cast<const void*>(f)) {}
    Label(ExclusiveFn f) : key(reinterpret_cast<const void*>(f)) {}
    Label(ExclusiveCtxFn f) : key(reinterpret_cast<const void*>(f)) {}
    Label(const SystemSet& s) : set(s.name) {}
};

struct SystemNode {
    System system;
    std::vector<Label> before, after;
    std::vector<std::string> sets;
    std::vector<Condition> conditions;
};

// One system or a group, with ordering, sets and run conditions. A constraint or condition given
// to a group applies to each of its systems.
struct SystemConfigs {
    std::vector<SystemNode> nodes;
    std::vector<std::pair<std::size_t, std::size_t>> edges;  // nodes[first] runs before nodes[second]
    std::vector<std::pair<std::size_t, std::size_t>> units;  // [begin, end) of each member

    SystemConfigs() = default;
    template <SystemCallable F>
    SystemConfigs(F&& f) {
        nodes.push_back(SystemNode{System::from(std::forward<F>(f)), {}, {}, {}, {}});
        units.emplace_back(0, 1);
    }

    // Each member runs after the one before it.
    SystemConfigs&& chain() && {
        for (std::size_t u = 1; u < units.size(); ++u)
            for (std::size_t a = units[u - 1].first; a < units[u - 1].second; ++a)
                for (std::size_t b = units[u].first; b < units[u].second; ++b) edges.emplace_back(a, b);
        return std::move(*this);
    }
    SystemConfigs&& before(Label l) && {
        for (auto& n : nodes) n.before.push_back(l);
        return std::move(*this);
    }
    SystemConfigs&& after(Label l) && {
        for (auto& n : nodes) n.after.push_back(l);
        return std::move(*this);
    }
    SystemConfigs&& in_set(const SystemSet& s) && {
        for (auto& n : nodes) n.sets.push_back(s.name);
        return std::move(*this);
    }
    // Declares what each system reads and writes (resources, components, messages), which lets the
    // multi-threaded executor run it beside systems it does not conflict with.
    template <class... T>
    SystemConfigs&& reads() && {
        for (auto& n : nodes) {
            if (!n.system.access) n.system.access.emplace();
            (n.system.access->reads.push_back(type_index<T>()), ...);
        }
        return std::move(*this);
    }
    template <class... T>
    SystemConfigs&& writes() && {
        for (auto& n : nodes) {
            if (!n.system.access) n.system.access.emplace();
            (n.system.access->writes.push_back(type_index<T>()), ...);
        }
        return std::move(*this);
    }
    // The system runs only when every condition holds, tested before each run. Under the
    // multi-threaded executor conditions are tested while other systems may be running: a
    // condition may look at which resources exist, not into ones that systems write.
    SystemConfigs&& run_if(Condition c) && {
        for (auto& n : nodes) n.conditions.push_back(c);
        return std::move(*this);
    }
};

// Groups systems (or groups) into one config; `.chain()` then orders them as listed.
template <class... A>
SystemConfigs systems(A&&... members) {
    SystemConfigs out;
    auto append = [&out](SystemConfigs c) {
        std::size_t base = out.nodes.size();
        for (auto& n : c.nodes) out.nodes.push_back(std::move(n));
        for (auto [a, b] : c.edges) out.edges.emplace_back(a + base, b + base);
        out.units.emplace_back(base, out.nodes.size());
    };
    (append(SystemConfigs(std::forward<A>(members))), ...);
    return out;
}
inline SystemConfigs system(SystemConfigs c) { return c; }

// Ordering and conditions of a whole set, applied to each of its systems.
struct SetConfig {
    std::string set;
    std::vector<Label> befores, afters;
    std::vector<Condition> conditions;
    explicit SetConfig(const SystemSet& s) : set(s.name) {}
    SetConfig&& before(Label l) && {
        befores.push_back(l);
        return std::move(*this);
    }
    SetConfig&& after(Label l) && {
        afters.push_back(l);
        return std::move(*this);
    }
    SetConfig&& run_if(Condition c) && {
        conditions.push_back(std::move(c));
        return std::move(*this);
    }
};

// Run conditions.
template <class T>
Condition resource_exists() {
    return [](World& w) { return w.contains_resource<T>(); };
}
inline Condition not_(Condition c) {
    return [c = std::move(c)](World& w) { return !c(w); };
}

}  // namespace engine
