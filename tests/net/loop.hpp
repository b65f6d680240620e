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

asio::awaitable<void> sleep(std::chrono::milliseconds d);

// The next event within `limit`, polled.
asio::awaitable<std::optional<net::NetEvent>> next_event(net::QueueReceiver<net::NetEvent>& rx,
                                                         std::chrono::milliseconds limit = std::chrono::milliseconds(5'000));

}  // namespace net_test
