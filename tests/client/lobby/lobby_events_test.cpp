/*
 * Drives handle_events, which turns queued network events into lobby state, outgoing commands and
 * things to show the player. The tests attach a recording net to a lobby, feed it a batch, run the
 * handler, and compare the lobby, the commands sent and the returned toasts, lines and clipboard
 * text. A batch is judged by its final outcome, so several cases put contradictory events into
 * one. State such as bots_sent and the race's mismatches carries over between runs and keeps
 * things from being sent or reported twice. The helpers for texts, durations and race records are
 * also tested directly.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "client/common/console.hpp"
#include "client/lobby/events.hpp"
#include "client/lobby/systems.hpp"
#include "engine/ecs/world.hpp"
#include "engine/platform.hpp"
#include "lobby_fakes.hpp"
#include "util/log.hpp"

namespace {

using client::lobby::Lobby;
using net::NetCommand;
using net::NetEvent;

const client::lobby::EventEnv ENV{[](std::uint32_t track, std::uint64_t) { return track < 100; }};

// Characters equal the slot numbers, and slot i belongs to peer i + 1, so slot 0 is peer 1. Tests
// that care about the local player's slot set player themselves.
NetEvent::RaceStart start(std::size_t humans, std::vector<std::uint8_t> retail, std::uint32_t track = 1) {
    NetEvent::RaceStart e;
    for (std::size_t i = 0; i < humans; ++i) {
        e.characters.push_back(static_cast<std::uint8_t>(i));
        e.members.push_back(lobby_test::peer(static_cast<std::uint8_t>(i + 1)));
    }
    e.retail_bots.characters = std::move(retail);
    e.track = track;
    e.map_hash = 0xABCD;
    e.laps = 3;
    return e;
}

std::vector<std::string> texts(const client::lobby::Outcome& o) {
    std::vector<std::string> t;
    for (const auto& x : o.toasts) t.push_back(x.text);
    return t;
}

TEST(LobbyEvents, WithoutAHandleNothingHappens) {
    Lobby l;
    // A host with a handle would publish both this cup flag and the bot setting. Without one, the
    // markers of what was sent must stay untouched, or a later run would take them as published.
    l.pending.emplace();
    l.pending->cup = true;
    const auto out = client::lobby::handle_events(l, ENV);
    EXPECT_TRUE(out.toasts.empty() && out.lines.empty() && out.clipboard.empty());
    EXPECT_FALSE(l.bots_sent.has_value());
    EXPECT_EQ(l.cup_flag_sent, 0);
}

TEST(LobbyEvents, HostPublishesEachChangeOnceAndGuestsNever) {
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    l.guest = true;
    l.bots.count = 3;
    client::lobby::handle_events(l, ENV);
    EXPECT_TRUE(rec.sent().empty());

    l.guest = false;
    l.pending.emplace();
    l.pending->cup = true;
    client::lobby::handle_events(l, ENV);
    auto sent = rec.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::get<NetCommand::SetLobbyFlag>(sent[0].v).flag, 1);
    EXPECT_EQ(std::get<NetCommand::SetBots>(sent[1].v).bot_settings, client::lobby::pack(l.bots));
    // sent() hands over what was recorded since its last call, so an empty list here means the
    // second run sent nothing new.
    client::lobby::handle_events(l, ENV);
    EXPECT_TRUE(rec.sent().empty());

    // A hand-over back to this player sends the bot setting again on the next run.
    rec.feed({NetEvent::BecameHost{std::nullopt, {lobby_test::peer(9), std::nullopt}}});
    client::lobby::handle_events(l, ENV);
    // The run that takes in BecameHost clears the record of the sent bot setting, and the run
    // after it sends SetBots. That is why one command needs two runs; the cup flag is not
    // repeated.
    client::lobby::handle_events(l, ENV);
    sent = rec.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<NetCommand::SetBots>(sent[0].v));
}

TEST(LobbyEvents, BatchesCommitInTheirFixedOrder) {
    struct Case {
        const char* what;
        std::vector<NetEvent::Variant> events;
        bool in_lobby;
        bool race;
        bool running;
        bool end_race_sent;
        std::vector<std::string> toasts;
    };
    NetEvent::Roster roster;
    roster.bot_settings = client::lobby::pack({240, 2, true});
    roster.lobby_flag = 1;
    // A failure beats the roster before it, so nothing of the roster is kept. Start then stop
    // leaves no race, while stop then start keeps the new one and still sends EndRace for the old.
    // Go needs a race, which may come from the same batch. Of two listing results the later one is
    // shown, and nullopt there means success.
    const Case cases[] = {
        {"failure after a roster", {roster, NetEvent::Failed{"peer gone"}}, false, false, false, false, {"Left the lobby: peer gone"}},
        {"start then stop", {start(2, {}), NetEvent::RaceStopped{}}, true, false, false, true, {"Race stopped"}},
        {"stop then start", {NetEvent::RaceStopped{}, start(2, {})}, true, true, false, true, {"Race stopped"}},
        {"go with its start", {start(2, {}), NetEvent::Go{}}, true, true, true, false, {}},
        {"go without a race", {NetEvent::Go{}}, true, false, false, false, {}},
        {"two listing results", {NetEvent::Listing{"no realm"}, NetEvent::Listing{std::nullopt}}, true, false, false, false,
         {"Lobby \"Fen\" listed in the realm"}},
    };
    for (const Case& k : cases) {
        Lobby l;
        lobby_test::RecordingNet rec;
        rec.attach(l);
        l.public_name = "Fen";
        l.bots = {80, 1, false};
        l.bots_sent = l.bots;
        rec.feed(k.events);
        const auto out = client::lobby::handle_events(l, ENV);
        EXPECT_EQ(l.net.has_value(), k.in_lobby) << k.what;
        EXPECT_EQ(l.race.has_value(), k.race) << k.what;
        if (l.race) {
            EXPECT_EQ(l.race->running, k.running) << k.what;
        }
        // A new race asks for its loading screen; a stopped one withdraws the request.
        EXPECT_EQ(l.to_load, l.race ? std::optional(l.race->track) : std::nullopt) << k.what;
        bool end_race = false;
        if (k.in_lobby)
            for (const auto& c : rec.sent()) end_race = end_race || std::holds_alternative<NetCommand::EndRace>(c.v);
        EXPECT_EQ(end_race, k.end_race_sent) << k.what;
        EXPECT_EQ(texts(out), k.toasts) << k.what;
        if (!k.in_lobby) {
            EXPECT_EQ(l.bots, (client::lobby::BotSettings{80, 1, false})) << k.what;
            EXPECT_FALSE(l.has_roster || l.lobby_cup) << k.what;
        }
    }
}

TEST(LobbyEvents, HandOverBackAndForthInOneBatchEndsAsHost) {
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    // A pending cup and a countdown from before the hand-over must be gone afterwards, even though
    // the player ends the batch as host again.
    l.pending.emplace();
    l.countdown.phase = client::lobby::Countdown::Start;
    const net::PeerAddr own{lobby_test::peer(4), std::nullopt};
    rec.feed({NetEvent::JoinedLobby{lobby_test::peer(2)},
              NetEvent::BecameHost{net::wire::RosterListing{lobby_test::peer(3), "Night Cup", ""}, own}});
    const auto out = client::lobby::handle_events(l, ENV);
    EXPECT_FALSE(l.guest);
    EXPECT_FALSE(l.pending.has_value());
    EXPECT_TRUE(l.countdown.idle());
    EXPECT_EQ(l.public_name, "Night Cup");
    EXPECT_FALSE(l.bots_sent.has_value());
    ASSERT_EQ(out.clipboard.size(), 1u);
    EXPECT_EQ(out.clipboard[0], "/lobby join " + own.text());
    // A single toast tells of the final role; joining the other lobby in between gives none.
    EXPECT_EQ(texts(out), std::vector<std::string>{"You are now the host!\nJoin command copied to clipboard"});
    bool listed = false;
    for (const auto& c : rec.sent())
        if (const auto* s = std::get_if<NetCommand::SetListing>(&c.v)) listed = s->listing && s->listing->name == "Night Cup";
    EXPECT_TRUE(listed);
}

TEST(LobbyEvents, RaceRecordFromTheStart) {
    struct Case {
        std::size_t humans;
        std::size_t retail;
        std::size_t kept;
    };
    // Humans take the 8 places first and retail bots get the rest: 6 humans leave 2 places for 3
    // bots, and 2 humans leave room for all 3. Nine humans must give 0, where an unsigned 8 - 9
    // would wrap to a huge count.
    for (const Case k : {Case{9, 3, 0}, Case{6, 3, 2}, Case{2, 3, 3}, Case{8, 1, 0}}) {
        auto e = start(k.humans, std::vector<std::uint8_t>(k.retail, 5));
        e.player = 20;  // watching
        const auto r = client::lobby::race_from(e);
        EXPECT_EQ(r.retail.characters.size(), k.kept) << k.humans;
        EXPECT_EQ(r.their_hashes.size(), k.humans);
        EXPECT_EQ(r.departed.size(), k.humans);
        EXPECT_TRUE(r.watching());
        EXPECT_EQ(r.view_slot, 0u);
        EXPECT_EQ(r.keys[0], net::ShortKey::of(lobby_test::peer(1)).text());
        EXPECT_EQ(r.names, r.keys);
        EXPECT_TRUE(r.fresh && !r.running);
    }
}

// The join command reaches the clipboard a frame after the event; when the platform refuses it,
// the player is warned in its words.
TEST(LobbyEvents, TheJoinCommandGoesToTheClipboardOrAWarningSaysWhyNot) {
    std::ostringstream log;
    util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(log)}, [](std::string_view) { return spdlog::level::info; });
    engine::World world;
    world.init_resource<Lobby>();
    world.init_resource<client::lobby::ClipboardQueue>();
    world.messages<client::toast::Toast>();
    world.messages<client::console::Log>();
    lobby_test::RecordingNet rec;
    rec.attach(world.resource_mut<Lobby>());
    // handle_events is overloaded, and the cast picks the form that runs as a system instead of
    // the one that returns an Outcome.
    const auto system = world.register_system(static_cast<void (*)(engine::Ctx&)>(&client::lobby::handle_events));
    const net::PeerAddr own{lobby_test::peer(4), std::nullopt};
    std::string held;
    bool refuse = true;
    engine::platform::set_clipboard({[&] { return held; }, [&](std::string_view t) -> util::Result<void> {
                                         if (refuse) return util::fail("the clipboard is held by another program");
                                         held = t;
                                         return {};
                                     }});
    // The first pass is refused and leaves a warning, the second is let through. Each pass runs
    // the system twice, because the copy comes one run after the event.
    for (int i = 0; i < 2; ++i) {
        rec.feed({NetEvent::Address{own}});
        world.run_system(system);
        world.run_system(system);
        refuse = false;
    }
    EXPECT_EQ(held, "/lobby join " + own.text());
    EXPECT_NE(log.str().find("could not copy to the clipboard: the clipboard is held by another program"), std::string::npos) << log.str();
    // The search starts one character past the first hit, so npos means the warning was logged
    // once and the second pass added none.
    EXPECT_EQ(log.str().find("could not copy", log.str().find("could not copy") + 1), std::string::npos);
    // The clipboard callbacks and the log sink refer to locals of this test but are installed
    // process-wide, so they must be replaced before those locals die. Keep to EXPECT above, since
    // a failing ASSERT would return before this point.
    engine::platform::set_clipboard({});
    util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)}, [](std::string_view) { return spdlog::level::info; });
}

TEST(LobbyEvents, NoticeDurations) {
    // Blank lines do not count. The time is 1500 ms for each other line plus 1500, and at least
    // 3000: the text with a, a blank line and c has two, so 2 * 1500 + 1500 = 4500, while the
    // empty text would come to 1500 and is raised to 3000.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"one", 3000}, {"one\n", 3000}, {"", 3000}, {"\n\n", 3000}, {"a\n\nc", 4500}, {"a\nb\nc", 6000},
    };
    for (const auto& [text, ms] : cases) EXPECT_EQ(client::lobby::notice_duration(text), ms) << text;
}

TEST(LobbyEvents, StandingsText) {
    net::wire::CupStandings s;
    s.cup = "Night Cup";
    s.race = 1;
    s.races = 3;
    s.results = {{lobby_test::peer(1).bytes(), "Ann", 9}, {lobby_test::peer(2).bytes(), "Bo", 6}};
    // Points are unsigned on the wire, so -2 is held as 4294967294 and the text must read it back
    // as signed.
    s.totals = {{lobby_test::peer(1).bytes(), "Ann", 15}, {lobby_test::peer(2).bytes(), "Bo", static_cast<std::uint32_t>(-2)}};
    s.next = net::wire::NextRace{7, "Fen Loop"};
    EXPECT_EQ(client::lobby::standings_text(s),
              "Night Cup: race 2 of 3\n\n1. Ann +9\n2. Bo +6\n\nStandings\nAnn: 15\nBo: -2\n\nNext: Fen Loop in 10 seconds");
    s.next.reset();
    s.results.clear();
    // Without a next race the heading changes to the final standings and the closing line goes.
    // The empty results leave the separators before and after them side by side, hence four line
    // breaks in a row.
    EXPECT_EQ(client::lobby::standings_text(s), "Night Cup: race 2 of 3\n\n\n\nFinal standings\nAnn: 15\nBo: -2");

    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    l.bots_sent = l.bots;
    s.next = net::wire::NextRace{7, "Fen Loop"};
    rec.feed({NetEvent::Standings{s}});
    const auto out = client::lobby::handle_events(l, ENV);
    EXPECT_EQ(l.next_track, 7u);
    ASSERT_EQ(out.toasts.size(), 1u);
    EXPECT_EQ(out.toasts[0].duration_ms, client::lobby::notice_duration(out.toasts[0].text));
}

}  // namespace

namespace {

// The second member counts nanoseconds. The 32-bit product wraps from n = 4295, so keep n small;
// 100 gives 100,000,000.
net::Span ms(std::uint32_t n) { return {0, n * 1'000'000u}; }

TEST(LobbyPeers, PingSmoothingRoutesAndDepartures) {
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    l.bots_sent = l.bots;
    const auto a = lobby_test::peer(1), b = lobby_test::peer(2);
    const std::string ka = net::ShortKey::of(a).text(), kb = net::ShortKey::of(b).text();
    // The smoothed ping of the first peer moves 0.4 of the way to the new sample, 50 + 0.4 * (100
    // - 50) = 70, while the last ping is the raw 100. The second peer is seen and leaves within
    // one batch, and must leave no entry behind in the three maps.
    rec.feed({NetEvent::PeerSeen{ms(50), a, net::PathKind::Relay}, NetEvent::PeerSeen{ms(100), a, net::PathKind::None},
              NetEvent::PeerSeen{ms(20), b, net::PathKind::Direct}, NetEvent::Left{b}});
    client::lobby::handle_events(l, ENV);
    const double smoothed_ms = std::chrono::duration<double, std::milli>(l.ping_smoothed.at(ka)).count();
    EXPECT_NEAR(smoothed_ms, 70.0, 1e-3);
    EXPECT_EQ(l.ping_last.at(ka), std::chrono::milliseconds(100));
    EXPECT_FALSE(l.route.contains(ka));  // no path now: no path kind shown
    EXPECT_FALSE(l.ping_smoothed.contains(kb) || l.ping_last.contains(kb) || l.route.contains(kb));
}

TEST(LobbyPeers, NetworkReportLines) {
    using Info = NetEvent::NetInfo;
    EXPECT_EQ(client::lobby::net_report(Info{}, {}), std::vector<std::string>{"No peers connected"});

    Info info;
    net::PeerReport two{lobby_test::peer(1), std::nullopt, {}, 0, 0};
    two.ping = ms(42);
    // The relay is the path in use although the direct one is quicker, 61 ms against 30 ms. The
    // report must lead with the path in use and list the other below it.
    two.paths = {{"ip:10.0.0.2:4000", ms(30), false, false}, {"relay:https://r.example/", ms(61), true, true}};
    two.sent = 200;
    two.lost = 3;
    // With nothing sent, the loss share must print as 0.0% instead of the result of dividing by
    // zero.
    net::PeerReport none{lobby_test::peer(2), std::nullopt, {}, 0, 0};
    info.peers = {two, none};
    const std::string k1 = net::ShortKey::of(two.id).text(), k2 = net::ShortKey::of(none.id).text();
    EXPECT_EQ(client::lobby::net_report(info, {"https://extra.example/"}),
              (std::vector<std::string>{"Extra relays:", "  https://extra.example/",
                                        k1 + ": relay, path 61 ms, ping 42 ms, lost 3/200 (1.5%)",
                                        "  also direct ip:10.0.0.2:4000 (30 ms)",
                                        k2 + ": no path, no ping yet, lost 0/0 (0.0%)"}));
}

}  // namespace

namespace {

TEST(LobbyHashes, OneDesyncReportPerSlot) {
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    l.bots_sent = l.bots;
    auto e = start(3, {});
    e.player = 0;
    rec.feed({e});
    client::lobby::handle_events(l, ENV);
    ASSERT_TRUE(l.race);
    auto& r = *l.race;
    r.names = {"Ann", "Bo"};  // slot 2 has no name
    r.our_hashes.insert(10, 0xAA);
    r.our_hashes.insert(11, 0xBB);
    rec.feed({NetEvent::Hash{0, 0x1, 10},    // own slot
              NetEvent::Hash{7, 0x1, 10},    // beyond the racers
              NetEvent::Hash{2, 0x2, 10},    // differs
              NetEvent::Hash{2, 0x3, 11},    // differs again: no second record
              NetEvent::Hash{1, 0xAA, 10},   // equal
              NetEvent::Hash{1, 0x4, 12},    // we have no hash yet
              NetEvent::Hash{1, 0x5, 11}});  // differs
    const auto out = client::lobby::handle_events(l, ENV);
    // Slot 2 differs twice and slot 1 once, which makes two records, in the order the events came
    // in.
    ASSERT_EQ(l.race->mismatches.size(), 2u);
    EXPECT_EQ(texts(out), (std::vector<std::string>{"Out of sync with player 2 (tick 10)", "Out of sync with player 1 (tick 11)"}));
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_NE(out.lines[0].text.find("player 2 (?) differs from ours at tick 10: ours 00000000000000aa, theirs 0000000000000002"),
              std::string::npos)
        << out.lines[0].text;
    EXPECT_NE(out.lines[0].text.find("map hash 0x000000000000abcd"), std::string::npos) << out.lines[0].text;
    // Slot 1's hashes for ticks 10, 12 and 11 are kept, including the one with nothing of ours to
    // compare yet. A hash that names our own slot is not stored.
    EXPECT_EQ(l.race->their_hashes[1].size(), 3u);
    EXPECT_FALSE(l.race->their_hashes[0].get(10).has_value());

    // A record the drive tick made is reported on the next run, once.
    l.race->mismatches.push_back({client::lobby::Mismatch::Kind::PadMissing, 0, 0, 0, 40, false});
    const auto later = client::lobby::handle_events(l, ENV);
    ASSERT_EQ(later.lines.size(), 1u);
    EXPECT_NE(later.lines[0].text.find("(a pad is missing, not a hash)"), std::string::npos);
    EXPECT_TRUE(client::lobby::handle_events(l, ENV).lines.empty());
}

}  // namespace

namespace {

// A racer the host removed as silent comes back: the others' hashes of the race it is leaving,
// and the difference its drive tick found, come in the batch that ends its lobby. It is told of
// its removal alone.
TEST(LobbyHashes, ARacerLeavingTheRaceIsShownNoComparison) {
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    l.guest = true;
    auto e = start(3, {});
    e.player = 2;
    rec.feed({e, NetEvent::Go{}});
    client::lobby::handle_events(l, ENV);
    ASSERT_TRUE(l.race);
    // Two differences are prepared: the incoming 0xB1 for tick 180 does not match our 0xBB, and
    // the record for tick 150 is still unreported. The failure in the same batch must silence
    // both.
    l.race->our_hashes.insert(150, 0xAA);
    l.race->our_hashes.insert(180, 0xBB);
    l.race->mismatches.push_back({client::lobby::Mismatch::Kind::HashesDiffer, 0xAA, 0xA1, 0, 150, false});
    const std::string removed = "the host removed you: nothing came from you for 8 seconds. You can join the lobby again, but not this race";
    rec.feed({NetEvent::Hash{1, 0xB1, 180}, NetEvent::Failed{removed}});
    const auto out = client::lobby::handle_events(l, ENV);
    EXPECT_EQ(texts(out), std::vector<std::string>{"Left the lobby: " + removed});
    for (const auto& line : out.lines) EXPECT_EQ(line.text.find("DESYNC"), std::string::npos) << line.text;
    EXPECT_FALSE(l.net);
}

}  // namespace
