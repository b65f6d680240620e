#pragma once
// The unbounded queues between the game and the network thread. A push never blocks; a push
// whose receiver is gone is dropped; a receiver sees the queue closed once it is empty and its
// sender is gone. The awaiting side lives in net/channels_async.hpp.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace net {

template <class T>
struct QueueState {
    std::mutex mutex;
    std::deque<T> items;
    int senders = 1;
    bool receiver_gone = false;
    std::function<void()> wake;  // set by an awaiting receiver; called after every change
};

template <class T>
class QueueSender {
public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<QueueState<T>> s) : state_(std::move(s)) {}
    QueueSender(const QueueSender& o) : state_(o.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    QueueSender(QueueSender&& o) noexcept : state_(std::move(o.state_)) {}
    QueueSender& operator=(QueueSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~QueueSender() { reset(); }

    // False when nobody receives any more (the item is dropped).
    bool send(T item) const {
        if (!state_) return false;
        std::function<void()> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return false;
            state_->items.push_back(std::move(item));
            wake = state_->wake;
        }
        if (wake) wake();
        return true;
    }
    void reset() {
        if (!state_) return;
        std::function<void()> wake;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
            wake = state_->wake;
        }
        state_.reset();
        if (wake) wake();
    }
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<QueueState<T>> s) : state_(std::move(s)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& o) noexcept {
        reset();
        state_ = std::move(o.state_);
        return *this;
    }
    ~QueueReceiver() { reset(); }

    // How many items wait, without taking them.
    std::size_t waiting() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    // Everything already there, in order, without waiting.
    std::vector<T> take_all() {
        std::vector<T> out;
        if (!state_) return out;
        std::lock_guard lock(state_->mutex);
        out.reserve(state_->items.size());
        for (auto& i : state_->items) out.push_back(std::move(i));
        state_->items.clear();
        return out;
    }
    // The next item, or nothing when none is there.
    std::optional<T> try_take() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(std::in_place, std::move(state_->items.front()));
        state_->items.pop_front();
        return item;
    }
    // Empty and without senders: nothing more can come.
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->items.empty() && state_->senders == 0;
    }
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->items.clear();
            state_->wake = nullptr;
        }
        state_.reset();
    }
    QueueState<T>* state() const { return state_.get(); }
    const std::shared_ptr<QueueState<T>>& shared_state() const { return state_; }

private:
    std::shared_ptr<QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
    auto s = std::make_shared<QueueState<T>>();
    return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace net
