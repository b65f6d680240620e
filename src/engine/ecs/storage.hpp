#pragma once
// Components of one type live in a sparse set: a packed array of values with the owning entity of
// each, and a paged sparse table from entity index to packed slot. Iteration walks the packed
// arrays; lookups are two loads; removal swaps the last value into the hole.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/ecs/entity.hpp"
#include "engine/ecs/type_id.hpp"

namespace engine {

struct ComponentTicks {
    std::uint64_t added = 0;
    std::uint64_t changed = 0;
};

class StorageBase {
public:
    StorageBase(TypeIndex type, std::string (*name)()) : type_(type), name_(name) {}
    virtual ~StorageBase() = default;
    virtual bool contains(Entity e) const = 0;
    virtual bool erase(Entity e) = 0;
    virtual std::size_t size() const = 0;
    virtual const std::vector<Entity>& entities() const = 0;
    virtual ComponentTicks ticks_of(Entity e) const = 0;
    TypeIndex type() const { return type_; }
    // The component type's name as the compiler gives it, demangled ("client::kart::Attached").
    std::string name() const { return name_(); }

private:
    TypeIndex type_;
    std::string (*name_)();
};

template <class T>
class SparseSet final : public StorageBase {
public:
    static constexpr std::size_t npos = SIZE_MAX;

    SparseSet() : StorageBase(type_index<T>(), &type_name<T>) {}

    std::size_t slot(Entity e) const {
        std::size_t page = e.index >> page_bits;
        if (page >= pages_.size() || !pages_[page]) return npos;
        std::uint32_t d = (*pages_[page])[e.index & page_mask];
        if (d == 0 || entities_[d - 1] != e) return npos;
        return d - 1;
    }
    bool contains(Entity e) const override { return slot(e) != npos; }
    T* get(Entity e) {
        std::size_t i = slot(e);
        return i == npos ? nullptr : &data_[i];
    }
    const T* get(Entity e) const { return const_cast<SparseSet*>(this)->get(e); }

    // Stores the value at `tick`; returns true when the entity did not have one before.
    bool insert(Entity e, T&& value, std::uint64_t tick) {
        std::size_t i = slot(e);
        if (i != npos) {
            data_[i] = std::move(value);
            ticks_[i].changed = tick;
            return false;
        }
        data_.push_back(std::move(value));
        ticks_.push_back({tick, tick});
        entities_.push_back(e);
        sparse_ref(e.index) = static_cast<std::uint32_t>(entities_.size());
        return true;
    }

    bool erase(Entity e) override {
        std::size_t i = slot(e);
        if (i == npos) return false;
        std::size_t last = entities_.size() - 1;
        if (i != last) {
            data_[i] = std::move(data_[last]);
            ticks_[i] = ticks_[last];
            entities_[i] = entities_[last];
            sparse_ref(entities_[i].index) = static_cast<std::uint32_t>(i + 1);
        }
        data_.pop_back();
        ticks_.pop_back();
        entities_.pop_back();
        sparse_ref(e.index) = 0;
        ++removals_;
        return true;
    }

    std::size_t size() const override { return entities_.size(); }
    const std::vector<Entity>& entities() const override { return entities_; }
    T& at_slot(std::size_t i) { return data_[i]; }
    ComponentTicks& ticks_at(std::size_t i) { return ticks_[i]; }
    const ComponentTicks& ticks_at(std::size_t i) const { return ticks_[i]; }
    ComponentTicks ticks_of(Entity e) const override {
        std::size_t i = slot(e);
        return i == npos ? ComponentTicks{} : ticks_[i];
    }
    // The ticks of a value of this set, found by its address.
    ComponentTicks& ticks_of(const T* value) { return ticks_[static_cast<std::size_t>(value - data_.data())]; }
    // How many values were ever removed: a change a tick cannot show.
    std::uint64_t removals() const { return removals_; }
    // The newest `changed` tick of any value; 0 when empty.
    std::uint64_t newest_change() const {
        std::uint64_t n = 0;
        for (const auto& t : ticks_) n = t.changed > n ? t.changed : n;
        return n;
    }

private:
    static constexpr std::uint32_t page_bits = 12;
    static constexpr std::uint32_t page_mask = (1u << page_bits) - 1;
    using Page = std::array<std::uint32_t, std::size_t{1} << page_bits>;

    std::uint32_t& sparse_ref(std::uint32_t index) {
        std::size_t page = index >> page_bits;
        if (page >= pages_.size()) pages_.resize(page + 1);
        if (!pages_[page]) pages_[page] = std::make_unique<Page>(Page{});
        return (*pages_[page])[index & page_mask];
    }

    std::vector<std::unique_ptr<Page>> pages_;  // entity index -> packed slot + 1 (0: absent)
    std::vector<Entity> entities_;
    std::vector<T> data_;
    std::vector<ComponentTicks> ticks_;
    std::uint64_t removals_ = 0;
};

}  // namespace engine
