/*
 * Runs queued closures on a fixed set of threads. Pushing code and workers share the queue and the
 * stop flag under one mutex; a worker sleeps on the condition variable, takes the front job and
 * runs it with the mutex released, so a job may queue others. Two function-local static pools
 * serve the whole process.
 */
#include "engine/tasks/tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace engine::tasks {

TaskPool::TaskPool(std::string name, std::size_t threads) {
    const std::size_t n = std::max<std::size_t>(1, threads);
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back(fmt::format("{}-{}", name, i), [this] { run_worker(); });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
}

void TaskPool::push(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void TaskPool::run_worker() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Tested before the queue is looked at, so a stop wins over jobs still waiting.
            if (stopping_) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // The job's own wrapper catches what it throws; nothing escapes to the worker.
        work();
    }
}

namespace {
// hardware_concurrency may return 0, and 3 cores divide to 0; both become 1, while 16 cores give
// 4.
std::size_t quarter_of_cores() { return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 4); }
}  // namespace

TaskPool& io_pool() {
    static TaskPool pool("io", quarter_of_cores());
    return pool;
}

TaskPool& compute_pool() {
    static TaskPool pool("compute", quarter_of_cores());
    return pool;
}

}  // namespace engine::tasks
