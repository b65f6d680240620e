#pragma once
// The awaiting side of the queues in net/channels.hpp, for coroutines on a single-threaded asio
// io_context. A sender on any thread wakes the waiting coroutine by posting to its executor.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <asio.hpp>

#include "net/clock.hpp"

#include "net/channels.hpp"

namespace net {

namespace detail {

// Lets a sender on another thread cancel a timer on the receiver's executor, and stops doing so
// once the receiver has stopped waiting (so nothing is posted to an io_context that is gone).
struct Waker {
    std::mutex mutex;
    std::optional<asio::any_io_executor> executor;
    std::weak_ptr<Timer> timer;
    void wake() {
        std::lock_guard lock(mutex);
        if (!executor) return;
        asio::post(*executor, [t = timer] {
            if (auto p = t.lock()) p->cancel();
        });
    }
    void clear() {
        std::lock_guard lock(mutex);
        executor.reset();
    }
};

}  // namespace detail

// The next item, or nothing once the queue is closed (empty and without senders). One awaiting
// coroutine per queue at a time.
template <class T>
asio::awaitable<std::optional<T>> receive(QueueReceiver<T>& rx) {
    auto state = rx.shared_state();
    if (!state) co_return std::nullopt;
    {
        std::optional<T> first = rx.try_take();
        if (first || rx.closed()) co_return first;
    }
    const auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<Timer>(executor);
    auto waker = std::make_shared<detail::Waker>();
    waker->executor = executor;
    waker->timer = timer;
    {
        std::lock_guard lock(state->mutex);
        state->wake = [waker] { waker->wake(); };
    }
    struct Unhook {
        std::shared_ptr<QueueState<T>> state;
        std::shared_ptr<detail::Waker> waker;
        ~Unhook() {
            waker->clear();
            std::lock_guard lock(state->mutex);
            state->wake = nullptr;
        }
    } unhook{state, waker};
    for (;;) {
        std::optional<T> item = rx.try_take();
        if (item || rx.closed()) co_return item;
        // A push between the check above and this wait posts its wake behind us, so it is not lost.
        timer->expires_at(std::chrono::steady_clock::time_point::max());
        asio::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// A one-shot signal without a value: it fires when its sender is dropped.
using StopSender = QueueSender<std::monostate>;
using StopReceiver = QueueReceiver<std::monostate>;
inline std::pair<StopSender, StopReceiver> make_stop() { return make_queue<std::monostate>(); }

// Resolves once the stop sender is gone.
inline asio::awaitable<void> stopped(StopReceiver& rx) {
    for (;;) {
        std::optional<std::monostate> got = co_await receive(rx);
        if (!got) break;
    }
}

}  // namespace net
