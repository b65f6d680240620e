#pragma once
// Typed asset stores with reference-counted handles.
//
// An asset lives while at least one strong `Handle` to it exists; `Assets::collect` then drops the
// ones nobody holds any more and remembers their ids, so that the renderer can free what it made
// for them. Every mutable access bumps the asset's version: the renderer re-uploads an asset
// whose version differs from the one it holds.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "util/panic.hpp"

namespace engine {

template <class T>
class Assets;

template <class T>
class Handle {
public:
    Handle() = default;

    // 0 for the empty handle; ids are never reused within a process.
    std::uint64_t id() const { return slot_ ? slot_->id : 0; }
    explicit operator bool() const { return slot_ != nullptr; }
    friend bool operator==(const Handle& a, const Handle& b) { return a.id() == b.id(); }

private:
    friend class Assets<T>;
    struct Slot {
        std::uint64_t id;
    };
    explicit Handle(std::shared_ptr<const Slot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<const Slot> slot_;
};

namespace detail {
std::uint64_t next_asset_id();
}

enum class AssetChange : std::uint8_t { Added, Modified, Removed };

// One change to a store, as the engine hands it out in `Messages<AssetEvent<T>>` (the render plugin
// does so for meshes once a frame, after the frame is drawn).
template <class T>
struct AssetEvent {
    std::uint64_t id = 0;
    AssetChange change = AssetChange::Added;
    friend bool operator==(const AssetEvent&, const AssetEvent&) = default;
};

template <class T>
class Assets {
public:
    Handle<T> add(T value) {
        auto slot = std::make_shared<const typename Handle<T>::Slot>(
            typename Handle<T>::Slot{detail::next_asset_id()});
        entries_.emplace(slot->id, Entry{std::move(value), slot, 1});
        note(slot->id, AssetChange::Added);
        return Handle<T>(std::move(slot));
    }

    const T* get(const Handle<T>& h) const { return get(h.id()); }
    const T* get(std::uint64_t id) const {
        auto it = entries_.find(id);
        return it == entries_.end() ? nullptr : &it->second.value;
    }

    // Mutable access counts as a change, whether or not the caller writes.
    T* get_mut(const Handle<T>& h) {
        auto it = entries_.find(h.id());
        if (it == entries_.end()) return nullptr;
        ++it->second.version;
        note(it->first, AssetChange::Modified);
        return &it->second.value;
    }

    // Replaces the asset behind a live handle.
    void set(const Handle<T>& h, T value) {
        T* slot = get_mut(h);
        util::check(slot != nullptr, "set on an asset that is not in its store");
        *slot = std::move(value);
    }

    std::uint64_t version(std::uint64_t id) const {
        auto it = entries_.find(id);
        return it == entries_.end() ? 0 : it->second.version;
    }

    bool contains(std::uint64_t id) const { return entries_.contains(id); }
    std::size_t size() const { return entries_.size(); }

    // Drops every asset that no strong handle refers to any more.
    void collect() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.slot.expired()) {
                removed_.push_back(it->first);
                note(it->first, AssetChange::Removed);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The ids dropped by `collect` since the last call, oldest first.
    std::vector<std::uint64_t> take_removed() { return std::exchange(removed_, {}); }

    template <class F>
    void for_each(F&& f) const {
        for (const auto& [id, e] : entries_) f(id, e.value);
    }

    // Changes are recorded only for a store whose owner drains them, so other stores keep none.
    void record_events(bool on) {
        recording_ = on;
        if (!on) events_.clear();
    }
    // The changes since the last call, in the order they happened; a mutable access counts as a
    // change each time.
    std::vector<AssetEvent<T>> take_events() { return std::exchange(events_, {}); }

private:
    void note(std::uint64_t id, AssetChange change) {
        if (recording_) events_.push_back({id, change});
    }

    struct Entry {
        T value;
        std::weak_ptr<const typename Handle<T>::Slot> slot;
        std::uint64_t version;
    };
    std::map<std::uint64_t, Entry> entries_;
    std::vector<std::uint64_t> removed_;
    std::vector<AssetEvent<T>> events_;
    bool recording_ = false;
};

}  // namespace engine
