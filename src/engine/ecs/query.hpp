#pragma once
// Queries: iterate the entities that have every required component, none of the excluded ones,
// and fetch the requested data for each.
//
// Terms:
//   T            the component, mutable (T&)        const T   the component, read-only (const T&)
//   Opt<T>       the component when present (T*, null when absent); Opt<const T> gives const T*
//   Entity       the entity id
//   With<T>      a filter: the entity has T         Without<T>  a filter: the entity lacks T
//   Mut<T>       the component behind a `Mut<T>` handle, which marks it changed only when written
//   Added<T>     a filter: T was added since the system's previous run
//   Changed<T>   a filter: T was added or written since the system's previous run
// The mutable terms `T` and `Opt<T>` mark every value they hand out as changed; use `Mut<T>` (or a
// const term) where most values stay as they are, so that `Changed<T>` keeps its meaning.
// Each item is a tuple of the data terms in order, so `for (auto [e, pos, vel] : q)` works.
//
// Iteration walks the smallest required component set and tests the others per entity. A query does
// not see structural changes made meanwhile (those go through commands).
#include <optional>
#include <tuple>
#include <type_traits>

#include "engine/ecs/world.hpp"

namespace engine {

template <class T>
struct With {};
template <class T>
struct Without {};
template <class T>
struct Opt {};
template <class T>
struct Added {};
template <class T>
struct Changed {};

// Mutable access that counts as a change only when used for writing.
template <class T>
class Mut {
public:
    Mut(T* value, ComponentTicks* ticks, std::uint64_t tick) : value_(value), ticks_(ticks), tick_(tick) {}
    const T& read() const { return *value_; }
    T& write() {
        ticks_->changed = tick_;
        return *value_;
    }
    T* operator->() { return &write(); }
    T& operator*() { return write(); }
    // Writes only a different value; true when it wrote.
    bool set_if_neq(T v) {
        if (*value_ == v) return false;
        write() = std::move(v);
        return true;
    }
    bool is_added_since(std::uint64_t tick) const { return ticks_->added > tick; }

private:
    T* value_;
    ComponentTicks* ticks_;
    std::uint64_t tick_;
};

namespace detail {

template <class Term>
struct TermTraits {  // a plain component
    using Comp = std::remove_const_t<Term>;
    static constexpr bool required = true, excluded = false;
    using Items = std::tuple<Term&>;
};
template <>
struct TermTraits<Entity> {
    using Comp = void;
    static constexpr bool required = false, excluded = false;
    using Items = std::tuple<Entity>;
};
template <class T>
struct TermTraits<With<T>> {
    using Comp = std::remove_const_t<T>;
    static constexpr bool required = true, excluded = false;
    using Items = std::tuple<>;
};
template <class T>
struct TermTraits<Without<T>> {
    using Comp = std::remove_const_t<T>;
    static constexpr bool required = false, excluded = true;
    using Items = std::tuple<>;
};
template <class T>
struct TermTraits<Mut<T>> {
    using Comp = T;
    static constexpr bool required = true, excluded = false;
    using Items = std::tuple<Mut<T>>;
};
template <class T>
struct TermTraits<Added<T>> {
    using Comp = std::remove_const_t<T>;
    static constexpr bool required = true, excluded = false;
    using Items = std::tuple<>;
};
template <class T>
struct TermTraits<Changed<T>> {
    using Comp = std::remove_const_t<T>;
    static constexpr bool required = true, excluded = false;
    using Items = std::tuple<>;
};
template <class T>
struct TermTraits<Opt<T>> {
    using Comp = std::remove_const_t<T>;
    static constexpr bool required = false, excluded = false;
    using Items = std::tuple<T*>;
};

template <class Term>
inline constexpr bool is_tick_filter = false;
template <class T>
inline constexpr bool is_tick_filter<Added<T>> = true;
template <class T>
inline constexpr bool is_tick_filter<Changed<T>> = true;

template <class Term>
using StoragePtr = std::conditional_t<std::is_void_v<typename TermTraits<Term>::Comp>, std::nullptr_t,
                                      SparseSet<typename TermTraits<Term>::Comp>*>;
template <class Term>
using ValuePtr = std::conditional_t<std::is_void_v<typename TermTraits<Term>::Comp>, std::nullptr_t,
                                    typename TermTraits<Term>::Comp*>;

}  // namespace detail

template <class... Terms>
class Query {
    static_assert(((detail::TermTraits<Terms>::required) || ...),
                  "a query needs at least one component term that entities must have");
    using Ptrs = std::tuple<detail::ValuePtr<Terms>...>;
    using Seq = std::index_sequence_for<Terms...>;
    static constexpr std::size_t no_slot = SIZE_MAX;
    // One required component and nothing else to test: every entity of its set matches, and its
    // values are read straight from the packed array.
    static constexpr std::size_t required_terms = ((detail::TermTraits<Terms>::required ? 1 : 0) + ...);
    static constexpr bool direct =
        required_terms == 1 && ((std::is_same_v<Terms, Entity> || detail::TermTraits<Terms>::required) && ...) &&
        !(detail::is_tick_filter<Terms> || ...);

public:
    using Item = decltype(std::tuple_cat(std::declval<typename detail::TermTraits<Terms>::Items>()...));

    // Outside a system: every value counts as changed, writes are marked at the world's tick.
    explicit Query(World& world) : Query(world, 0, world.change_tick()) {}
    // `last_run`: changes newer than it pass the tick filters; `this_run`: the tick writes get.
    Query(World& world, std::uint64_t last_run, std::uint64_t this_run)
        : storages_{lookup<Terms>(world)...}, last_run_(last_run), this_run_(this_run) {
        bool missing = false;
        std::apply([&](auto... s) { (consider<Terms>(s, missing), ...); }, storages_);
        if (missing) driver_ = nullptr;
        if (driver_) driven_ = &driver_->entities();
    }

    class iterator {
    public:
        using value_type = Item;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const Query* q, std::size_t i) : q_(q), i_(i) { skip(); }
        Item operator*() const {
            if constexpr (direct) return q_->build_direct(i_, Seq{});
            else return q_->build((*q_->driven_)[i_], found_, Seq{});
        }
        iterator& operator++() {
            ++i_;
            skip();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(const iterator& o) const { return i_ == o.i_; }

    private:
        void skip() {
            if constexpr (direct) return;
            if (!q_->driven_) return;
            auto& es = *q_->driven_;
            while (i_ < es.size() && !q_->locate(es[i_], i_, found_, Seq{})) ++i_;
        }
        const Query* q_ = nullptr;
        std::size_t i_ = 0;
        Ptrs found_{};  // each term's value for the current entity, looked up once
    };

    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, driven_ ? driven_->size() : 0}; }

    // Calls fn with the data terms of every match as separate arguments.
    template <class F>
    void for_each(F&& fn) const {
        for (auto&& item : *this) std::apply(fn, item);
    }
    // The data of one entity, or nothing when it does not match.
    std::optional<Item> get(Entity e) const {
        Ptrs p{};
        if (!driver_ || !locate(e, no_slot, p, Seq{})) return std::nullopt;
        return build(e, p, Seq{});
    }
    bool contains(Entity e) const {
        Ptrs p{};
        return driver_ && locate(e, no_slot, p, Seq{});
    }
    // The only match; panics when there is none or more than one.
    Item single() const {
        auto it = begin();
        if (it == end()) util::panic("single(): the query matches no entity");
        auto next = it;
        if (++next != end()) util::panic("single(): the query matches more than one entity");
        return *it;
    }
    std::size_t count() const {
        std::size_t n = 0;
        for (auto it = begin(); it != end(); ++it) ++n;
        return n;
    }
    bool empty() const { return begin() == end(); }

private:
    template <class Term>
    static detail::StoragePtr<Term> lookup(World& w) {
        using C = typename detail::TermTraits<Term>::Comp;
        if constexpr (std::is_void_v<C>) return nullptr;
        else return w.template try_storage<C>();
    }
    template <class Term, class S>
    void consider(S s, bool& missing) {
        if constexpr (detail::TermTraits<Term>::required) {
            if (!s) missing = true;
            else if (!driver_ || s->size() < driver_->size()) driver_ = s;
        }
    }

    // Finds each term's value for e (walking the driver, `slot` is e's place in it); false when e
    // does not match.
    template <std::size_t... I>
    bool locate(Entity e, std::size_t slot, Ptrs& out, std::index_sequence<I...>) const {
        return (locate_one<Terms>(std::get<I>(storages_), e, slot, std::get<I>(out)) && ...);
    }
    template <class Term, class S, class P>
    bool locate_one(S s, Entity e, std::size_t slot, P& out) const {
        using Tr = detail::TermTraits<Term>;
        if constexpr (std::is_same_v<Term, Entity>) {
            return true;
        } else if constexpr (detail::is_tick_filter<Term>) {
            auto* v = slot != no_slot && static_cast<const StorageBase*>(s) == driver_ ? &s->at_slot(slot) : s->get(e);
            if (!v) return false;
            const ComponentTicks& t = s->ticks_of(v);
            if constexpr (std::is_same_v<Term, Added<typename Tr::Comp>> ||
                          std::is_same_v<Term, Added<const typename Tr::Comp>>)
                return t.added > last_run_;
            else
                return t.changed > last_run_;
        } else if constexpr (Tr::excluded) {
            return !s || !s->contains(e);
        } else if constexpr (Tr::required) {
            out = slot != no_slot && static_cast<const StorageBase*>(s) == driver_ ? &s->at_slot(slot) : s->get(e);
            return out != nullptr;
        } else {
            out = s ? s->get(e) : nullptr;
            return true;
        }
    }

    template <std::size_t... I>
    Item build_direct(std::size_t slot, std::index_sequence<I...>) const {
        return std::tuple_cat(
            build_one<Terms>((*driven_)[slot], direct_ptr<Terms>(std::get<I>(storages_), slot), std::get<I>(storages_))...);
    }
    template <class Term, class S>
    static detail::ValuePtr<Term> direct_ptr(S s, std::size_t slot) {
        if constexpr (std::is_same_v<Term, Entity>) return nullptr;
        else return &s->at_slot(slot);
    }
    template <std::size_t... I>
    Item build(Entity e, const Ptrs& p, std::index_sequence<I...>) const {
        return std::tuple_cat(build_one<Terms>(e, std::get<I>(p), std::get<I>(storages_))...);
    }
    template <class Term, class P, class S>
    typename detail::TermTraits<Term>::Items build_one(Entity e, P p, S s) const {
        using Tr = detail::TermTraits<Term>;
        if constexpr (std::is_same_v<Term, Entity>) {
            return {e};
        } else if constexpr (std::tuple_size_v<typename Tr::Items> == 0) {
            return {};
        } else if constexpr (std::is_same_v<Term, Mut<typename Tr::Comp>>) {
            return {Mut<typename Tr::Comp>(p, &s->ticks_of(p), this_run_)};
        } else {
            constexpr bool writable = !std::is_const_v<Term> && !std::is_same_v<Term, Opt<const typename Tr::Comp>>;
            if constexpr (writable) {
                if (p) s->ticks_of(p).changed = this_run_;
            }
            if constexpr (Tr::required) return {*p};
            else return {p};
        }
    }

    std::tuple<detail::StoragePtr<Terms>...> storages_;
    const StorageBase* driver_ = nullptr;
    const std::vector<Entity>* driven_ = nullptr;  // the driver's entities, without a virtual call each
    std::uint64_t last_run_ = 0;
    std::uint64_t this_run_ = 0;
};

}  // namespace engine
