#pragma once
// Messages of one type, double-buffered: a message stays readable for two buffer swaps (normally two
// frames), so every reader that runs once a frame sees it exactly once, whatever the order of writer
// and reader. Each message has a sequence number; a reader keeps the number of the next one it has
// not read (its cursor).
#include <cstdint>
#include <vector>

#include "engine/ecs/type_id.hpp"

namespace engine {

class MessagesBase {
public:
    virtual ~MessagesBase() = default;
    // Drops the older buffer and starts a new one; called by the app at the start of a frame.
    virtual void update() = 0;
};

template <class T>
class Messages final : public MessagesBase {
public:
    void write(T message) { newer_.push_back(std::move(message)); }

    // Sequence number of the next message to be written.
    std::uint64_t end_id() const { return newer_start_ + newer_.size(); }
    // Sequence number of the oldest message still kept.
    std::uint64_t oldest_id() const { return older_start_; }
    const T& at(std::uint64_t id) const {
        return id < newer_start_ ? older_[id - older_start_] : newer_[id - newer_start_];
    }
    std::size_t len() const { return older_.size() + newer_.size(); }
    bool empty() const { return len() == 0; }

    void update() override {
        std::swap(older_, newer_);
        newer_.clear();
        older_start_ = newer_start_;
        newer_start_ = older_start_ + older_.size();
    }
    void clear() {
        older_start_ = newer_start_ = end_id();
        older_.clear();
        newer_.clear();
    }

private:
    std::vector<T> older_, newer_;
    std::uint64_t older_start_ = 0, newer_start_ = 0;
};

// The messages between a cursor and the end at the time of reading.
template <class T>
class MessageRange {
public:
    MessageRange(const Messages<T>* store, std::uint64_t begin, std::uint64_t end)
        : store_(store), begin_(begin), end_(end) {}

    class iterator {
    public:
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const Messages<T>* s, std::uint64_t id) : s_(s), id_(id) {}
        const T& operator*() const { return s_->at(id_); }
        const T* operator->() const { return &s_->at(id_); }
        iterator& operator++() {
            ++id_;
            return *this;
        }
        iterator operator++(int) {
            auto old = *this;
            ++id_;
            return old;
        }
        bool operator==(const iterator& o) const { return id_ == o.id_; }

    private:
        const Messages<T>* s_ = nullptr;
        std::uint64_t id_ = 0;
    };

    iterator begin() const { return {store_, begin_}; }
    iterator end() const { return {store_, end_}; }
    std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
    bool empty() const { return begin_ == end_; }

private:
    const Messages<T>* store_;
    std::uint64_t begin_, end_;
};

}  // namespace engine
