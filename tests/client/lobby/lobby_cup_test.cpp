/*
 * Checks how a finishing order becomes cup standings, and how fast the game clock runs in a given
 * lobby state. The scoring tests build a pending cup, hand score_race the rows in finishing order,
 * and compare the returned standings with the commands sent and the lobby's own countdown and
 * pending cup. One test also takes the host's standings through encode and decode into a guest's
 * handle_events. The pacing table needs no network.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "client/lobby/events.hpp"
#include "client/lobby/pace.hpp"
#include "client/lobby/progress.hpp"
#include "lobby_fakes.hpp"
#include "net/wire.hpp"

namespace {

using client::lobby::Lobby;
using client::lobby::RacerKey;
using client::lobby::progress::ResultRow;
using client::lobby::progress::score_race;

std::string name_of(std::uint32_t t) { return "Track " + std::to_string(t); }

// Track ids start at 10, so three races use 10, 11 and 12. The tests that expect track 11 after
// the first race rely on this.
client::lobby::RaceSetup cup(std::size_t races, bool bots) {
    client::lobby::RaceSetup s;
    for (std::size_t i = 0; i < races; ++i) s.tracks.push_back(static_cast<std::uint32_t>(10 + i));
    if (bots) s.retail.characters = {5, 6};
    s.cup = true;
    s.laps = 2;
    return s;
}

std::vector<ResultRow> humans(std::vector<std::uint8_t> order) {
    std::vector<ResultRow> rows;
    for (auto n : order) rows.push_back({std::string("P").append(std::to_string(n)), RacerKey::player(lobby_test::peer(n))});
    return rows;
}

// Points are stored unsigned but can stand for a negative total, so the cast back to signed comes
// before comparing.
std::vector<std::int32_t> points(const std::vector<client::lobby::progress::StandingRow>& rows) {
    std::vector<std::int32_t> out;
    for (const auto& r : rows) out.push_back(static_cast<std::int32_t>(r.points));
    return out;
}

TEST(CupScoring, PointsByPlacesAndMode) {
    struct Case {
        const char* what;
        bool bots;
        std::size_t n;
        std::vector<ResultRow> rows;
        std::vector<std::int32_t> results;
    };
    std::vector<ResultRow> with_bots = humans({1});
    for (std::uint8_t c : {5, 6, 5, 7}) with_bots.push_back({"Bot", RacerKey::bot(c)});
    // Among humans alone a place earns the number of racers minus the place: six racers give 6 - 1
    // = 5, then 4, 3 and 2, and two give 1 and 0. With bots the scale is 9, 6, 3 and 1. Results
    // stop at fourth place, while the totals still list the fifth and sixth human.
    const Case cases[] = {
        {"two humans", false, 2, humans({2, 1}), {1, 0}},
        {"six humans", false, 6, humans({1, 2, 3, 4, 5, 6}), {5, 4, 3, 2}},
        {"one human and bots", true, 5, with_bots, {9, 6, 3, 1}},
    };
    for (const Case& k : cases) {
        Lobby l;
        lobby_test::RecordingNet rec;
        rec.attach(l);
        l.pending = cup(3, k.bots);
        const auto s = score_race(l, k.n, k.rows, 4.5f, name_of);
        ASSERT_TRUE(s.has_value()) << k.what;
        EXPECT_EQ(points(s->results), k.results) << k.what;
        EXPECT_EQ(s->totals.size(), k.rows.size() - (k.bots ? 1 : 0)) << k.what;  // the two bots of character 5 share a row
        const auto sent = rec.sent();
        ASSERT_EQ(sent.size(), 1u) << k.what;
        EXPECT_EQ(std::get<net::NetCommand::Standings>(sent[0].v).standings, *s) << k.what;
        EXPECT_EQ(s->cup, "Cup");
        EXPECT_EQ(s->next, (net::wire::NextRace{11, "Track 11"})) << k.what;
        // Scoring a race that has a successor also starts the countdown to it. Track and laps come
        // from the pending cup, and the start time is the 4.5 passed in above.
        EXPECT_EQ(l.countdown.phase, client::lobby::Countdown::Start);
        EXPECT_EQ(l.countdown.seconds, 10u);
        EXPECT_EQ(l.countdown.track, 11u);
        EXPECT_EQ(l.countdown.laps, 2);
        EXPECT_FLOAT_EQ(l.countdown.started, 4.5f);
    }
}

TEST(CupScoring, TotalsAcrossACupTiesAndItsEnd) {
    Lobby l;
    l.pending = cup(3, false);
    l.pending->name = "Night Cup";
    // P1 wins, then P2 wins: equal totals keep the order of first scoring.
    auto s = score_race(l, 3, humans({1, 2, 3}), 0, name_of);
    // Three racers earn 2, 1 and 0, so P1 now has 2 + 1 = 3 and P2 has 1 + 2 = 3.
    s = score_race(l, 3, humans({2, 1, 3}), 0, name_of);
    ASSERT_TRUE(s && s->next);
    EXPECT_EQ(s->race, 1);
    EXPECT_EQ(s->races, 3);
    EXPECT_EQ(points(s->totals), (std::vector<std::int32_t>{3, 3, 0}));
    EXPECT_EQ(s->totals[0].name, "P1");
    EXPECT_EQ(s->totals[1].name, "P2");
    // P3 wins the last race and reaches 2, P2 rises to 3 + 1 = 4 and P1 stays at 3. No race
    // follows, so next is empty and the pending cup is cleared.
    s = score_race(l, 3, humans({3, 2, 1}), 0, name_of);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->next.has_value());
    EXPECT_EQ(s->totals[0].name, "P2");
    EXPECT_EQ(points(s->totals), (std::vector<std::int32_t>{4, 3, 2}));
    EXPECT_FALSE(l.pending.has_value());
    EXPECT_EQ(s->cup, "Night Cup");
}

TEST(CupScoring, SingleRaceAndBotKeys) {
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    l.pending = cup(1, false);
    l.pending->cup = false;
    EXPECT_FALSE(score_race(l, 2, humans({1, 2}), 0, name_of).has_value());
    EXPECT_FALSE(l.pending.has_value());
    EXPECT_TRUE(rec.sent().empty());
    EXPECT_FALSE(score_race(l, 2, humans({1, 2}), 0, name_of).has_value());

    // A bot has no peer id to send, so its key is made from 0xB0 bytes with the character in byte
    // 31.
    const auto key = client::lobby::progress::wire_key(RacerKey::bot(9));
    EXPECT_EQ(key[0], 0xB0);
    EXPECT_EQ(key[30], 0xB0);
    EXPECT_EQ(key[31], 9);
}

// The bytes a host sends after a race of a cup with bots reach a guest whole: the bots' keys are
// no endpoint ids, and the guest shows the standings and moves on to the next track.
TEST(CupScoring, ABotCupsStandingsDecodeOnTheGuest) {
    Lobby host;
    lobby_test::RecordingNet host_net;
    host_net.attach(host);
    host.pending = cup(2, true);
    std::vector<ResultRow> rows = humans({1});
    // The bot goes in front of P1, so the order is bot 5, P1, bot 6 and the points are 9, 6 and 3.
    // The toast is searched for that 9.
    rows.insert(rows.begin(), ResultRow{"Bot", RacerKey::bot(5)});
    rows.push_back({"Bot", RacerKey::bot(6)});
    ASSERT_TRUE(score_race(host, 3, rows, 0, name_of));
    const auto sent = host_net.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& standings = std::get<net::NetCommand::Standings>(sent[0].v).standings;

    const auto bytes = net::wire::encode(net::wire::Standings{standings});
    const auto decoded = net::wire::decode(bytes);
    ASSERT_TRUE(decoded.has_value());
    const auto& got = std::get<net::wire::Standings>(*decoded).standings;
    EXPECT_EQ(got, standings);
    EXPECT_EQ(got.totals.size(), 3u);

    Lobby guest;
    lobby_test::RecordingNet guest_net;
    guest_net.attach(guest);
    guest.guest = true;
    guest_net.feed({net::NetEvent::Standings{got}});
    client::lobby::EventEnv env;
    env.has_map = [](std::uint32_t, std::uint64_t) { return true; };
    const auto out = client::lobby::handle_events(guest, env);
    EXPECT_EQ(guest.next_track, 11u);
    ASSERT_EQ(out.toasts.size(), 1u);
    EXPECT_NE(out.toasts[0].text.find("Bot: 9"), std::string::npos) << out.toasts[0].text;
}

TEST(ClockPacing, Table) {
    using namespace std::chrono_literals;
    const float NaN = std::nanf("");
    struct Case {
        const char* what;
        bool race;
        bool running;
        std::uint32_t own;
        std::vector<float> lag;
        std::vector<bool> finished;
        float buffer;
        std::optional<float> effects;
        float speed;
    };
    // While racing, the largest lag among the other unfinished slots counts: own slot 0 with 9.0
    // is passed over, and 1.5 gives 1 - 0.015 = 0.985. A lag of 0.2, a NaN and negatives leave the
    // speed at 1. A watcher (slot 3 of three racers) or a finished racer follows the buffer depth
    // instead, with 3 as normal. Depth 4 gives 1.04; at that rate depth 10 would give 1.28, but
    // 1.2 is expected.
    const Case cases[] = {
        {"no race, effects 2", false, false, 0, {}, {}, 3, 2.0f, 2.0f},
        {"no race, no effects", false, false, 0, {}, {}, 3, std::nullopt, 1.0f},
        {"race not gone, effects 2", true, false, 0, {0, 0, 0}, {}, 3, 2.0f, 1.0f},
        {"racing, lead 1.5", true, true, 0, {9.0f, 0.5f, 1.5f}, {}, 3, std::nullopt, 0.985f},
        {"racing, ahead of a finisher", true, true, 0, {0, 5.0f, 0.2f}, {false, true, false}, 3, std::nullopt, 1.0f},
        {"racing, lead 10", true, true, 0, {0, 10.0f, 0}, {}, 3, std::nullopt, 0.9f},
        {"racing, not a number and negatives", true, true, 0, {0, NaN, -4.0f}, {}, 3, std::nullopt, 1.0f},
        {"watching, depth 0", true, true, 3, {0, 0, 0}, {}, 0, std::nullopt, 0.9f},
        {"watching, depth 10", true, true, 3, {0, 0, 0}, {}, 10, std::nullopt, 1.2f},
        {"watching, depth 3", true, true, 3, {0, 0, 0}, {}, 3, std::nullopt, 1.0f},
        {"finished, depth 4", true, true, 0, {0, 9.0f, 0}, {true, false, false}, 4, std::nullopt, 1.04f},
    };
    for (const Case& k : cases) {
        Lobby l;
        if (k.race) {
            auto& r = l.race.emplace();
            r.characters.assign(3, 0);
            r.running = k.running;
            r.own_slot = k.own;
            r.lag = k.lag;
            r.finished = k.finished;
            r.buffer = k.buffer;
        }
        const auto p = client::lobby::pace(l, k.effects);
        EXPECT_NEAR(p.speed, k.speed, 1e-5f) << k.what;
        // A running race allows a step of up to 3 seconds; in the lobby or before the go it is 250
        // ms.
        EXPECT_EQ(p.max_step, k.running ? std::chrono::nanoseconds(3s) : std::chrono::nanoseconds(250ms)) << k.what;
    }
    // Widening 0.985f to double does not give the literal 0.985, so the equal case needs the cast.
    EXPECT_FALSE(client::lobby::speed_changes(0.985f, static_cast<double>(0.985f)));
    EXPECT_TRUE(client::lobby::speed_changes(1.0f, 0.985));
    EXPECT_TRUE(client::lobby::speed_changes(NaN, 1.0));
}

}  // namespace
