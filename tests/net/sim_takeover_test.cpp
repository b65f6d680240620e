// The lobby as its players see it around a change of host, on the simulated network with real
// endpoints and sessions: the roster a guest shows, and the lobby's listing in the directory.
// BRUMAK_SIM_SEED=N replays one seed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/realm.hpp"
#include "server.hpp"
#include "sim_lobby.hpp"

namespace {

using namespace net_test::sim;

// The host renames itself in a burst, each roster on a stream of its own, over links that delay
// packets by 5 to 75 ms and hold some back further: the streams complete in another order than
// they were sent, and the guest must end on the last name all the same.
std::string last_roster_after_a_burst(std::uint64_t seed) {
    netsim::Network n(seed, netsim::Faults{0, 40ms, 35ms, 0, 300});
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"Guest"});
    if (!lobby.fault.empty()) return lobby.fault;
    auto& host = lobby.host;
    auto& guest = lobby.guests[0];
    constexpr int RENAMES = 30;
    for (int i = 1; i <= RENAMES; ++i) {
        host->send(NetCommand::SetNickname{fmt::format("n{}", i)});
        n.run_for(4ms);
    }
    n.run_for(3'000ms);
    std::optional<NetEvent::Roster> last;
    while (auto r = take<NetEvent::Roster>(*guest)) last = std::move(*r);
    if (!last || last->players.empty()) return "the guest had no roster";
    const std::string want = fmt::format("n{}", RENAMES);
    if (last->players[0].nickname != want) return fmt::format("the guest shows the host as {}, not {}", last->players[0].nickname, want);
    std::string why;
    if (!stop_all(n, peers_of(host, guest), &why)) return why;
    return "";
}

TEST(SimTakeOver, AGuestShowsTheNewestRosterWhateverOrderItsStreamsComplete) {
    for (const std::uint64_t seed : seeds(6)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(last_roster_after_a_burst(seed), "");
    }
}

// A host on a machine of its own, which the test can stall, with guests A and B and its lobby
// listed in a directory: what the stall tests below start from. `fault` says what went wrong.
struct ListedLobby {
    explicit ListedLobby(std::uint64_t seed) : n(seed, netsim::Faults{0, 30ms, 10ms, 0, 0}), computer(n.machine()) {
        realm_server::Options ro;
        ro.endpoint = n.options();
        realm = *realm_server::Server::start(n.io(), std::move(ro));
        book->where[realm->id()] = realm->local();
        // The realm every player lists in: a player takes over only a listing of its own realm.
        setenv("ZKR_REALM", realm->id().text().c_str(), 1);
        host = start(computer, book, "Host", std::nullopt, false, net::SIM_VERSION, net::Timing{},
                     [&](net::Endpoint::Options& o, net::session::SessionArgs&) {
                         o.packets = n.port(computer);
                         o.count_lost = false;
                     });
        fault = set_up();
    }
    ~ListedLobby() { unsetenv("ZKR_REALM"); }
    ListedLobby(const ListedLobby&) = delete;
    ListedLobby& operator=(const ListedLobby&) = delete;

    // Stops the three and the directory: what went wrong, or nothing.
    std::string end() {
        std::string why;
        if (!stop_all(n, peers_of(host, a, b), &why)) return why;
        realm->close();
        n.run_for(1'000ms);
        return "";
    }

    netsim::Network n;
    asio::io_context& computer;
    std::shared_ptr<realm_server::Server> realm;
    std::shared_ptr<Book> book = std::make_shared<Book>();
    std::shared_ptr<Peer> host, a, b;
    std::string fault;

private:
    std::string set_up() {
        if (!wait_for<NetEvent::Address>(n, *host)) return "the host has no address";
        a = join(n, book, "A", host->id());
        if (!roster_of(n, *a, 2)) return "A was not listed: " + ended_text(*a);
        b = join(n, book, "B", host->id());
        if (!roster_of(n, *b, 3)) return "B was not listed: " + ended_text(*b);
        host->send(NetCommand::SetListing{net::wire::RosterListing{realm->id(), "AUD", ""}});
        if (!n.run_until([&] { return realm->listings() == 1; }, 10'000ms)) return "the host's lobby was never listed";
        n.run_for(2'000ms);  // the roster that carries the listing reaches the guests
        while (take<NetEvent::Notice>(*host)) {}
        return "";
    }
};

// A listed lobby of three whose host stands still, as a stopped process does: its guests hear
// nothing from it, give its link up at the silence limit and dial it for the dial window in vain,
// and A, next in line, takes the lobby over and lists it too. When the host runs again its links
// are dead without its knowing. Stood still for 20 s, its own listing still stands in the directory
// beside A's, and the first it reads are its guests' closes; for 60 s, beyond even a racer's limit,
// the directory has let its listing go and it would list the lobby again. Either way it withdraws
// its listing at once: within a second the lobby is listed once, A's listing staying, and it stays
// so; and the host's player is told why. One back within the dial window keeps it all.
std::string frozen_host_withdraws(std::uint64_t seed, std::chrono::milliseconds frozen) {
    ListedLobby lobby(seed);
    if (!lobby.fault.empty()) return lobby.fault;
    auto& n = lobby.n;
    auto& computer = lobby.computer;
    auto& realm = lobby.realm;
    auto &host = lobby.host, &a = lobby.a, &b = lobby.b;

    const auto frozen_at = n.now();
    n.stall(computer, frozen);
    if (frozen < 10s) {
        // Back within the guests' dial window: it keeps its lobby, its guests and its listing.
        n.run_for(frozen);
        for (auto& g : peers_of(a, b))
            if (!roster_of(n, *g, 3, 0, 20'000ms)) return g->name + " is not the host's guest again: " + ended_text(*g);
        n.run_for(10'000ms);
        if (take<NetEvent::BecameHost>(*a) || take<NetEvent::BecameHost>(*b)) return "a guest took the lobby over";
        if (take<NetEvent::Notice>(*host)) return "the host's player was told something";
        if (realm->listings() != 1) return fmt::format("{} listings after a short stand-still", realm->listings());
        return lobby.end();
    }
    std::optional<NetEvent::BecameHost> became;
    if (!n.run_until([&] { return (became = take<NetEvent::BecameHost>(*a)).has_value(); }, frozen))
        return "A did not take over: " + ended_text(*a);
    if (!became->listing) return "A took over without the listing";
    n.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(frozen_at + frozen - n.now()) - 1ms);  // to just before it runs again
    const std::size_t while_frozen = frozen < net::Timing{}.idle ? 2 : 1;  // the directory lets a silent host's listing go at its idle limit
    if (realm->listings() != while_frozen) return fmt::format("{} listings while the host stands still", realm->listings());
    if (!n.run_until([&] { return realm->listings() == 1; }, 1'000ms)) return "the host's old listing still stands";
    bool told = false;
    std::size_t most = 0;
    n.run_until([&] {
        while (auto o = take<NetEvent::Notice>(*host))
            told |= o->text == fmt::format("This computer stood still for {} s and the lobby went on without it: it is no longer listed",
                                           std::chrono::duration_cast<std::chrono::seconds>(frozen - 100ms).count());
        most = std::max(most, realm->listings());
        return false;
    }, 60'000ms);
    if (most != 1 || realm->listings() != 1) return fmt::format("{} listings once the host ran again", most);
    if (!told) return "the host's player was not told";
    if (host->ended() || a->ended() || b->ended()) return "a session ended";
    return lobby.end();
}

TEST(SimTakeOver, AHostThatStoodStillWhileItsGuestsTookOverWithdrawsItsListing) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        for (const auto frozen : {9'000ms, 20'000ms, 60'000ms}) EXPECT_EQ(frozen_host_withdraws(seed, frozen), "") << "frozen for " << frozen.count() << " ms";
    }
}

// The same lobby, its host standing still about as long as its guests take to give it up: they
// count their silence from its last packet, which may come up to a ping interval before the stall,
// and each dials it again for the dial window before it goes on. Whichever way the guests went, the
// lobby is listed once after the host runs again and every player is in one lobby: the host's, with
// the host told nothing, or one that a guest took over, with the host told that it is no longer
// listed. Stood still for 13.5 s, the host kept its listing beside A's and told its player nothing.
std::string host_back_as_its_guests_go_on(std::uint64_t seed, std::chrono::milliseconds frozen) {
    ListedLobby lobby(seed);
    if (!lobby.fault.empty()) return lobby.fault;
    auto& n = lobby.n;
    auto& computer = lobby.computer;
    auto& realm = lobby.realm;
    auto &host = lobby.host, &a = lobby.a, &b = lobby.b;

    n.stall(computer, frozen);
    n.run_for(frozen);
    // What a player sees once everything has settled: a lobby listed once, and one lobby of all three.
    const net::Timing t;
    std::size_t most = 0;
    n.run_until([&] { return false; }, t.handshake + 2'000ms);
    n.run_until([&] {
        most = std::max(most, realm->listings());
        return false;
    }, 20'000ms);
    if (most != 1) return fmt::format("{} listings once the host had run again for {} s", most, (t.handshake + 2'000ms).count() / 1000);
    std::shared_ptr<Peer> lobby_host = host;
    for (auto& g : peers_of(a, b))
        if (take<NetEvent::BecameHost>(*g)) {
            if (lobby_host != host) return "A and B each took the lobby over";
            lobby_host = g;
        }
    std::vector<std::string> told;
    while (auto o = take<NetEvent::Notice>(*host)) told.push_back(o->text);
    const std::string went_on = fmt::format("This computer stood still for {} s and the lobby went on without it: it is no longer listed",
                                            std::chrono::duration_cast<std::chrono::seconds>(frozen - 100ms).count());
    const bool host_told = std::find(told.begin(), told.end(), went_on) != told.end();
    if (lobby_host == host && host_told) return "the host kept its guests and was told the lobby went on without it";
    if (lobby_host != host && !host_told) return lobby_host->name + " took the lobby over and the host was not told";
    for (auto& g : peers_of(host, a, b)) {
        if (g == lobby_host) continue;
        if (g == host) continue;  // a host left alone hosts nobody's lobby: nothing to list it in
        // The latest roster it shows: the lobby's host first, and itself in it.
        std::optional<NetEvent::Roster> last;
        while (auto r = take<NetEvent::Roster>(*g)) last = std::move(*r);
        if (!last && lobby_host == host) continue;  // nothing changed since its roster before the stall
        if (!last || last->players.empty() || last->players[0].id != lobby_host->id() || !last->own_slot || last->players.size() != (lobby_host == host ? 3u : 2u))
            return fmt::format("{} is not in {}'s lobby: {}", g->name, lobby_host->name, ended_text(*g));
    }
    if (host->ended() || a->ended() || b->ended()) return "a session ended";
    std::printf("frozen %lld ms: the lobby is %s's\n", static_cast<long long>(frozen.count()), lobby_host->name.c_str());
    return lobby.end();
}

TEST(SimTakeOver, AHostBackAsItsGuestsGoOnLeavesTheLobbyListedOnce) {
    for (const std::uint64_t seed : seeds(3)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        for (const auto frozen : {12'000ms, 13'000ms, 13'500ms, 14'500ms})
            EXPECT_EQ(host_back_as_its_guests_go_on(seed, frozen), "") << "frozen for " << frozen.count() << " ms";
    }
}

// A lobby of the host, A and B, with W watching; 16 more watchers have reached A, next in line,
// before the host quits, and A holds their Hellos for a take-over of its own. A takes the lobby
// over, lists the 16 and turns W away as the 17th, in words. W, still looking for a host (A had not
// held it for the settle time), went on through the other candidates and its session ended with
// "the host closed the lobby"; it ends with A's own words, and A and B keep their lobby.
TEST(SimTakeOver, AWatcherTheNewHostTurnsAwayIsToldWhy) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        netsim::Network n(seed, netsim::Faults{0, 30ms, 10ms, 0, 0});
        auto book = std::make_shared<Book>();
        auto lobby = lobby_of(n, book, {"A", "B"});
        ASSERT_EQ(lobby.fault, "");
        auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
        auto w = join(n, book, "W", host->id(), true);
        ASSERT_TRUE(roster_of(n, *a, 3, 1)) << "W was not listed: " << ended_text(*w);
        const std::size_t bound = net::Limits{}.max_watchers;
        std::vector<std::shared_ptr<Raw>> early;
        for (std::size_t i = 0; i < bound; ++i) {
            early.push_back(raw_member(n, *a, fmt::format("V{}", i), true, true));
            ASSERT_TRUE(early.back()->lobby) << "watcher " << i << " did not reach A";
        }
        n.run_for(1'000ms);
        host->stop.reset();
        const auto lost = n.now();
        ASSERT_TRUE(n.run_until([&] {
            for (auto& r : early) r->pump();
            return w->ended();
        }, 120'000ms)) << "W still looks for a host";
        EXPECT_EQ(ended_text(*w), fmt::format("ended: the host turned you away: the lobby has {} watchers already, as many as it takes", bound));
        std::printf("W was told %lld ms after the host went\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - lost).count()));
        EXPECT_TRUE(take<NetEvent::BecameHost>(*a)) << "A did not take over: " << ended_text(*a);
        EXPECT_TRUE(n.run_until([&] {
            for (auto& r : early) r->pump();
            while (auto r = take<NetEvent::Roster>(*b))
                if (!r->players.empty() && r->players[0].id == a->id() && r->own_slot && r->watchers.size() == bound) return true;
            return false;
        }, 30'000ms)) << "B is not in A's lobby with its watchers: " << ended_text(*b);
        std::string why;
        EXPECT_TRUE(stop_all(n, peers_of(a, b), &why)) << why;
        for (auto& r : early) r->ep->close();
        n.run_for(30'000ms);
    }
}

// The player's case: A takes the lobby over with the 16 watchers that reached it first and lists
// B, and B, within the settle time, asks to watch. A turns it away in words as a 17th watcher. B
// went on with its search as after a plain loss, and as a candidate itself took a lobby of its own
// at its turn, told nothing; it ends with A's words, and A keeps its lobby.
TEST(SimTakeOver, APlayerTheNewHostTurnsAwayAfterListingItIsToldWhy) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        netsim::Network n(seed, netsim::Faults{0, 30ms, 10ms, 0, 0});
        auto book = std::make_shared<Book>();
        auto lobby = lobby_of(n, book, {"A", "B"});
        ASSERT_EQ(lobby.fault, "");
        auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
        const std::size_t bound = net::Limits{}.max_watchers;
        std::vector<std::shared_ptr<Raw>> early;
        for (std::size_t i = 0; i < bound; ++i) {
            early.push_back(raw_member(n, *a, fmt::format("V{}", i), true, true));
            ASSERT_TRUE(early.back()->lobby) << "watcher " << i << " did not reach A";
        }
        n.run_for(1'000ms);
        while (take<NetEvent::Roster>(*b)) {}
        host->stop.reset();
        const auto lost = n.now();
        bool asked = false, became = false;
        ASSERT_TRUE(n.run_until([&] {
            for (auto& r : early) r->pump();
            became = became || take<NetEvent::BecameHost>(*b).has_value();
            while (auto r = take<NetEvent::Roster>(*b))
                if (!asked && !r->players.empty() && r->players[0].id == a->id() && r->own_slot) {
                    b->send(NetCommand::SetWatching{true});
                    asked = true;
                }
            return b->ended();
        }, 120'000ms)) << "B still looks for a host";
        EXPECT_TRUE(asked) << "A never listed B";
        EXPECT_FALSE(became) << "B took a lobby of its own";
        EXPECT_EQ(ended_text(*b), fmt::format("ended: the host turned you away: the lobby has {} watchers already, as many as it takes", bound));
        std::printf("B was told %lld ms after the host went\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - lost).count()));
        EXPECT_TRUE(take<NetEvent::BecameHost>(*a)) << "A did not take over: " << ended_text(*a);
        n.run_for(2'000ms);
        EXPECT_FALSE(take<NetEvent::BecameHost>(*b)) << "B took a lobby of its own";
        EXPECT_FALSE(a->ended()) << ended_text(*a);
        std::string why;
        EXPECT_TRUE(stop_all(n, peers_of(a), &why)) << why;
        for (auto& r : early) r->ep->close();
        n.run_for(30'000ms);
    }
}

}  // namespace
