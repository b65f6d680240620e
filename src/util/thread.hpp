#pragma once
// Thread names (the starting thread is "main") and a joinable thread that carries a panic, or any
// other exception, from the worker to its joiner.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace util {

// Names the calling thread for panics, logs and the crash hook; also sets the OS thread name.
void set_thread_name(std::string name);
// The calling thread's name, or "" for an unnamed thread.
const std::string& thread_name();

class Thread {
public:
    Thread() = default;
    // Starts `body` on a new thread; an empty name leaves it unnamed.
    Thread(std::string name, std::function<void()> body);
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&&) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    bool joinable() const { return thread_.joinable(); }
    // Waits for the thread; rethrows on the joining thread whatever escaped the body.
    void join();

private:
    std::thread thread_;
    std::shared_ptr<std::exception_ptr> error_;
};

}  // namespace util
