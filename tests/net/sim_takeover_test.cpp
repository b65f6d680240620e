// The lobby as its players see it around a change of host, on the simulated network with real
// endpoints and sessions: the roster a guest shows, and the lobby's listing in the directory.
// BRUMAK_SIM_SEED=N replays one seed.
#include <gtest/gtest.h>

#include <fmt/format.h>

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

}  // namespace
