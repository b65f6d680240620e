#pragma once
// Queries: iterate the entities that have every required component, none of the excluded ones,
// and fetch the requested data for each.
//
// Terms:
//   T            the component, mutable (T&)        const T   the component, read-only (const T&)
//   Opt<T>       the component when present (T*, null when absent); Opt<const T> gives const T*
//   Entity       the entity id
//   With<T>      a filter: the entity has T         Without<T>  a filter: the entity lacks T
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
struct TermTraits<Opt<T>> {
    using Comp = std::remove_const_t<T>;
    static constexpr bool required = false, excluded = false;
    using Items = std::tuple<T*>;
};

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
        required_terms == 1 && ((std::is_same_v<Terms, Entity> || detail::TermTraits<Terms>::required) && ...);

public:
    using Item = decltype(std::tuple_cat(std::declval<typename detail::TermTraits<Terms>::Items>()...));

    explicit Query(World& world) : storages_{lookup<Terms>(world)...} {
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
        return std::tuple_cat(build_one<Terms>((*driven_)[slot], direct_ptr<Terms>(std::get<I>(storages_), slot))...);
    }
    template <class Term, class S>
    static detail::ValuePtr<Term> direct_ptr(S s, std::size_t slot) {
        if constexpr (std::is_same_v<Term, Entity>) return nullptr;
        else return &s->at_slot(slot);
    }
    template <std::size_t... I>
    Item build(Entity e, const Ptrs& p, std::index_sequence<I...>) const {
        return std::tuple_cat(build_one<Terms>(e, std::get<I>(p))...);
    }
    template <class Term, class P>
    static typename detail::TermTraits<Term>::Items build_one(Entity e, P p) {
        using Tr = detail::TermTraits<Term>;
        if constexpr (std::is_same_v<Term, Entity>) return {e};
        else if constexpr (std::tuple_size_v<typename Tr::Items> == 0) return {};
        else if constexpr (Tr::required) return {*p};
        else return {p};
    }

    std::tuple<detail::StoragePtr<Terms>...> storages_;
    const StorageBase* driver_ = nullptr;
    const std::vector<Entity>* driven_ = nullptr;  // the driver's entities, without a virtual call each
};

}  // namespace engine
