/*
 * Runs a function on a named thread and hands an exception that escapes it to whoever calls join.
 * Worker and Thread share a heap slot for it, so the Thread object can be moved while the worker
 * runs.
 */
#include "util/thread.hpp"

#include <pthread.h>

#include <utility>

namespace util {

namespace {
thread_local std::string current_name;
}

void set_thread_name(std::string name) {
    current_name = std::move(name);
    // The OS limits names to 15 bytes; the full name stays in current_name.
    std::string os = current_name.substr(0, 15);
    pthread_setname_np(pthread_self(), os.c_str());
}

const std::string& thread_name() { return current_name; }

Thread::Thread(std::string name, std::function<void()> body)
    : error_(std::make_shared<std::exception_ptr>()) {
    thread_ = std::thread([error = error_, name = std::move(name), body = std::move(body)] {
        if (!name.empty()) set_thread_name(name);
        try {
            body();
        } catch (...) {
            *error = std::current_exception();
        }
    });
}

Thread& Thread::operator=(Thread&& other) noexcept {
    // Assigning to a joinable std::thread would terminate the process. An error left by the
    // replaced thread is dropped.
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    error_ = std::move(other.error_);
    return *this;
}

Thread::~Thread() {
    if (thread_.joinable()) thread_.join();
}

void Thread::join() {
    if (thread_.joinable()) thread_.join();
    if (error_ && *error_) {
        // Clearing the slot makes a second join return quietly.
        auto e = std::exchange(*error_, nullptr);
        std::rethrow_exception(e);
    }
}

}  // namespace util
