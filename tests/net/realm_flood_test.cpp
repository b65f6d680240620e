// The lobby directory under one address's flood, each party on a thread of its own as each is a
// process of its own: 1,000 hosts from 32 addresses keep the directory full, 600 connections from
// one address each ask for the whole list ten times a second, and an honest player at another
// address asks for it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "loop.hpp"
#include "net/protocols.hpp"
#include "net/realm.hpp"
#include "server.hpp"

namespace {

using namespace std::chrono_literals;
using net::realm::RealmAnswer;
using net::realm::RealmRequest;
using Clock = std::chrono::steady_clock;

// An io_context on a thread of its own.
class Party {
public:
    Party() : thread_([this] { io_.run(); }) {}
    ~Party() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& io() { return io_; }
    // Runs the coroutine on the party's thread and waits for its result.
    template <class T>
    T run(std::function<asio::awaitable<T>()> body) {
        auto done = std::make_shared<std::promise<T>>();
        auto result = done->get_future();
        asio::co_spawn(io_, [body = std::move(body)]() -> asio::awaitable<T> { co_return co_await body(); },
                       [done](std::exception_ptr e, T value) {
                           if (e) done->set_exception(e);
                           else done->set_value(std::move(value));
                       });
        return result.get();
    }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

net::realm::LobbyInfo listing(int k) {
    return {fmt::format("FRIDAY NIGHT CUP NUMBER {:04}", k), 3, 8, false, std::string(64, 't'),
            net::version_text(net::SIM_VERSION)};
}

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The flood's connections from one address: each asks for the list every 100 ms, whatever became
// of the asks before (at most 16 of its own under way), until told to stop.
struct Flood {
    std::vector<std::shared_ptr<net::Endpoint>> endpoints;
    std::vector<std::shared_ptr<net::Connection>> connections;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> lists{0};  // whole lists received

    asio::awaitable<void> ask_once(std::shared_ptr<net::Connection> conn, std::shared_ptr<std::size_t> under_way) {
        const RealmRequest ask{RealmRequest::Kind::Lobbies, {}, {}};
        auto bytes = co_await conn->request(net::realm::encode(ask), net::realm::MAX_ANSWER, 10s);
        --*under_way;
        if (bytes && bytes->size() > 1'000) ++lists;
    }

    asio::awaitable<void> ask_on(std::shared_ptr<net::Connection> conn) {
        const auto ex = co_await asio::this_coro::executor;
        auto under_way = std::make_shared<std::size_t>(0);
        asio::steady_timer pause(ex);
        while (!stop && !conn->close_info()) {
            if (*under_way < 16) {
                ++*under_way;
                asio::co_spawn(ex, ask_once(conn, under_way), asio::detached);
            }
            pause.expires_after(100ms);
            asio::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    // Dials one connection of the flood, which then asks on.
    asio::awaitable<void> dial(std::shared_ptr<net::Endpoint> from, asio::ip::udp::endpoint to, net::PeerId id,
                               std::shared_ptr<int> left, asio::steady_timer* all) {
        auto conn = co_await from->connect(to, id, net::REALM_ALPN);
        if (conn) {
            connections.push_back(*conn);
            asio::co_spawn(co_await asio::this_coro::executor, ask_on(*conn), asio::detached);
        }
        if (--*left == 0) all->cancel();
    }
};

TEST(RealmFlood, AnHonestListComesWithinASecondOfOneAddresssFlood) {
    // What the parties' coroutines use outlives their threads.
    Flood flood;
    std::vector<std::pair<std::shared_ptr<net::Endpoint>, std::shared_ptr<net::Connection>>> listed;
    Party directory, hosts, flooder, player;
    realm_server::Options options;
    options.endpoint.address = asio::ip::make_address("127.0.0.1");
    auto server = *realm_server::Server::start(directory.io(), std::move(options));
    // Each party lets go of its own on its thread, however the test ends.
    const std::shared_ptr<void> let_go(nullptr, [&](void*) {
        flood.stop = true;
        flooder.run(std::function([&]() -> asio::awaitable<bool> {
            for (auto& e : flood.endpoints) e->close();
            flood.connections.clear();
            flood.endpoints.clear();
            co_return true;
        }));
        hosts.run(std::function([&]() -> asio::awaitable<bool> {
            for (auto& [e, c] : listed) e->close();
            listed.clear();
            co_return true;
        }));
        directory.run(std::function([&]() -> asio::awaitable<bool> {
            server->close();
            server.reset();
            co_return true;
        }));
    });
    const auto at = server->local();
    const net::PeerId realm = server->id();
    const auto lookup = [at](net::PeerId) -> asio::awaitable<util::Result<asio::ip::udp::endpoint>> { co_return at; };

    // 1,000 listings, no more than a source may hold from each of 32 addresses.
    const std::size_t listed_count = hosts.run(std::function([&]() -> asio::awaitable<std::size_t> {
        std::size_t done = 0;
        for (int k = 0; k < 1'000; ++k) {
            net::Endpoint::Options o;
            o.address = asio::ip::make_address(fmt::format("127.0.1.{}", k % 32 + 1));
            auto endpoint = net::Endpoint::bind(hosts.io(), o);
            if (!endpoint) continue;
            auto conn = co_await (*endpoint)->connect(at, realm, net::REALM_ALPN);
            if (!conn) continue;
            const RealmRequest publish{RealmRequest::Kind::Publish, listing(k), {}};
            const auto answer = co_await net::realm::exchange(**conn, publish, o.timing);
            if (answer && answer->kind == RealmAnswer::Kind::Done) ++done;
            listed.emplace_back(*endpoint, *conn);
        }
        co_return done;
    }));
    ASSERT_EQ(listed_count, 1'000u);

    // The flood: 600 connections from 127.0.0.1, twenty to each of its endpoints, dialled 30 at once.
    const std::size_t dialled = flooder.run(std::function([&]() -> asio::awaitable<std::size_t> {
        for (int e = 0; e < 30; ++e) {
            net::Endpoint::Options o;
            o.address = asio::ip::make_address("127.0.0.1");
            if (auto endpoint = net::Endpoint::bind(flooder.io(), o)) flood.endpoints.push_back(*endpoint);
        }
        const auto ex = co_await asio::this_coro::executor;
        for (int k = 0; k < 600; k += 30) {
            auto left = std::make_shared<int>(30);
            asio::steady_timer all(ex, Clock::time_point::max());
            for (int j = k; j < k + 30; ++j)
                asio::co_spawn(ex, flood.dial(flood.endpoints[static_cast<std::size_t>(j) % flood.endpoints.size()], at, realm, left, &all),
                               asio::detached);
            asio::error_code ec;
            co_await all.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return flood.connections.size();
    }));
    EXPECT_GT(dialled, 0u);
    // A second of the flood at its full rate before the honest player asks.
    std::this_thread::sleep_for(1s);

    // Each ask as the program's lobby browser makes it, from a fresh endpoint at another address;
    // its client gives up on the answer only long after the second it must come in.
    std::vector<std::int64_t> took;  // ms
    std::vector<std::string> failed;
    for (int k = 0; k < 5; ++k) {
        const auto asked = Clock::now();
        const auto result = player.run(std::function([&]() -> asio::awaitable<net::realm::QueryResult> {
            net::realm::QueryOptions q;
            q.address = asio::ip::make_address("127.0.0.2");
            q.lookup = lookup;
            q.timing.handshake = 30s;
            q.timing.realm_answer = 30s;
            q.timing.realm_query = 60s;
            co_return co_await net::realm::query_lobbies(realm, q);
        }));
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
        if (!result) failed.push_back(result.error());
        else if (result->size() != 1'000u) failed.push_back(fmt::format("{} lobbies", result->size()));
    }
    const std::size_t held = directory.run(std::function([&]() -> asio::awaitable<std::size_t> {
        co_return server->connections_from(asio::ip::make_address("127.0.0.1"));
    }));
    const std::size_t lists = flood.lists;
    const auto slowest = *std::max_element(took.begin(), took.end());
    std::printf("the honest list took %s ms under the flood (the flood held %zu connections, took %zu lists)\n",
                fmt::format("{}", fmt::join(took, ", ")).c_str(), held, lists);
    EXPECT_TRUE(failed.empty()) << fmt::format("{}", fmt::join(failed, "; "));
    EXPECT_LT(slowest, 1'000);
    EXPECT_LE(held, realm_server::Options{}.max_connections_per_source);
    EXPECT_GT(lists, 0u) << "the flood had lists too";

}
#pragma GCC diagnostic pop

}  // namespace
