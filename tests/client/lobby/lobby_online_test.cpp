#include <gtest/gtest.h>

#include <cmath>

#include "client/lobby/commands.hpp"
#include "client/lobby/countdown.hpp"
#include "client/lobby/events.hpp"
#include "client/lobby/lag.hpp"
#include "client/lobby/progress.hpp"
#include "lobby_fakes.hpp"

namespace {

using namespace std::chrono_literals;
using client::lobby::Lobby;
using net::NetCommand;
using net::NetEvent;

NetEvent::RaceStart start(std::size_t humans, std::uint64_t player = 0) {
    NetEvent::RaceStart e;
    for (std::size_t i = 0; i < humans; ++i) {
        e.characters.push_back(static_cast<std::uint8_t>(i));
        e.members.push_back(lobby_test::peer(static_cast<std::uint8_t>(i + 1)));
    }
    e.player = player;
    e.track = 1;
    e.laps = 3;
    return e;
}

client::lobby::EventEnv env_at(std::chrono::nanoseconds now, client::lobby::lag::FakeLag* lag = nullptr) {
    client::lobby::EventEnv env;
    env.has_map = [](std::uint32_t, std::uint64_t) { return true; };
    env.now = now;
    env.lag = lag;
    return env;
}

NetEvent::Pads pads(std::uint64_t slot, std::uint32_t tick, std::size_t n = 2) {
    return NetEvent::Pads{std::vector<net::Pad>(n, race::NEUTRAL_PAD), slot, tick};
}

std::vector<std::string> texts(const client::lobby::Outcome& o) {
    std::vector<std::string> t;
    for (const auto& x : o.toasts) t.push_back(x.text);
    return t;
}

struct Racing {
    Lobby l;
    lobby_test::RecordingNet rec;
    explicit Racing(bool go = true) {
        rec.attach(l);
        l.guest = true;
        rec.feed({start(3, 1)});
        if (go) rec.feed({NetEvent::Go{}});
        client::lobby::handle_events(l, env_at(0s));
        rec.sent();
    }
    client::lobby::Outcome run(std::vector<NetEvent::Variant> evs, std::chrono::nanoseconds now,
                               client::lobby::lag::FakeLag* lag = nullptr) {
        rec.feed(std::move(evs));
        return client::lobby::handle_events(l, env_at(now, lag));
    }
};

TEST(LobbyPads, ReleasedAtOnceWithoutLagInArrivalOrder) {
    Racing r;
    r.run({pads(0, 5), pads(2, 7), NetEvent::RelayedPads{{race::NEUTRAL_PAD}, 2, 3}}, 1s);
    ASSERT_EQ(r.l.race->pads.size(), 2u);
    EXPECT_EQ(r.l.race->pads[0].slot, 0u);
    EXPECT_EQ(r.l.race->pads[1].first, 7u);
    ASSERT_EQ(r.l.race->relayed.size(), 1u);
    EXPECT_TRUE(r.l.race->delayed.empty());
}

TEST(LobbyPads, FakeLagReleaseWindows) {
    struct Case {
        std::chrono::nanoseconds delay, jitter;
    };
    for (const Case k : {Case{100ms, 0ms}, Case{100ms, 50ms}, Case{30ms, 90ms}}) {
        // A fixed generator state: the same draws on every run.
        client::lobby::lag::FakeLag lag{0x5EEDF00Dull, client::lobby::lag::Setting{k.delay, k.jitter}};
        Racing r;
        const auto t0 = 10s;
        // Release times are drawn at arrival; those not after now are released in the same run.
        std::chrono::nanoseconds last{0};
        std::size_t released = 0;
        for (int i = 0; i < 40; ++i) {
            const std::size_t waiting = r.l.race->delayed.size();
            r.run({pads(0, static_cast<std::uint32_t>(i), 1)}, t0, &lag);
            if (r.l.race->delayed.size() == waiting) {
                // Released at once: only when the jitter can reach below the delay's start.
                EXPECT_GT(k.jitter, k.delay);
                EXPECT_EQ(waiting, 0u);
                ++released;
                continue;
            }
            const auto at = r.l.race->delayed.back().first;
            EXPECT_GE(at, t0 + std::max(0ns, k.delay - k.jitter));
            EXPECT_LE(at, t0 + k.delay + k.jitter);  // [delay - jitter, delay + jitter)
            EXPECT_GE(at, last);  // nothing overtakes
            last = at;
        }
        EXPECT_EQ(r.l.race->pads.size(), released);
        if (k.jitter > k.delay) {
            // Release times below now are clamped to now.
            std::size_t at_once = 0;
            for (int i = 0; i < 200; ++i) {
                const auto t = lag.release_time(t0, 0ns);
                EXPECT_GE(t, t0);
                at_once += t == t0;
            }
            EXPECT_GT(at_once, 0u);
        }
        r.run({}, last - 1ns, &lag);
        EXPECT_EQ(r.l.race->delayed.size() > 0, last > t0);
        r.run({}, last, &lag);
        EXPECT_TRUE(r.l.race->delayed.empty());
        EXPECT_EQ(r.l.race->pads.size(), 40u);
    }
    // Switching the lag off releases everything waiting at the next run.
    client::lobby::lag::FakeLag lag{1, client::lobby::lag::Setting{500ms, 0ms}};
    Racing r;
    r.run({pads(0, 0)}, 1s, &lag);
    lag.setting.reset();
    r.run({}, 1s, &lag);
    EXPECT_EQ(r.l.race->pads.size(), 1u);
    EXPECT_NE(client::lobby::lag::FakeLag::make().state, client::lobby::lag::FakeLag::make().state);
}

TEST(LobbyPads, DeparturesBeforeAndAfterTheStart) {
    Racing before(false);
    before.run({pads(1, 0), pads(2, 0), NetEvent::SlotLeft{1}, pads(1, 2)}, 1s);
    ASSERT_EQ(before.l.race->pads.size(), 1u);
    EXPECT_EQ(before.l.race->pads[0].slot, 2u);
    EXPECT_TRUE(before.l.race->departed[1]);
    EXPECT_TRUE(before.l.race->left_slots.empty());
    // The others hear that this slot has no pads to relay.
    bool relayed = false;
    for (const auto& c : before.rec.sent())
        if (const auto* p = std::get_if<NetCommand::RelayPads>(&c.v)) relayed = p->slot == 1 && p->pads.empty() && p->tick == 0;
    EXPECT_TRUE(relayed);
    before.run({pads(1, 4)}, 2s);
    EXPECT_EQ(before.l.race->pads.size(), 1u);

    Racing after;
    after.run({pads(1, 0), NetEvent::SlotLeft{1}, pads(1, 2)}, 1s);
    EXPECT_EQ(after.l.race->pads.size(), 2u);
    EXPECT_EQ(after.l.race->left_slots, std::vector<std::uint32_t>{1});
    EXPECT_FALSE(after.l.race->departed[1]);

    // Without a race nothing of it stays.
    Lobby none;
    lobby_test::RecordingNet rec;
    rec.attach(none);
    rec.feed({pads(0, 0), NetEvent::SlotLeft{0}, NetEvent::Lag{0, 3.0f}});
    client::lobby::handle_events(none, env_at(0s));
    EXPECT_FALSE(none.race.has_value());
}

TEST(LobbyPads, LagSamplesAreSmoothed) {
    Racing r;
    for (int i = 0; i < 10; ++i) r.run({NetEvent::Lag{2, 1.0f}, NetEvent::Lag{9, 5.0f}}, 1s);
    EXPECT_NEAR(r.l.race->lag[2], 1.0f - std::pow(0.9f, 10.0f), 1e-5f);
    EXPECT_NEAR(r.l.race->lag[2], 0.651f, 1e-3f);
    EXPECT_EQ(r.l.race->lag.size(), 3u);
}

net::LobbyMember member(std::string nick, std::uint8_t n, std::uint8_t character) {
    return {std::move(nick), lobby_test::peer(n), character};
}

TEST(LobbyRoster, ToastsByChange) {
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    l.guest = true;
    NetEvent::Roster first;
    first.own_slot = 1;
    first.players = {member("Host", 1, 0), member("Me", 2, 3), member("Ann", 3, 4), member("Bo", 4, 5)};
    rec.feed({first});
    EXPECT_TRUE(client::lobby::handle_events(l, env_at(0s)).toasts.empty());  // a guest's first roster is silent
    ASSERT_EQ(l.roster.size(), 4u);
    EXPECT_TRUE(l.roster[1].you);

    NetEvent::Roster next = first;
    next.players[1].character = 6;       // this player changed racer
    next.players[1].nickname = "Mine";   // and name: not shown to this player
    next.players[2].character = 7;       // racer and name: only the racer
    next.players[2].nickname = "Anna";
    next.players.erase(next.players.begin() + 3);       // Bo left (to the watchers)
    next.watchers = {member("Bo", 4, 0)};
    next.players.push_back(member("Cy", 5, 20));        // a newcomer
    rec.feed({next});
    const auto out = client::lobby::handle_events(l, env_at(0s));
    EXPECT_EQ(texts(out), (std::vector<std::string>{"you is now Brumo", "Anna is now Mirri", "Cy joined as ?", "Bo left"}));
    EXPECT_EQ(l.watchers.size(), 1u);

    NetEvent::Roster renamed = next;
    renamed.players[2].nickname = "Annie";
    rec.feed({renamed});
    EXPECT_EQ(texts(client::lobby::handle_events(l, env_at(0s))), std::vector<std::string>{"Anna is now called Annie"});
}

// The host goes and Ann takes over: this guest dials her, and her first rosters come before she
// has taken the Hellos of the others, without them. Nobody is told leaving and joining again:
// the players of the last roster are away until they are back, and whoever is not back when the
// wait ends (the old host, gone for good) is told as leaving then. This player is never told that
// it left; a newcomer joins as ever.
TEST(LobbyRoster, AfterATakeOverOnlyThoseNotBackInTimeAreToldTheyLeft) {
    struct Case {
        const char* what;
        bool heir;  // this player is Ann, who takes over (else a guest who dials her)
    };
    for (const Case c : {Case{"a guest", false}, Case{"the heir", true}}) {
        SCOPED_TRACE(c.what);
        Lobby l;
        lobby_test::RecordingNet rec;
        rec.attach(l);
        l.guest = true;
        NetEvent::Roster first;
        first.own_slot = c.heir ? 2 : 1;
        first.players = {member("Host", 1, 0), member("Me", 2, 3), member("Ann", 3, 4), member("Bo", 4, 5)};
        rec.feed({first});
        client::lobby::handle_events(l, env_at(0s));

        NetEvent::Roster heirs;
        heirs.own_slot = c.heir ? std::optional<std::size_t>(0) : std::nullopt;
        heirs.players = {member("Ann", 3, 4)};
        if (c.heir)
            rec.feed({NetEvent::Left{lobby_test::peer(1)}, NetEvent::BecameHost{std::nullopt, {lobby_test::peer(3), std::nullopt}}, heirs});
        else
            rec.feed({NetEvent::Left{lobby_test::peer(1)}, NetEvent::JoinedLobby{lobby_test::peer(3)}, heirs});
        const std::vector<std::string> at_take_over =
            c.heir ? std::vector<std::string>{"You are now the host!\nJoin command copied to clipboard"} : std::vector<std::string>{};
        EXPECT_EQ(texts(client::lobby::handle_events(l, env_at(1s))), at_take_over);

        NetEvent::Roster back = heirs;
        if (!c.heir) back.own_slot = 1;
        back.players.push_back(member("Me", 2, 3));
        back.players.push_back(member("Bo", 4, 6));    // back, on another racer
        back.players.push_back(member("Cy", 5, 20));   // a newcomer
        rec.feed({back});
        EXPECT_EQ(texts(client::lobby::handle_events(l, env_at(3s))), (std::vector<std::string>{"Bo is now Brumo", "Cy joined as ?"}));
        ASSERT_EQ(l.roster.size(), 4u);
        EXPECT_TRUE(l.roster[c.heir ? 0 : 1].you);

        EXPECT_EQ(texts(client::lobby::handle_events(l, env_at(1s + client::lobby::REGROUP_WAIT - 1ms))), std::vector<std::string>{});
        EXPECT_EQ(texts(client::lobby::handle_events(l, env_at(1s + client::lobby::REGROUP_WAIT))), std::vector<std::string>{"Host left"});
        // The wait is over: a departure is told at once again.
        NetEvent::Roster bo_gone = back;
        bo_gone.players.erase(bo_gone.players.begin() + 2);
        rec.feed({bo_gone});
        EXPECT_EQ(texts(client::lobby::handle_events(l, env_at(20s))), std::vector<std::string>{"Bo left"});
    }
}

// Everyone who was there is back in the new host's roster: the wait ends there, and a departure
// after it is told at once.
TEST(LobbyRoster, TheWaitEndsOnceEveryoneIsBack) {
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    l.guest = true;
    NetEvent::Roster first;
    first.own_slot = 2;
    first.players = {member("Host", 1, 0), member("Ann", 3, 4), member("Me", 2, 3)};
    rec.feed({first});
    client::lobby::handle_events(l, env_at(0s));
    // A hand-over: Ann is host, and the old host is her guest like the others.
    NetEvent::Roster ann;
    ann.players = {member("Ann", 3, 4)};
    rec.feed({NetEvent::JoinedLobby{lobby_test::peer(3)}, ann});
    EXPECT_EQ(texts(client::lobby::handle_events(l, env_at(0s))), std::vector<std::string>{});
    NetEvent::Roster all = ann;
    all.own_slot = 2;
    all.players = {member("Ann", 3, 4), member("Host", 1, 0), member("Me", 2, 3)};
    rec.feed({all});
    EXPECT_EQ(texts(client::lobby::handle_events(l, env_at(1s))), std::vector<std::string>{});
    EXPECT_FALSE(l.regroup.has_value());
    all.players.erase(all.players.begin() + 1);
    all.own_slot = 1;
    rec.feed({all});
    EXPECT_EQ(texts(client::lobby::handle_events(l, env_at(2s))), std::vector<std::string>{"Host left"});
}

TEST(LobbyRoster, RaceNamesAndChat) {
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    NetEvent::Roster roster;
    roster.own_slot = 0;
    roster.players = {member("Host", 1, 0), member("ann", 2, 3)};
    roster.watchers = {member("Wat", 9, 0)};
    auto e = start(3);
    e.members.push_back(lobby_test::peer(7));  // a brain bot's slot
    e.characters = {0, 3, 11, 4};
    e.members[2] = lobby_test::peer(2);
    e.members[1] = lobby_test::peer(3);        // a player no roster named
    e.brain_bots = 1;
    roster.players.push_back(member("ANN", 3, 11));
    rec.feed({roster, e,
              NetEvent::Chat{"hi", lobby_test::peer(2)}, NetEvent::Chat{"yo", lobby_test::peer(9)},
              NetEvent::Chat{"?", lobby_test::peer(8)}});
    const auto out = client::lobby::handle_events(l, env_at(0s));
    ASSERT_TRUE(l.race);
    const std::string k2 = net::ShortKey::of(lobby_test::peer(2)).text();
    const std::string k3 = net::ShortKey::of(lobby_test::peer(3)).text();
    ASSERT_EQ(l.race->names.size(), 4u);
    EXPECT_EQ(l.race->names[0], "Host");
    EXPECT_NE(l.race->names[1], l.race->names[2]);  // "ann" and "ANN" made distinct by their keys
    EXPECT_NE(l.race->names[1].find(k3.substr(0, 3)), std::string::npos);
    EXPECT_EQ(l.race->names[3], "R. Vesk (bot)");
    ASSERT_EQ(out.chat.size(), 3u);
    EXPECT_EQ(out.chat[0].speaker, std::optional<std::uint8_t>(3));
    EXPECT_EQ(out.chat[0].spans[0].color, client::lobby::chat_color(3));
    EXPECT_EQ(out.chat[1].spans[0].text, "Wat");
    EXPECT_FALSE(out.chat[1].speaker);
    EXPECT_EQ(out.chat[2].spans[0].text, net::ShortKey::of(lobby_test::peer(8)).text());
    EXPECT_EQ(out.chat[2].spans[0].color, client::console::Color::srgb(0.6f, 0.6f, 0.6f));
    (void)k2;
}

}  // namespace
