/*
 * Runs a lobby's command guard over a table of states, then checks what a reset, a notice and the
 * packing of bot settings do. Each table row becomes a new Lobby, with a recording network
 * attached where there is a role, and refusal() answers with a text or with nothing. The texts are
 * compared whole, so where several refusals could apply the row also fixes which one wins. The
 * later tests set fields of a Lobby by hand and read them back.
 */
#include <gtest/gtest.h>

#include "client/common/lobby.hpp"
#include "lobby_fakes.hpp"

namespace {

using client::lobby::Lobby;
using client::lobby::commands::refusal;
namespace c = client::command;

enum class Role { None, Host, Guest };
// Filled by position in the table, so the field order matters: {Role::Host, false, false, true,
// true} is a host with a pending cup race. cup has an effect only together with pending, because
// the loop writes it into l.pending.
struct State {
    Role role = Role::None;
    bool race = false;
    bool countdown = false;
    bool pending = false;
    bool cup = false;
    bool lobby_cup = false;
};

struct Case {
    const char* what;
    State s;
    c::Action action;
    const char* refused;  // nullptr: accepted
};

net::PeerAddr addr() { return {lobby_test::peer(7), std::nullopt}; }

TEST(LobbyGuard, AnswersByCommandKindAndLobbyState) {
    const char* close_first = "Close the lobby first (/lobby close)";
    const char* not_now = "You can't do that right now";
    const char* host_only = "Only the host of a lobby can do that";
    // Having no lobby differs from being a guest: Bots is accepted without a lobby and refused to
    // a guest, while StartRace is refused in both cases with the same text.
    const Case cases[] = {
        {"fresh: close", {}, c::CloseLobby{}, "No lobby to close"},
        {"fresh: net info", {}, c::NetInfo{}, "No lobby (/lobby create)"},
        {"fresh: chat", {}, c::Say{"hi"}, "Not in a lobby to talk to (/lobby create)"},
        {"fresh: bots", {}, c::Bots{}, nullptr},
        {"fresh: bots policy", {}, c::BotsPolicy{}, nullptr},
        {"fresh: character", {}, c::Character{3}, nullptr},
        {"fresh: track", {}, c::Track{1}, nullptr},
        {"fresh: spectate alone", {}, c::ToggleWatching{}, "Only a guest of a lobby can do that (the host drives)"},
        {"host: create", {Role::Host}, c::CreateLobby{}, close_first},
        {"guest: join", {Role::Guest}, c::JoinLobby{addr()}, close_first},
        {"host: spectate with address", {Role::Host}, c::WatchLobby{addr()}, close_first},
        {"host: spectate alone", {Role::Host}, c::ToggleWatching{}, "Only a guest of a lobby can do that (the host drives)"},
        {"guest: spectate alone in race", {Role::Guest, true}, c::ToggleWatching{}, not_now},
        {"guest: spectate alone", {Role::Guest}, c::ToggleWatching{}, nullptr},
        {"host: restart without race", {Role::Host}, c::RestartRace{}, "No race to restart (/race start)"},
        {"host: restart during countdown", {Role::Host, true, true}, c::RestartRace{}, not_now},
        {"host: restart", {Role::Host, true}, c::RestartRace{}, nullptr},
        {"guest: restart", {Role::Guest, true}, c::RestartRace{}, host_only},
        {"host: start while racing", {Role::Host, true}, c::StartRace{}, "The race has started (/race restart)"},
        {"host: start during countdown", {Role::Host, false, true}, c::StartRace{}, not_now},
        {"host: start between cup races", {Role::Host, false, false, true, true}, c::StartRace{}, not_now},
        {"host: start", {Role::Host}, c::StartRace{}, nullptr},
        {"none: start", {}, c::StartRace{}, host_only},
        {"host: stop cup between races", {Role::Host, false, false, true, true}, c::StopRace{}, nullptr},
        {"host: stop nothing", {Role::Host}, c::StopRace{}, "No race to stop"},
        {"host: character between cup races", {Role::Host, false, false, true, true}, c::Character{1}, not_now},
        {"guest: character under the lobby's cup flag", {Role::Guest, false, false, false, false, true}, c::Character{1}, not_now},
        {"host: character between single races", {Role::Host, false, false, true, false}, c::Character{1}, nullptr},
        {"host: character in race", {Role::Host, true}, c::Character{1}, not_now},
        {"host: track during countdown", {Role::Host, false, true}, c::Track{2}, not_now},
        {"host: purge in race", {Role::Host, true}, c::PurgeCache{}, not_now},
        {"guest: bots", {Role::Guest}, c::Bots{}, host_only},
        {"guest: promote", {Role::Guest}, c::Promote{"x"}, host_only},
        {"host: promote with cup set up", {Role::Host, false, false, true, true}, c::Promote{"x"}, not_now},
        {"host: cup start", {Role::Host}, c::StartCup{"c"}, nullptr},
        {"host: ranking without race", {Role::Host}, c::Ranking{}, "Only the host of a lobby can do that, in a race"},
        {"guest: ranking in race", {Role::Guest, true}, c::Ranking{}, "Only the host of a lobby can do that, in a race"},
        {"host: ranking", {Role::Host, true}, c::Ranking{}, nullptr},
        {"guest: chat", {Role::Guest}, c::Say{"hi"}, nullptr},
        {"host: other", {Role::Host, true, true}, c::Version{}, nullptr},
    };
    for (const Case& k : cases) {
        // A new Lobby for each row, so that nothing set for one state reaches the next.
        Lobby l;
        lobby_test::RecordingNet rec;
        // Here the attached network is what makes the state a lobby; Host and Guest differ only in
        // the guest flag.
        if (k.s.role != Role::None) rec.attach(l);
        l.guest = k.s.role == Role::Guest;
        if (k.s.race) l.race.emplace();
        if (k.s.countdown) l.countdown.phase = client::lobby::Countdown::Start;
        if (k.s.pending) {
            l.pending.emplace();
            l.pending->cup = k.s.cup;
        }
        l.lobby_cup = k.s.lobby_cup;
        const auto got = refusal(k.action, l);
        // The streamed *got is evaluated only when the expectation fails, which is when got holds
        // a text, so an empty optional is not dereferenced for an accepted command.
        if (k.refused == nullptr)
            EXPECT_FALSE(got.has_value()) << k.what << ": " << *got;
        else
            EXPECT_EQ(got.value_or("(accepted)"), k.refused) << k.what;
    }
}

TEST(LobbyGuard, ResetKeepsOnlyTheBotSettingAndNoticesGoOutOnlyWithAHandle) {
    Lobby l;
    l.notice("nobody hears this");
    lobby_test::RecordingNet rec;
    rec.attach(l);
    l.notice("Race starts in 5");
    const auto sent = rec.sent();
    // One message, not two: the notice given before attach() was dropped and not kept for later.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<net::NetCommand::Notice>(sent[0].v).text, "Race starts in 5");

    l.bots = {240, 5, true};
    l.guest = true;
    l.race.emplace();
    l.pending.emplace();
    l.ping_last["ab"] = std::chrono::milliseconds(5);
    l.cup_flag_sent = 1;
    l.reset();
    // reset() also lets go of the network, so the lobby is back in the state in which a notice
    // goes nowhere.
    EXPECT_FALSE(l.net.has_value());
    EXPECT_EQ(l.bots, (client::lobby::BotSettings{240, 5, true}));
    // bots is kept but bots_sent must be false: a lobby opened next has not been told the settings
    // yet.
    EXPECT_FALSE(l.guest || l.race || l.pending || l.bots_sent);
    EXPECT_TRUE(l.ping_last.empty());
    EXPECT_EQ(l.cup_flag_sent, 0);
    EXPECT_TRUE(l.countdown.idle());
    EXPECT_FLOAT_EQ(l.chat_tokens, 5.0f);
}

TEST(LobbyGuard, BotSettingsPackAsTheNetworkCarriesThem) {
    const client::lobby::BotSettings cases[] = {{80, 0, false}, {160, 7, true}, {240, 3, false}};
    // The round trip alone would accept any reversible layout; the fixed words below pin the one
    // in use.
    for (const auto& b : cases) EXPECT_EQ(client::lobby::unpack_bots(client::lobby::pack(b)), b);
    // 160 is 0xA0 in bits 16 to 23 and the 2 sits in the lowest bits. Bit 24 is set when the last
    // field is false: 0x01000000 + 0x00A00000 + 2 = 0x01A00002.
    EXPECT_EQ(client::lobby::pack({160, 2, false}), 0x01A00002u);
    // With the last field true bit 24 stays clear, which leaves (0xF0 << 16) + 1.
    EXPECT_EQ(client::lobby::pack({240, 1, true}), 0x00F00001u);
}

}  // namespace
