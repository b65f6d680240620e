/*
 * Exercises the client side of the lobby directory (exchanging messages, keeping a listing,
 * handing it over, claiming it, querying the list) against a directory server in the same process.
 * A Realm starts that server either with its real rules or with a script, whose replies a test
 * swaps through a shared policy while the connection stays up. Tests inside run_loop are
 * coroutines that share one io_context with the server, so they must await and not block for it to
 * make progress. The last test blocks on a query thread instead, and so runs the server on another
 * thread.
 */
#include <gtest/gtest.h>

#include <future>

#include <cstdlib>

#include "keys.hpp"
#include "loop.hpp"
#include "net/protocols.hpp"
#include "net/realm.hpp"
#include "server.hpp"

namespace {

using namespace std::chrono_literals;
using net::realm::LobbyInfo;
using net::realm::RealmAnswer;
using net::realm::RealmRefusal;
using net::realm::RealmRequest;
using net_test::check;
using realm_server::Reply;

// Every duration shortened so that failures and pauses take milliseconds.
net::Timing quick() {
    net::Timing t;
    t.handshake = 2s;
    t.realm_answer = 300ms;
    // Well below realm_query, so that a silent realm ends as a missing answer before the whole
    // query runs out of time.
    t.realm_query = 3s;
    t.hand_over = 2s;
    // Doubling from 1 ms under the limit of 30 ms gives pauses of 1, 2, 4, 8, 16, 30, 30 ms and so
    // on.
    t.retry_first = 1ms;
    t.retry_max = 30ms;
    return t;
}

// max_players is 8 or the player count if that is higher: info(3) gives 8, info(9) gives 9.
// std::max needs its type spelled out because 8 is an int and players a byte. The version is this
// build's own, which the same_version check in a query result relies on.
LobbyInfo info(std::uint8_t players) {
    return LobbyInfo{"FRIDAY CUP", players, static_cast<std::uint8_t>(std::max<int>(8, players)), false, "a track",
                     net::version_text(net::SIM_VERSION)};
}

// A scripted or real directory on the test's io_context, and what it was asked.
struct Realm {
    std::shared_ptr<realm_server::Server> server;
    // Requests in the order they arrived; filled only when the realm is scripted.
    std::shared_ptr<std::vector<RealmRequest>> seen = std::make_shared<std::vector<RealmRequest>>();
    // Picks the scripted reply. It starts empty, and calling an empty std::function throws, so a
    // test must set it before the first request. The script holds the pointer and looks the
    // function up each time, so a new policy counts from the next request on.
    std::shared_ptr<std::function<Reply(const RealmRequest&)>> policy = std::make_shared<std::function<Reply(const RealmRequest&)>>();

    Realm(asio::io_context& io, bool scripted) {
        realm_server::Options o;
        o.endpoint.timing = quick();
        if (scripted) {
            // Copies the two shared pointers and not this, so the script does not depend on where
            // the Realm object lives or how long.
            o.script = [seen = seen, policy = policy](const RealmRequest& r, std::size_t) {
                seen->push_back(r);
                return (*policy)(r);
            };
        }
        server = *realm_server::Server::start(io, std::move(o));
    }
    // Answers every id with the server's local address, so dialling by id needs no outside lookup.
    // The address is copied when lookup is called.
    auto lookup() const {
        return [at = server->local()](net::PeerId) -> asio::awaitable<util::Result<asio::ip::udp::endpoint>> { co_return at; };
    }
    // Makes an endpoint that can dial the realm by id alone. Each call binds another one, so two
    // clients can stand for two hosts.
    std::shared_ptr<net::Endpoint> client(asio::io_context& io) const {
        net::Endpoint::Options o;
        o.lookup = lookup();
        o.timing = quick();
        o.alpns = {net::LOBBY_ALPN};
        return *net::Endpoint::bind(io, o);
    }
};

RealmAnswer lobbies(std::vector<net::realm::ListedLobby> l) {
    RealmAnswer a;
    a.kind = RealmAnswer::Kind::Lobbies;
    a.lobbies = std::move(l);
    return a;
}

// A Lobbies answer whose encoding is exactly n bytes: entries of 64-byte texts up to n, then the
// last entry's texts shortened. One empty entry keeps the length columns' width fixed, so every
// size is reachable.
std::vector<std::uint8_t> answer_of_size(std::size_t n) {
    auto a = lobbies({});
    const std::string full(64, 'x');
    // Three texts of 64 bytes, giving 192 bytes that can be cut away from the last entry.
    const LobbyInfo big{full, 1, 8, false, full, full};
    a.lobbies.push_back({net_test::key_from_seed(1).bytes(), LobbyInfo{"", 1, 8, false, "", ""}});  // fixes the widths
    while (net::realm::encode(a).size() < n) a.lobbies.push_back({net_test::key_from_seed(1).bytes(), big});
    auto& last = a.lobbies.back().info;
    // Takes the cut from the name first, then the track, then the version. A cut of 100 empties
    // the name, leaves 28 characters of the track and the whole version. At 192 all three are
    // empty, and no subtraction goes below zero.
    for (std::size_t cut = 0; cut <= 192; ++cut) {
        last.name = std::string(64 - std::min<std::size_t>(cut, 64), 'x');
        last.track = std::string(64 - std::min<std::size_t>(cut > 64 ? cut - 64 : 0, 64), 'x');
        last.version = std::string(64 - (cut > 128 ? cut - 128 : 0), 'x');
        auto bytes = net::realm::encode(a);
        if (bytes.size() == n) return bytes;
    }
    // The ASSERT macros leave with a plain return and cannot be used in a function that returns a
    // value, so the failure is recorded and an empty answer returned.
    ADD_FAILURE() << "no answer of " << n << " bytes";
    return {};
}

TEST(Realm, IdFromTheEnvironmentOrTheBuiltInOne) {
    const auto own = net_test::key_from_seed(7);
    // Kept in a variable because the last case stores its c_str pointer, which must still be valid
    // when the loop reaches it.
    const std::string own_text = own.text();
    struct Case {
        // Null stands for the variable being unset, which is different from any text.
        const char* value;
        net::PeerId expected;
    };
    const Case cases[] = {{nullptr, net::realm::default_realm_id()},
                          {"not an id", net::realm::default_realm_id()},
                          {"\xff\xfe", net::realm::default_realm_id()},
                          {own_text.c_str(), own}};
    for (const auto& c : cases) {
        if (c.value) setenv("ZKR_REALM", c.value, 1);
        else unsetenv("ZKR_REALM");
        // The variable changes between calls in one process, so realm_id has to read it each time
        // and not remember its first answer.
        EXPECT_EQ(net::realm::realm_id(), c.expected) << (c.value ? c.value : "unset");
    }
    // The environment belongs to the whole process, so the test leaves the variable unset for
    // those that run after it.
    unsetenv("ZKR_REALM");
}

TEST(Realm, PausesDoubleUpToTheLimit) {
    std::vector<long> got;
    auto d = 1'000ms;
    // The pause is recorded before it is advanced, so the first entry is the starting value. After
    // 16,000 doubling would give 32,000, which is held to the limit of 30,000 and stays there.
    for (int i = 0; i < 8; ++i, d = net::realm::next_pause(d, 30'000ms)) got.push_back(d.count());
    EXPECT_EQ(got, (std::vector<long>{1'000, 2'000, 4'000, 8'000, 16'000, 30'000, 30'000, 30'000}));
}

TEST(Realm, ExchangeSizesSilenceAndGarbage) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        Realm realm(io, true);
        auto client = realm.client(io);
        auto conn = co_await client->connect(realm.server->id(), net::REALM_ALPN);
        check(bool(conn), conn ? "" : conn.error());
        // A coroutine cannot contain the plain return of an ASSERT macro, so the test leaves by
        // co_return before it would use a missing connection.
        if (!conn) co_return;
        struct Case {
            Reply reply;
            std::string error;  // empty: the answer is taken
        };
        // All the cases share one connection, so an answer that is too long or never comes must
        // not stop the next exchange from working.
        std::vector<Case> cases;
        // The largest size allowed must still be taken, and the next case is one byte longer,
        // which fixes the limit exactly. The longer one is all zeros because it is refused for its
        // length, whatever it holds.
        cases.push_back({Reply{Reply::Act::Raw, {}, answer_of_size(net::realm::MAX_ANSWER)}, ""});
        cases.push_back({Reply{Reply::Act::Raw, {}, std::vector<std::uint8_t>(net::realm::MAX_ANSWER + 1, 0)}, "longer than 262144 bytes"});
        cases.push_back({Reply{Reply::Act::Silence, {}, {}}, "the realm did not answer"});
        cases.push_back({Reply{Reply::Act::Garbage, {}, {}}, "damaged"});
        for (auto& c : cases) {
            *realm.policy = [&](const RealmRequest&) { return c.reply; };
            RealmRequest req;
            auto a = co_await net::realm::exchange(**conn, req, quick());
            // The error is searched for the expected words and not compared whole, so it may say
            // more around them.
            if (c.error.empty()) check(a && a->kind == RealmAnswer::Kind::Lobbies, a ? "taken" : a.error());
            else check(!a && a.error().find(c.error) != std::string::npos, a ? "an answer" : a.error());
        }
    });
}

// Takes one listing through an accepted state, a repeat, a refused state, another accepted state
// and finally none. The script refuses exactly 5 players, so the player count decides which reply
// comes.
TEST(Realm, ListingPublishesChangesOnlyAndKeepsAnInvalidOne) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        Realm realm(io, true);
        *realm.policy = [](const RealmRequest& r) {
            return r.info.players == 5 ? Reply::refused(RealmRefusal::Invalid) : Reply::done();
        };
        auto [tx, rx] = net::make_queue<net::NetEvent>();
        net::realm::ListingOptions o;
        o.timing = quick();
        auto handle = net::realm::spawn_listing(realm.client(io), realm.server->id(), tx, false, o);
        handle.set(info(3));
        auto e = co_await net_test::next_event(rx);
        // An event without a problem means the realm took the listing. The event itself is tested
        // first, because next_event can come back empty.
        check(e && !std::get<net::NetEvent::Listing>(e->v).problem, "listed");
        handle.set(info(3));  // unchanged: nothing sent
        handle.set(info(5));
        // The next event has to be the refusal; if the repeated state had caused an event, it
        // would turn up here instead.
        e = co_await net_test::next_event(rx);
        check(e && std::get<net::NetEvent::Listing>(e->v).problem == "the realm does not take the listing", "refused");
        handle.set(info(9));
        // Gives the publish for 9 players time to reach the server. Without the wait, both the
        // empty queue and the count of requests below could be read too early.
        co_await net_test::sleep(100ms);
        check(!rx.try_take(), "a taken change is not reported again");
        // The three are those for 3, 5 and 9 players; the repeated 3 would make it four.
        check(realm.seen->size() == 3u, "three publishes, not " + std::to_string(realm.seen->size()));
        if (realm.seen->size() == 3u) check((*realm.seen)[2].info.max_players == 9, "max_players follows players");
        check(realm.server->connections() == 1u, "an invalid listing keeps the connection");
        // Nothing to list: the connection ends and a hand-over finds nothing listed.
        handle.set(std::nullopt);
        auto r = co_await handle.hand_over(net_test::key_from_seed(3));
        check(!r && r.error() == "the lobby is not listed in the realm", r ? "handed over" : r.error());
    });
}

// Keeps a listing failing for one reason, then for another, and looks at two things separately:
// the pauses between tries, through on_pause, and the events, of which each reason may cause only
// one.
TEST(Realm, ListingFailuresPauseDoublingAndReportOnce) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        Realm realm(io, true);
        *realm.policy = [](const RealmRequest&) { return Reply::refused(RealmRefusal::TooFast); };
        auto [tx, rx] = net::make_queue<net::NetEvent>();
        auto pauses = std::make_shared<std::vector<long>>();
        net::realm::ListingOptions o;
        o.timing = quick();
        // The vector is shared with the callback by shared_ptr, so a pause reported late still has
        // somewhere to go.
        o.on_pause = [pauses](std::chrono::milliseconds d) { pauses->push_back(d.count()); };
        auto handle = net::realm::spawn_listing(realm.client(io), realm.server->id(), tx, false, o);
        handle.set(info(2));
        while (pauses->size() < 4) co_await net_test::sleep(2ms);
        // Only the first four are compared, since more pauses may have been added between two
        // looks at the vector.
        check((std::vector<long>(pauses->begin(), pauses->begin() + 4)) == (std::vector<long>{1, 2, 4, 8}), "pauses 1 2 4 8");
        *realm.policy = [](const RealmRequest&) { return Reply::refused(RealmRefusal::Full); };
        std::vector<std::string> texts;
        // Collects events until the new reason shows up or 500 ms pass without one. At least four
        // tries had failed as too frequent by then, so finding that text once shows the repeats
        // were kept quiet. Every event here carries a problem, because the policy never accepts a
        // listing.
        for (;;) {
            auto e = co_await net_test::next_event(rx, 500ms);
            if (!e) break;
            texts.push_back(*std::get<net::NetEvent::Listing>(e->v).problem);
            if (texts.back() == "the realm is full") break;
        }
        check((texts) == (std::vector<std::string>{"asking the realm too often", "the realm is full"}), "each error once");
        // While it pauses, a hand-over is turned away at once.
        auto r = co_await handle.hand_over(net_test::key_from_seed(3));
        check(!r && r.error() == "the lobby is not listed in the realm", r ? "handed over" : r.error());
    });
}

// Follows one lobby through the directory's real rules: host a publishes it, a query finds it, a
// hands it to b, b lists it as its own, and a second query must show b in place of a.
TEST(Realm, RealDirectoryListsHandsOverAndClaims) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        Realm realm(io, false);
        auto a = realm.client(io);
        auto b = realm.client(io);
        auto [tx, rx] = net::make_queue<net::NetEvent>();
        net::realm::ListingOptions o;
        o.timing = quick();
        auto listing = net::realm::spawn_listing(a, realm.server->id(), tx, false, o);
        listing.set(info(4));
        auto e = co_await net_test::next_event(rx);
        check(e && !std::get<net::NetEvent::Listing>(e->v).problem, "listed");

        net::realm::QueryOptions q;
        q.address = asio::ip::make_address("127.0.0.1");
        q.lookup = realm.lookup();
        q.timing = quick();
        auto found = co_await net::realm::query_lobbies(realm.server->id(), q);
        check(found && found->size() == 1u, found ? "one lobby" : found.error());
        // The size is tested again because check does not end the coroutine here, and an empty
        // list has no first entry to read.
        if (found && found->size() == 1u) {
            const auto& l = (*found)[0];
            // LobbyInfo has no field for the host, so the id in the result must come from the key
            // of the connection that published.
            check(l.host == a->id() && l.name == "FRIDAY CUP" && l.players == 4 && l.max_players == 8 && l.same_version, "the entry");
        }

        // Must finish before b's listing starts, so that the directory already knows b as the next
        // host when b comes to claim.
        auto handed = co_await listing.hand_over(b->id());
        check(bool(handed), handed ? "" : handed.error());
        // Uses the same event queue as the first listing, so the next event read from it is
        // expected to be b's.
        auto claimed = net::realm::spawn_listing(b, realm.server->id(), tx, true, o);
        claimed.set(info(3));
        e = co_await net_test::next_event(rx);
        check(e && !std::get<net::NetEvent::Listing>(e->v).problem, "listed by the new host");
        found = co_await net::realm::query_lobbies(realm.server->id(), q);
        // Still one entry, now with b's id and 3 players: the handed-over listing was replaced and
        // not joined by a second one.
        check(found && found->size() == 1u && (*found)[0].host == b->id() && (*found)[0].players == 3, "the new host's entry");
    });
}

// A thousand fresh keys from one machine list only what one source may hold, and hold only as many
// connections as a source may, and an honest host from elsewhere is still listed.
// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
TEST(Realm, OneSourceLeavesRoomForEveryoneElse) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        Realm realm(io, false);
        // Each key's endpoint and connection stay: a listing lives while its host's connection does.
        std::vector<std::pair<std::shared_ptr<net::Endpoint>, std::shared_ptr<net::Connection>>> hosts;
        // Binds a new endpoint at the given address, connects and publishes once. Failing to bind,
        // to connect or to get an answer all give nullopt, so the counts below include only hosts
        // that were really answered.
        const auto publish_from = [&](const char* source) -> asio::awaitable<std::optional<RealmAnswer>> {
            net::Endpoint::Options o;
            o.address = asio::ip::make_address(source);
            o.lookup = realm.lookup();
            auto endpoint = net::Endpoint::bind(io, o);
            if (!endpoint) co_return std::nullopt;
            auto conn = co_await (*endpoint)->connect(realm.server->id(), net::REALM_ALPN);
            if (!conn) co_return std::nullopt;
            // Named, not a temporary: g++ 12 destroys a temporary inside a co_await expression twice.
            const RealmRequest publish{RealmRequest::Kind::Publish, info(2), {}};
            auto answer = co_await net::realm::exchange(**conn, publish, o.timing);
            // Kept whatever the answer was, so a host refused as full goes on using up one of its
            // source's connections.
            hosts.emplace_back(*endpoint, *conn);
            co_return answer ? std::optional(*answer) : std::nullopt;
        };
        std::size_t listed = 0, full = 0;
        for (int k = 0; k < 1'000; ++k) {
            const auto answer = co_await publish_from("127.0.0.1");
            if (answer && answer->kind == RealmAnswer::Kind::Done) ++listed;
            else if (answer && answer->kind == RealmAnswer::Kind::Refused && answer->refusal == RealmRefusal::Full) ++full;
        }
        // Past the source's connections the rest are closed unanswered.
        const realm_server::Options bounds;
        const std::size_t bound = bounds.max_per_source;
        // With limits of, say, 4 listings and 10 connections for a source, the first 4 hosts are
        // listed, the next 6 are connected but refused as full, and the other 990 get no answer
        // and appear in neither count.
        check(listed == bound && full == bounds.max_connections_per_source - bound, fmt::format("{} listed, {} full", listed, full));
        check(realm.server->connections_from(asio::ip::make_address("127.0.0.1")) == bounds.max_connections_per_source,
              fmt::format("{} connections from the source", realm.server->connections_from(asio::ip::make_address("127.0.0.1"))));
        const auto honest = co_await publish_from("127.0.0.2");
        check(honest && honest->kind == RealmAnswer::Kind::Done, "an honest host from another address is listed");
        // One source's full share plus the honest host's single listing; this also shows that the
        // listings made first are still held.
        check(realm.server->listings() == bound + 1, fmt::format("{} listings", realm.server->listings()));
        // Closes the endpoints inside the coroutine, while the io_context is still running.
        for (auto& [endpoint, conn] : hosts) endpoint->close();
    });
}

// A thousand fresh keys from one machine, each listing and handing its listing over to another
// fresh key, park only what one source may: a listing handed over leaves its place, and without a
// bound of their own the parked ones grew by one at every turn. An honest host from elsewhere
// still hands its listing over, and its new host claims it.
TEST(Realm, OneSourceParksOnlyItsShare) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        Realm realm(io, false);
        std::vector<std::pair<std::shared_ptr<net::Endpoint>, std::shared_ptr<net::Connection>>> hosts;
        // Connects a new host from the given address and returns its connection, or null on
        // failure. The endpoint and the connection are also stored in hosts, which keeps them open
        // after the caller drops its pointer.
        const auto host_from = [&](const char* source) -> asio::awaitable<std::shared_ptr<net::Connection>> {
            net::Endpoint::Options o;
            o.address = asio::ip::make_address(source);
            o.lookup = realm.lookup();
            auto endpoint = net::Endpoint::bind(io, o);
            if (!endpoint) co_return nullptr;
            auto conn = co_await (*endpoint)->connect(realm.server->id(), net::REALM_ALPN);
            if (!conn) co_return nullptr;
            hosts.emplace_back(*endpoint, *conn);
            co_return *conn;
        };
        // The request is taken by value, so it lives in this coroutine's frame until the answer
        // comes. The connection is only referred to and must be kept by hosts. The default timing
        // is used, not the shortened one.
        const auto ask = [&](net::Connection& conn, RealmRequest request) -> asio::awaitable<std::optional<RealmAnswer>> {
            auto answer = co_await net::realm::exchange(conn, request, net::Timing{});
            co_return answer ? std::optional(*answer) : std::nullopt;
        };
        const auto is_full = [](const std::optional<RealmAnswer>& a) {
            return a && a->kind == RealmAnswer::Kind::Refused && a->refusal == RealmRefusal::Full;
        };
        const auto is_done = [](const std::optional<RealmAnswer>& a) { return a && a->kind == RealmAnswer::Kind::Done; };
        std::size_t parked = 0, full = 0, listed = 0;
        for (int k = 0; k < 1'000; ++k) {
            auto conn = co_await host_from("127.0.0.1");
            if (!conn) continue;
            const RealmRequest publish{RealmRequest::Kind::Publish, info(2), {}};
            // Once the source's listings are full the publish is refused, and the host is skipped
            // without trying a hand-over.
            if (!is_done(co_await ask(*conn, publish))) continue;
            ++listed;
            // Every hand-over names a newly generated key that never connects, so nothing here is
            // ever claimed and the parked listings can only add up.
            const RealmRequest hand_over{RealmRequest::Kind::HandOver, {}, net::Identity::generate().id.bytes()};
            const auto answer = co_await ask(*conn, hand_over);
            if (is_done(answer)) ++parked;
            else if (is_full(answer)) ++full;
        }
        const realm_server::Options bounds;
        // Past its parked share each refused hand-over leaves its listing in place, until the
        // source's listings are full too.
        check(parked == bounds.max_parked_per_source && full == listed - parked && listed == parked + bounds.max_per_source,
              fmt::format("{} listed, {} parked, {} full", listed, parked, full));
        check(realm.server->parked() == bounds.max_parked_per_source, fmt::format("{} parked", realm.server->parked()));

        auto honest = co_await host_from("127.0.0.2");
        auto next = co_await host_from("127.0.0.3");
        check(honest && next, "the honest hosts reach the directory");
        if (honest && next) {
            // The last entry in hosts is next only because it was the last to connect; another
            // host_from call in between would change whom the hand-over names.
            const net::PeerId next_id = hosts.back().first->id();
            const RealmRequest publish{RealmRequest::Kind::Publish, info(2), {}};
            check(is_done(co_await ask(*honest, publish)), "the honest host is listed");
            const RealmRequest hand_over{RealmRequest::Kind::HandOver, {}, next_id.bytes()};
            check(is_done(co_await ask(*honest, hand_over)), "the honest host hands its listing over");
            // The claim names no listing, so the directory can only match it by the key of the
            // connection it comes on, which is the key named in the hand-over.
            const RealmRequest claim{RealmRequest::Kind::Claim, {}, {}};
            check(is_done(co_await ask(*next, claim)), "its new host claims it");
        }
        for (auto& [endpoint, conn] : hosts) endpoint->close();
    });
}
#pragma GCC diagnostic pop

TEST(Realm, QueryThreadResults) {
    // Declared before the Realm so that it is destroyed after it, as the server works on this
    // context.
    asio::io_context io;
    Realm realm(io, true);
    // The query is awaited by blocking, so the server needs a thread of its own. The ten seconds
    // end that thread's run if the test never gets as far as stopping it.
    std::thread server([&] { io.run_for(10s); });
    // spawn_lobby_query takes no realm id, so the test's server is named through the environment.
    setenv("ZKR_REALM", realm.server->id().text().c_str(), 1);
    net::realm::ListedLobby bad{};
    bad.host.fill(0);  // no valid key: left out
    const auto good = net_test::key_from_seed(4);
    struct Case {
        Reply reply;
        std::chrono::milliseconds query_limit;
        std::string expected;
    };
    std::vector<Case> cases;
    // The answer lists two lobbies, but the one whose host is not a valid key is dropped, which
    // leaves one and no error.
    cases.push_back({Reply::of(lobbies({bad, {good.bytes(), info(2)}})), 3'000ms, "1 lobby"});
    // Done is a well-formed answer, only not one that fits a question for lobbies.
    cases.push_back({Reply::done(), 3'000ms, "the realm answered nonsense"});
    cases.push_back({Reply{Reply::Act::Silence, {}, {}}, 3'000ms, "the realm did not answer"});
    // The same silence as before, with the limits the other way round: 150 ms for the query run
    // out before the 300 ms for the answer, so the error is about the whole query.
    cases.push_back({Reply{Reply::Act::Silence, {}, {}}, 150ms, "the realm took too long"});
    for (auto& c : cases) {
        // The script reads the policy on the server's thread, so it is replaced there too and not
        // from this one. It is posted before the query starts, which puts it ahead of the query's
        // request. The case is captured by reference and outlives the handler, as the loop waits
        // for the query.
        asio::post(io, [&] { *realm.policy = [r = c.reply](const RealmRequest&) { return r; }; });
        net::realm::QueryOptions q;
        q.address = asio::ip::make_address("127.0.0.1");
        q.lookup = realm.lookup();
        q.timing = quick();
        q.timing.realm_query = c.query_limit;
        auto query = net::realm::spawn_lobby_query(q);
        ASSERT_TRUE(query) << query.error();
        // Joined before the queue is read, so the result is already there and take_all has nothing
        // to wait for.
        query->thread.join();
        auto results = query->result.take_all();
        ASSERT_EQ(results.size(), 1u);
        const auto got = results[0] ? fmt::format("{} lobby", results[0]->size()) : results[0].error();
        EXPECT_EQ(got, c.expected);
    }
    unsetenv("ZKR_REALM");
    // The server belongs to the thread that runs its io_context: close it there.
    std::promise<void> closed;
    // The wait on the promise comes before io.stop because a stopped context would leave this
    // handler unrun and the server open.
    asio::post(io, [&] {
        realm.server->close();
        closed.set_value();
    });
    closed.get_future().wait();
    // Ends run_for ahead of its ten seconds, so the join that follows returns promptly.
    io.stop();
    server.join();
}

}  // namespace
