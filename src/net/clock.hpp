#pragma once
// The network layer's clock and timers. They follow the steady clock, unless this thread runs a
// simulated network that owns time (tests, benchmarks, fuzzing): then now() is its instant and a
// timer fires when the simulation reaches its expiry, so whole sessions replay exactly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio.hpp>

namespace net {

// Time a simulation owns. Its times are steady-clock time points, so code keeps one time type.
class VirtualTime {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~VirtualTime() = default;
    virtual time_point now() const = 0;
    // Calls `fire` (outside any handler of the io_context) once time reaches `at`; a time already
    // past fires at the next step. The ticket, never 0, cancels it.
    virtual std::uint64_t at(time_point at, std::function<void()> fire) = 0;
    virtual void cancel(std::uint64_t ticket) = 0;
};

// This thread's clock and the timers made on it from now on follow `time`; null: the real clock.
void use_virtual_time(VirtualTime* time);
VirtualTime* virtual_time();

struct Clock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr bool is_steady = true;
    static time_point now() {
        if (VirtualTime* v = virtual_time()) return v->now();
        return std::chrono::steady_clock::now();
    }
};

// asio's steady timer in the shape the network code uses, on the thread's clock (see above).
class Timer {
public:
    using time_point = Clock::time_point;
    using duration = Clock::duration;

    explicit Timer(const asio::any_io_executor& ex);
    explicit Timer(asio::io_context& io) : Timer(asio::any_io_executor(io.get_executor())) {}
    Timer(const asio::any_io_executor& ex, time_point t) : Timer(ex) { expires_at(t); }
    Timer(const asio::any_io_executor& ex, duration d) : Timer(ex) { expires_after(d); }
    Timer(asio::io_context& io, duration d) : Timer(io) { expires_after(d); }
    Timer(Timer&&) noexcept;
    Timer& operator=(Timer&&) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    asio::any_io_executor get_executor() const { return ex_; }
    // Each cancels the waits under way (operation_aborted) and returns how many there were.
    std::size_t expires_at(time_point t);
    std::size_t expires_after(duration d) { return expires_at(Clock::now() + d); }
    std::size_t cancel();
    time_point expiry() const;

    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code)>(
            [this](auto handler) {
                if (real_) {
                    real_->async_wait(std::move(handler));
                    return;
                }
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                sim_wait([h](asio::error_code ec) { (*h)(ec); });
            },
            token);
    }

    struct Simulated;

private:
    void sim_wait(std::function<void(asio::error_code)> done);
    asio::any_io_executor ex_;
    std::optional<asio::steady_timer> real_;
    std::shared_ptr<Simulated> sim_;
};

}  // namespace net
