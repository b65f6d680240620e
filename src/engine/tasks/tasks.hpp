#pragma once
// Work that must not stall a frame runs on one of two process-wide pools of worker threads: the
// I/O pool (reading and converting files, imports) and the compute pool (long calculations). A
// spawned job runs exactly once on a worker; the main thread polls its `Task` without waiting. A
// panic, or any other exception, that escapes the job is kept and thrown again where the result
// is taken, so a job's fault surfaces on the thread that asked for the work.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/thread.hpp"

namespace engine::tasks {

namespace detail {

template <class T>
struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

}  // namespace detail

// The handle of one spawned job and, once it has run, its result.
template <class T>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    bool valid() const { return shared_ != nullptr; }
    // Whether the job has run (its result is ready to be taken).
    bool is_finished() const {
        if (!shared_) return false;
        std::lock_guard lock(shared_->mutex);
        return shared_->done;
    }
    // The result when the job has run, else none; never waits. The result is taken once: the
    // handle is empty afterwards. A job that threw rethrows here.
    std::optional<T> poll() {
        if (!shared_) return std::nullopt;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->done) return std::nullopt;
        }
        return take();
    }
    // Waits for the job and takes its result (tests and shutdown; never a frame).
    T wait() {
        if (!shared_) throw std::logic_error("waiting on an empty task");
        {
            std::unique_lock lock(shared_->mutex);
            shared_->done_cv.wait(lock, [&] { return shared_->done; });
        }
        return *take();
    }

private:
    std::optional<T> take() {
        auto shared = std::exchange(shared_, nullptr);
        if (shared->error) std::rethrow_exception(shared->error);
        return std::move(shared->value);
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

// A fixed set of named worker threads taking jobs first come, first served.
class TaskPool {
public:
    // `threads` workers named "{name}-{index}"; at least one.
    TaskPool(std::string name, std::size_t threads);
    // Lets the running jobs finish and joins the workers; jobs not started yet never run (their
    // tasks stay unfinished), so a program that quits does not wait for queued work.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    std::size_t threads() const { return workers_.size(); }

    // Queues `job` (which owns its input) and returns the handle of its result.
    template <class F>
    auto spawn(F job) -> Task<std::invoke_result_t<F&>> {
        using T = std::invoke_result_t<F&>;
        auto shared = std::make_shared<detail::Shared<T>>();
        push([shared, job = std::move(job)]() mutable {
            std::optional<T> value;
            std::exception_ptr error;
            try {
                value.emplace(job());
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(shared->mutex);
                shared->value = std::move(value);
                shared->error = error;
                shared->done = true;
            }
            shared->done_cv.notify_all();
        });
        return Task<T>(std::move(shared));
    }

private:
    void push(std::function<void()> work);
    void run_worker();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<util::Thread> workers_;
};

// The process-wide pools, started on first use: a quarter of the cores each, at least one thread.
TaskPool& io_pool();
TaskPool& compute_pool();

}  // namespace engine::tasks
