#pragma once
// Running a coroutine test body on one io_context, bounded in time. g++ 12 cannot compile gtest's
// assertion macros inside coroutines, so bodies report through check().
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <asio.hpp>

#include "net/channels_async.hpp"
#include "net/commands.hpp"

namespace net_test {

inline void check(bool ok, const std::string& what) { EXPECT_TRUE(ok) << what; }

template <class F>
void run_loop(F body, std::chrono::seconds limit = std::chrono::seconds(180)) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await body(io);
        done = true;
        io.stop();
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run_for(limit);
    EXPECT_TRUE(done) << "the test did not finish in time";
}

inline asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The next event within `limit`, polled.
inline asio::awaitable<std::optional<net::NetEvent>> next_event(net::QueueReceiver<net::NetEvent>& rx,
                                                                std::chrono::milliseconds limit = std::chrono::milliseconds(5'000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::optional<net::NetEvent> e = rx.try_take();
        if (e || std::chrono::steady_clock::now() >= until) co_return e;
        co_await sleep(std::chrono::milliseconds(2));
    }
}

}  // namespace net_test
