// The polling coroutines of loop.hpp.
// An inline coroutine in a header is emitted in every object that uses it, and g++ 12 at -O3 then
// links one copy's frame to the destroy function of another that the linker has discarded (test_net
// did not link in a Release build): the coroutines the tests share are defined here, once.
#include "loop.hpp"

namespace net_test {

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::optional<net::NetEvent>> next_event(net::QueueReceiver<net::NetEvent>& rx, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::optional<net::NetEvent> e = rx.try_take();
        if (e || std::chrono::steady_clock::now() >= until) co_return e;
        co_await sleep(std::chrono::milliseconds(2));
    }
}

}  // namespace net_test
