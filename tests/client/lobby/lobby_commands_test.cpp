/*
 * Runs the lobby's commands, countdown, network events, race progress and on-screen texts without
 * opening a connection. A test fills the fields of a Lobby, attaches a RecordingNet where a lobby
 * must be open, makes its calls, and compares the toasts, chat and lines of the Outcome, the
 * commands recorded and the fields left in the Lobby. Events go the other way: they are fed to the
 * RecordingNet and take effect when handle_events runs. Reading the recorded commands empties the
 * record, so each batch can be looked at once.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

// The race first: the network headers bring the terminal macros, which clash with its names.
#include "race/race.hpp"

#include "client/lobby/choices.hpp"
#include "client/lobby/commands.hpp"
#include "client/lobby/countdown.hpp"
#include "client/lobby/events.hpp"
#include "client/lobby/hud.hpp"
#include "client/lobby/progress.hpp"
#include "client/menus/lobby_list.hpp"
#include "client/data/data_dir.hpp"
#include "lobby_fakes.hpp"
#include "support/support.hpp"
#include "track_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using client::lobby::Lobby;
using net::NetCommand;
using net::NetEvent;
namespace cmd = client::command;
namespace maps = client::maps;

// Keeps the toasts' texts in order and nothing else: an empty result still leaves room for chat
// lines and report lines in the same Outcome.
std::vector<std::string> texts(const client::lobby::Outcome& o) {
    std::vector<std::string> t;
    for (const auto& x : o.toasts) t.push_back(x.text);
    return t;
}

// Takes the whole record off the net and returns the commands of one type; those of other types
// are dropped with it. A second call sees what was sent after the first, and a test that needs
// several types must go over rec.sent() once by itself.
template <class T>
std::vector<T> sent_of(lobby_test::RecordingNet& rec) {
    std::vector<T> out;
    for (auto& c : rec.sent())
        if (auto* p = std::get_if<T>(&c.v)) out.push_back(*p);
    return out;
}

// Starting a network through this environment fails with a fixed text, which a test can look for
// in the answer. The pointers a command needs, such as the catalogue or the brains, are set by
// each test.
client::lobby::commands::Env fake_env() {
    client::lobby::commands::Env env;
    env.start = [](std::optional<net::PeerAddr>, bool, std::uint8_t, std::string_view) -> util::Result<net::NetHandle> {
        return util::fail("no network here");
    };
    return env;
}

TEST(LobbyCommands, BotsAnswers) {
    struct Case {
        cmd::Bots bots;
        bool racing;
        const char* answer;
    };
    // The three values are count, level and kind. Where level or kind is left out, the answer
    // shows the lobby's own setting, medium and brain in a new Lobby. The note about the next race
    // needs both a race under way and a count above zero, so the last case goes without it.
    const Case cases[] = {
        {{}, false, "No bots (medium brain when there are)"},
        {{1, cmd::BOTS_EASY, cmd::BotKind::Retail}, false, "1 easy retail bot, as many as the grid has room for"},
        {{5, std::nullopt, std::nullopt}, true, "5 medium brain bots, as many as the grid has room for (from the next race you start)"},
        {{}, true, "No bots (medium brain when there are)"},
    };
    for (const Case& k : cases) {
        Lobby l;
        // A pending race alone makes the command answer as if racing; no LobbyRace is needed.
        if (k.racing) l.pending.emplace();
        auto env = fake_env();
        client::lobby::Outcome out;
        client::lobby::commands::run_action(l, cmd::Action{k.bots}, env, out);
        EXPECT_EQ(texts(out), std::vector<std::string>{k.answer});
    }
    // "off" keeps level and kind.
    Lobby l;
    // Level 240, three bots, retail: all different from the defaults, so a level or kind reset by
    // the command would show.
    l.bots = {240, 3, true};
    auto env = fake_env();
    client::lobby::Outcome out;
    client::lobby::commands::run_action(l, cmd::Action{cmd::Bots{0, std::nullopt, std::nullopt}}, env, out);
    EXPECT_EQ(l.bots, (client::lobby::BotSettings{240, 0, true}));
}

// The autopilot loads the brain the first time it goes on and acts at once, in a lobby or not; a
// policy that cannot be loaded leaves the autopilot and the kept policy as they were.
TEST(LobbyCommands, AutopilotAndBotsPolicy) {
    // With the variable cleared and no override, the policy has to be the built-in one, whose name
    // the answers below contain.
    unsetenv("BRAIN_POLICY");
    Lobby l;
    auto env = fake_env();
    client::learned::Brains brains;
    env.brains = &brains;
    // Each call gets a new Outcome, so its toasts are those of one command, while the lobby and
    // the brains carry over from call to call.
    const auto run = [&](cmd::Action a) {
        client::lobby::Outcome out;
        client::lobby::commands::run_action(l, a, env, out);
        return texts(out);
    };
    const std::string on = fmt::format("Autopilot on, the policy\n{}", client::learned::BUILTIN_NAME);
    EXPECT_EQ(run(cmd::Autopilot{cmd::SWITCH_TOGGLE}), std::vector<std::string>{on});
    EXPECT_TRUE(brains.autopilot);
    EXPECT_TRUE(brains.network);
    // Switching on what is on already must not flip it: the answer is the same and the toggle that
    // follows turns it off.
    EXPECT_EQ(run(cmd::Autopilot{cmd::SWITCH_ON}), std::vector<std::string>{on});
    EXPECT_EQ(run(cmd::Autopilot{cmd::SWITCH_TOGGLE}), std::vector<std::string>{"Autopilot off"});
    EXPECT_FALSE(brains.autopilot);
    EXPECT_EQ(run(cmd::Autopilot{cmd::SWITCH_OFF}), std::vector<std::string>{"Autopilot off"});

    const std::string builtin = fmt::format("Brain bots drive with the policy\n{}", client::learned::BUILTIN_NAME);
    EXPECT_EQ(run(cmd::BotsPolicy{}), std::vector<std::string>{builtin});
    support::TempDir dir;
    // A path inside the empty temporary folder cannot be read. The one toast must differ from the
    // success text, and the override must be back to none, or a later load would try the missing
    // file again.
    const auto missing = run(cmd::BotsPolicy{cmd::BotsPolicy::Choice::File, (dir / "none.safetensors").string()});
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_NE(missing[0], builtin);
    EXPECT_FALSE(brains.override_path);
    // From here a race is pending, so the choice is accepted with a note that it counts from the
    // next race.
    l.pending.emplace();
    EXPECT_EQ(run(cmd::BotsPolicy{cmd::BotsPolicy::Choice::Builtin, {}}),
              std::vector<std::string>{builtin + "\n(from the next race you start)"});

    // Without the bots' resource nothing happens.
    env.brains = nullptr;
    EXPECT_TRUE(run(cmd::Autopilot{cmd::SWITCH_ON}).empty());
}

// A policy file that is not a brain keeps the autopilot off and nothing loaded; the error is said.
TEST(LobbyCommands, AutopilotStaysOffWhenThePolicyCannotLoad) {
    support::TempDir dir;
    const auto bad = dir / "bad.safetensors";
    support::write_file(bad, std::string("not a policy"));
    setenv("BRAIN_POLICY", bad.c_str(), 1);
    Lobby l;
    auto env = fake_env();
    client::learned::Brains brains;
    env.brains = &brains;
    // Both values that can turn the autopilot on are tried on the same brains, so the second also
    // shows that the first failure left nothing behind.
    for (const auto value : {cmd::SWITCH_ON, cmd::SWITCH_TOGGLE}) {
        client::lobby::Outcome out;
        client::lobby::commands::run_action(l, cmd::Autopilot{value}, env, out);
        const auto said = texts(out);
        ASSERT_EQ(said.size(), 1u);
        // rfind with position 0 looks at the very start of the text, so this asks whether the
        // answer begins with the success words.
        EXPECT_EQ(said[0].rfind("Autopilot on", 0), std::string::npos) << said[0];
        EXPECT_FALSE(brains.autopilot);
        EXPECT_FALSE(brains.network);
    }
    unsetenv("BRAIN_POLICY");
}

// The custom tracks are numbered on from the game's, with their ids as 32-bit hex.
TEST(LobbyCommands, TrackList) {
    maps::TrackCatalogue cat;
    const auto loop = std::make_shared<const map::Map>(test::track_map("Loop", 1));
    const auto ring = std::make_shared<const map::Map>(test::track_map("Ring Road", 2));
    // Both ids have the top bit set, which shows that they are printed as unsigned hex and not as
    // negative numbers.
    cat.append({"loop.zkrmap", loop, 1, 0xffffffffu});
    cat.append({"ring.zkrmap", ring, 2, 0x80000001u});
    Lobby l;
    auto env = fake_env();
    env.catalogue = &cat;
    client::lobby::Outcome out;
    client::lobby::commands::run_action(l, cmd::Action{cmd::ListTracks{}}, env, out);
    std::vector<std::string> lines;
    for (const auto& line : out.lines) {
        EXPECT_EQ(line.level, client::lobby::ReportLine::Level::Console);
        lines.push_back(line.text);
    }
    // One heading, 18 game tracks numbered 0 to 17, and the two custom ones, which therefore start
    // at 18.
    ASSERT_EQ(lines.size(), 1u + 18u + 2u);
    EXPECT_EQ(lines[0], "  # Name (short name) [custom track id]");
    EXPECT_EQ(lines[1], fmt::format("  0 {} ({})", maps::track_name(0), maps::track_slug(0)));
    EXPECT_EQ(lines[18], fmt::format(" 17 {} ({})", maps::track_name(17), maps::track_slug(17)));
    EXPECT_EQ(lines[19], " 18 Loop (loop) [ffffffff]");
    EXPECT_EQ(lines[20], " 19 Ring Road (ring_road) [80000001]");
    EXPECT_TRUE(out.toasts.empty());
}

// The purge empties the custom tracks and the track pictures, keeps the game's tracks, counts the
// larger of the map files and the catalogue entries it removed, and then finds nothing.
TEST(LobbyCommands, CachePurge) {
    support::TempDir dir;
    // Set before any folder is asked for, so that the purge works on the temporary folder and not
    // on the player's own data.
    client::set_data_dir_override(dir.path());
    // Takes the override back on every way out of the test, a failed ASSERT included. It is
    // declared after the temporary folder and so runs before that folder is removed.
    struct Restore {
        ~Restore() { client::set_data_dir_override(std::nullopt); }
    } restore;
    const auto custom = maps::custom_tracks_dir();
    const auto pictures = client::track_picture::cache_dir();
    const auto run = [&](maps::TrackCatalogue& cat) {
        Lobby l;
        auto env = fake_env();
        env.catalogue = &cat;
        client::lobby::Outcome out;
        client::lobby::commands::run_action(l, cmd::Action{cmd::PurgeCache{}}, env, out);
        return texts(out);
    };
    const auto game = std::make_shared<const map::Map>(test::track_map("Game", 0));
    const auto loop = std::make_shared<const map::Map>(test::track_map("Loop", 1));
    struct Case {
        std::vector<std::string> files;  // in the custom-tracks folder
        std::size_t entries;             // catalogue entries inside it
        const char* answer;
    };
    // In the first case a.zkrmap and b.zkrmap count. The bare .zkrmap has no extension by the
    // filesystem library's rule, c ends in .tmp, d has capitals and the last has no dot. Two files
    // against one entry give 2; in the second case one file against three entries gives 3.
    const Case cases[] = {
        {{"a.zkrmap", "b.zkrmap", ".zkrmap", "c.zkrmap.tmp", "d.ZKRMAP", "ezkrmap"}, 1, "Deleted 2 cached track(s)"},
        {{"a.zkrmap"}, 3, "Deleted 3 cached track(s)"},
        {{"notes.txt"}, 0, "The cache is empty"},
        {{}, 0, "The cache is empty"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.answer);
        maps::TrackCatalogue cat;
        // This entry lies outside the custom-tracks folder, so it has to be the one left in the
        // catalogue.
        cat.append({dir / "maps" / "game.zkrmap", game, 1, 0});
        for (std::size_t i = 0; i < k.entries; ++i)
            cat.append({custom / fmt::format("t{}.zkrmap", i), loop, 2, static_cast<map::TrackId>(0x80000000u + i)});
        for (const auto& f : k.files) support::write_file(custom / f, std::string("x"));
        // A picture is deleted without being counted: in the last two cases it is there, and the
        // answer is still that the cache is empty.
        support::write_file(pictures / "1.png", std::string("x"));
        EXPECT_EQ(run(cat), std::vector<std::string>{k.answer});
        // The whole folder goes, together with the files that did not count, such as notes.txt.
        EXPECT_FALSE(std::filesystem::exists(custom));
        EXPECT_FALSE(std::filesystem::exists(pictures));
        ASSERT_EQ(cat.entries().size(), 1u);
        EXPECT_EQ(cat.entries()[0].id, 0u);
        // The second purge meets folders that no longer exist and must take that as empty, not as
        // an error.
        EXPECT_EQ(run(cat), std::vector<std::string>{"The cache is empty"});
    }
}

TEST(LobbyCommands, PromoteMatches) {
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    const auto entry = [](std::string name, std::uint8_t n) {
        return client::lobby::RosterEntry{net::ShortKey::of(lobby_test::peer(n)).text(), name, name, lobby_test::peer(n), false, 0};
    };
    l.roster = {entry("Boss", 1), entry("Ann", 2), entry("ann#abc", 3), entry("Zed", 4)};
    // The nickname is made to match Ann's apart from its capitals, so typing "ann" fits two
    // players and the command has to ask for the key.
    l.roster[2].nickname = "ANN";
    struct Case {
        const char* typed;
        const char* answer;
    };
    // The cases cover the host itself, a name shared by two, a name with spaces around it and
    // other capitals, and a name nobody has.
    const Case cases[] = {
        {"boss", "You are the host already"},
        {"ann", "More than one player is called ann: use the key"},
        {"  zED ", "Promoting Zed..."},
        {"nobody", "No player called nobody in the lobby"},
    };
    for (const Case& k : cases) {
        auto env = fake_env();
        client::lobby::Outcome out;
        client::lobby::commands::run_action(l, cmd::Action{cmd::Promote{k.typed}}, env, out);
        EXPECT_EQ(texts(out), std::vector<std::string>{k.answer}) << k.typed;
    }
    // The record spans all four cases, so a single Promote, to Zed's peer, also proves that the
    // three refusals sent nothing.
    const auto promoted = sent_of<NetCommand::Promote>(rec);
    ASSERT_EQ(promoted.size(), 1u);
    EXPECT_EQ(promoted[0].peer, lobby_test::peer(4));
}

TEST(LobbyCommands, SixChatLinesInAFrame) {
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    auto env = fake_env();
    // The clock stands at the time of the last chat line, so no time passes between the calls and
    // no token comes back during the six lines.
    env.wall = l.chat_last;
    client::lobby::Outcome out;
    client::lobby::commands::run_action(l, cmd::Action{cmd::Say{"\x01  \t"}}, env, out);  // nothing left: no token
    for (int i = 0; i < 6; ++i) client::lobby::commands::run_action(l, cmd::Action{cmd::Say{fmt::format("line {}", i)}}, env, out);
    // Five tokens let five lines out; the sixth gives the single chat line below, shown here and
    // not sent.
    EXPECT_EQ(sent_of<NetCommand::Say>(rec).size(), 5u);
    ASSERT_EQ(out.chat.size(), 1u);
    EXPECT_EQ(out.chat[0].spans[0].text, "You are talking too fast");
    // Two seconds bring back at least one token.
    env.wall += 2s;
    client::lobby::commands::run_action(l, cmd::Action{cmd::Say{"later"}}, env, out);
    // One and not six, because the count above has already emptied the record.
    EXPECT_EQ(sent_of<NetCommand::Say>(rec).size(), 1u);
}

TEST(LobbyCommands, LobbyLifeAndDiagnostics) {
    // A failed start is an error line and no lobby.
    Lobby l;
    // The environment's start fails here, and its error text comes back behind the command's own
    // words, in the chat and not as a toast.
    auto env = fake_env();
    client::lobby::Outcome out;
    client::lobby::commands::run_action(l, cmd::Action{cmd::CreateLobby{std::string{}}}, env, out);
    EXPECT_FALSE(l.net);
    ASSERT_EQ(out.chat.size(), 1u);
    EXPECT_EQ(out.chat[0].spans[0].text, "Could not start the network: no network here");

    // Refusals show the guard's words.
    out = {};
    // The command needs an open lobby, and the failed creation above left none, so the guard
    // answers in its place.
    client::lobby::commands::run_action(l, cmd::Action{cmd::NetInfo{}}, env, out);
    EXPECT_EQ(texts(out), std::vector<std::string>{"No lobby (/lobby create)"});

    auto lag = client::lobby::lag::FakeLag::make();
    client::lobby::progress::RollbackToasts toasts;
    client::kart::Smoothing smoothing;
    // The three diagnostics live outside the lobby and are reached through pointers, so they can
    // be set while no lobby is open.
    env.lag = &lag;
    env.rollback_toasts = &toasts;
    env.smoothing = &smoothing;
    out = {};
    // The second value is the spread, which is left out of the answer when it is zero. The third
    // command carries no value and clears the setting, which is why lag.setting is empty at the
    // end although two commands filled it.
    client::lobby::commands::run_action(l, cmd::Action{cmd::Lag{cmd::LagValue{75ms, 15ms}}}, env, out);
    client::lobby::commands::run_action(l, cmd::Action{cmd::Lag{cmd::LagValue{100ms, 0ms}}}, env, out);
    client::lobby::commands::run_action(l, cmd::Action{cmd::Lag{}}, env, out);
    client::lobby::commands::run_action(l, cmd::Action{cmd::Rollbacks{true}}, env, out);
    client::lobby::commands::run_action(l, cmd::Action{cmd::Smoothing{{120ms}}}, env, out);
    client::lobby::commands::run_action(l, cmd::Action{cmd::Smoothing{{client::kart::Smoothing::Replay{}}}}, env, out);
    EXPECT_EQ(texts(out), (std::vector<std::string>{"Pads of the others held back 75 ms \u00b1 15 ms (here only)",
                                                    "Pads of the others held back 100 ms (here only)",
                                                    "No lag on the pads of the others", "Rollback toasts on",
                                                    "Smoothing: 120 ms", "Smoothing: replay"}));
    EXPECT_FALSE(lag.setting);
    EXPECT_TRUE(toasts.on);

    // Watching twice returns to driving; closing keeps the bot setting.
    lobby_test::RecordingNet rec;
    // The lobby is opened by hand, as a guest, because the fake start cannot open one.
    rec.attach(l);
    l.guest = true;
    l.bots = {240, 3, true};
    out = {};
    client::lobby::commands::run_action(l, cmd::Action{cmd::ToggleWatching{}}, env, out);
    client::lobby::commands::run_action(l, cmd::Action{cmd::ToggleWatching{}}, env, out);
    client::lobby::commands::run_action(l, cmd::Action{cmd::CloseLobby{}}, env, out);
    EXPECT_EQ(texts(out), (std::vector<std::string>{"You will watch the next race", "You will drive in the next race", "Lobby closed!"}));
    EXPECT_FALSE(l.net);
    EXPECT_EQ(l.bots, (client::lobby::BotSettings{240, 3, true}));
}

TEST(LobbyCommands, RaceStopTellsTheGuestsAndEndsACup) {
    struct Case {
        const char* what;
        bool race, running, cup;
        std::size_t stop_sent;
        const char* answer;
    };
    // The columns after the name are: a race exists, it has started, it belongs to a cup, how many
    // StopRace are expected, and the answer. StopRace depends on there being a race, loading or
    // gone; the word in the answer depends on the cup alone.
    const Case cases[] = {
        {"a race still loading", true, false, false, 1, "Race stopped"},
        {"a race that has gone", true, true, false, 1, "Race stopped"},
        {"a cup between its races", false, false, true, 0, "Cup stopped"},
        {"a cup's race that has gone", true, true, true, 1, "Cup stopped"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Lobby l;
        lobby_test::RecordingNet rec;
        rec.attach(l);
        if (k.race) {
            l.race.emplace();
            l.race->running = k.running;
        }
        // Pending race, tracks and a running countdown are set in every case, so the checks at the
        // end show that each of the three is dropped.
        l.pending.emplace();
        l.pending->cup = k.cup;
        l.pending->tracks = {1, 2};
        l.countdown.phase = client::lobby::Countdown::Restart;
        auto env = fake_env();
        client::lobby::Outcome out;
        client::lobby::commands::run_action(l, cmd::Action{cmd::StopRace{}}, env, out);
        EXPECT_EQ(texts(out), std::vector<std::string>{k.answer});
        // Both kinds are counted in one pass, since a second look at the record would find it
        // empty.
        std::size_t stops = 0, ends = 0;
        for (auto& c : rec.sent()) {
            stops += std::holds_alternative<NetCommand::StopRace>(c.v);
            ends += std::holds_alternative<NetCommand::EndRace>(c.v);
        }
        EXPECT_EQ(stops, k.stop_sent);
        // EndRace goes out once in every case, also between two races of a cup, where there is no
        // race to stop.
        EXPECT_EQ(ends, 1u);
        EXPECT_FALSE(l.race);
        EXPECT_FALSE(l.pending);  // a stopped cup does not go on
        EXPECT_TRUE(l.countdown.idle());
    }
}

// The ranking command scores every racer of the race, as the race list names them, in some order.
TEST(LobbyCommands, RankingScoresTheRacersOfTheRaceList) {
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    // Four racers in all: two humans, one brain bot as character 9 in the last of the three slots,
    // and one retail bot as character 5 after them.
    client::lobby::LobbyRace r;
    r.characters = {1, 2, 9};
    r.brain_bots = 1;
    r.peers = {lobby_test::peer(1), lobby_test::peer(2)};
    r.names = {"Ann", "Bo", "Velmo (bot)"};
    r.retail.characters = {5};
    // Taken before the command runs, because the command removes the race from the lobby.
    const auto listed = client::lobby::roster_names(r, 0, 4);
    l.race = r;
    l.pending.emplace();
    l.pending->cup = true;
    l.pending->tracks = {1, 2};
    l.pending->brain_characters = {9};
    auto env = fake_env();
    client::lobby::Outcome out;
    client::lobby::commands::run_action(l, cmd::Action{cmd::Ranking{}}, env, out);
    EXPECT_FALSE(l.race);
    const auto standings = sent_of<NetCommand::Standings>(rec);
    ASSERT_EQ(standings.size(), 1u);
    std::vector<std::pair<std::string, net::wire::Id>> got, want;
    // The rows are compared by name and wire id together, so a bot scored under another racer's
    // key would show. Sorting both sides leaves the order of the standings open.
    for (const auto& row : standings[0].standings.totals) got.emplace_back(row.name, row.id);
    for (const auto& e : listed) want.emplace_back(e.name, client::lobby::progress::wire_key(e.key));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(l.countdown.track, 2u);  // on to the cup's next race
}

TEST(LobbyCountdown, BotCharactersNoticesAndHandOver) {
    struct Case {
        std::vector<std::uint8_t> roster;
        std::uint8_t count;
        std::vector<std::uint8_t> bots;
    };
    // Bots take the lowest of the characters 0 to 7 that no player has, until the count is
    // reached: with 0, 2 and 5 taken, four bots get 1, 3, 4 and 6. A player's character outside
    // that range, such as 9, blocks nothing, and with all eight taken no bot is left.
    const Case cases[] = {
        {{0, 2, 5}, 4, {1, 3, 4, 6}},
        {{}, 7, {0, 1, 2, 3, 4, 5, 6}},
        {{9}, 7, {0, 1, 2, 3, 4, 5, 6}},
        {{0, 1, 2, 3, 4, 5, 6, 7}, 7, {}},
    };
    for (const Case& k : cases) {
        Lobby l;
        for (auto c : k.roster) l.roster.push_back({"k", "n", "n", lobby_test::peer(c), false, c});
        l.bots.count = k.count;
        client::lobby::RaceSetup setup;
        setup.tracks = {4};
        // Setting up the countdown also fills the pending race, so one call gives the five seconds
        // to show, the bots' characters and the track.
        EXPECT_EQ(client::lobby::countdown_text(l, setup, 0.0f), 5u);
        EXPECT_EQ(l.pending->brain_characters, k.bots);
        EXPECT_EQ(l.countdown.track, 4u);
    }

    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    // One retail bot and an empty roster: its character, 0, must land in the retail list of the
    // pending race and from there in the SetTrack command.
    l.bots = {160, 1, true};
    client::lobby::RaceSetup setup;
    setup.tracks = {2};
    // The countdown starts at time 10, not at 0, so the steps must measure from the start they
    // were given.
    client::lobby::countdown_text(l, setup, 10.0f);
    EXPECT_EQ(l.pending->retail.characters, std::vector<std::uint8_t>{0});
    const maps::TrackCatalogue cat;
    client::lobby::step_countdown(l, 10.5f, cat);  // not a second yet
    client::lobby::step_countdown(l, 13.0f, cat);  // a late frame moves one second only
    // Fourteen calls, the last at 16.25, run out the remaining seconds and hand the track over;
    // calls within the same second must not repeat a notice.
    for (float t = 13.0f; t < 16.5f; t += 0.25f) client::lobby::step_countdown(l, t, cat);
    std::vector<std::string> said;
    std::vector<NetCommand::SetTrack> tracks;
    std::size_t shared = 0, listed = 0;
    // Everything sent since the lobby was attached, sorted by type in a single pass because
    // reading empties the record.
    for (auto& c : rec.sent()) {
        if (auto* n = std::get_if<NetCommand::Notice>(&c.v)) said.push_back(n->text);
        if (auto* t = std::get_if<NetCommand::SetTrack>(&c.v)) tracks.push_back(*t);
        shared += std::holds_alternative<NetCommand::ShareTrack>(c.v);
        listed += std::holds_alternative<NetCommand::SetListing>(c.v);
    }
    EXPECT_EQ(said, (std::vector<std::string>{"Race starts in 5", "4...", "3...", "2...", "1..."}));
    EXPECT_TRUE(l.countdown.idle());
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].race.track, 2u);
    EXPECT_EQ(tracks[0].race.retail_bots.characters, std::vector<std::uint8_t>{0});
    EXPECT_EQ(shared, 0u);  // a game track
    EXPECT_EQ(listed, 0u);  // a private lobby
}

TEST(LobbyTracks, ReceivingATrack) {
    support::TempDir dir;
    maps::TrackCatalogue cat;
    const map::Map m = test::track_map("Loop", 1);
    const auto hash = test::hash_of(m);
    // The id is derived from the hash, so the announced id, the announced hash and the bytes can
    // be checked against one another on arrival.
    const auto id = static_cast<std::uint32_t>(map::custom_track_id(hash));
    auto bytes = map::encode(m);
    ASSERT_TRUE(bytes);
    // The event code reaches the catalogue and the disk through these hooks. The map goes into the
    // temporary folder, and has_map asks the same catalogue that a received track is added to.
    client::lobby::EventEnv env;
    env.has_map = [&](std::uint32_t t, std::uint64_t h) { return cat.has_map(static_cast<map::TrackId>(t), h); };
    env.catalogue = &cat;
    env.save_map = [&](std::string_view name, std::uint32_t t, std::span<const std::uint8_t> b) {
        return maps::write_map_file(dir.path(), name, static_cast<map::TrackId>(t), b);
    };

    // A race on the missing track asks once, even twice announced.
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    l.guest = true;
    NetEvent::RaceStart s;
    s.characters = {0, 1};
    s.members = {lobby_test::peer(1), lobby_test::peer(2)};
    s.track = id;
    s.map_hash = hash;
    // The same start comes twice in one batch; the first leaves its id in track_requested, which
    // keeps the second from asking again.
    rec.feed({s, s});
    auto out = client::lobby::handle_events(l, env);
    EXPECT_EQ(texts(out), std::vector<std::string>{"Asking the host for the track..."});
    EXPECT_EQ(l.track_requested, id);
    EXPECT_EQ(sent_of<NetCommand::RequestTrack>(rec).size(), 1u);
    // A third announcement in a later batch is silent too, as the request is still open.
    rec.feed({s});
    EXPECT_TRUE(client::lobby::handle_events(l, env).toasts.empty());

    // The arrival clears the open request and lists the track, which is what has_map answers from.
    rec.feed({NetEvent::Track{id, hash, *bytes}});
    out = client::lobby::handle_events(l, env);
    EXPECT_EQ(texts(out), std::vector<std::string>{"Got the track Loop"});
    EXPECT_FALSE(l.track_requested);
    EXPECT_TRUE(cat.has_map(static_cast<map::TrackId>(id), hash));
    // The same track again is as good as received.
    rec.feed({NetEvent::Track{id, hash, *bytes}});
    EXPECT_EQ(texts(client::lobby::handle_events(l, env)), std::vector<std::string>{"Got the track Loop"});
    EXPECT_EQ(cat.custom_track_ids(), std::vector<maps::TrackId>{static_cast<maps::TrackId>(id)});  // listed once
    // Another track under an id already taken is refused, and nothing is written for it.
    {
        maps::TrackCatalogue taken;
        // Same id, hash different in one bit: to the catalogue this is another track, although no
        // map is loaded for it.
        taken.append(maps::CatalogueEntry{dir.path() / "x.zkrmap", nullptr, hash ^ 1, static_cast<maps::TrackId>(id)});
        client::lobby::EventEnv e2 = env;
        e2.catalogue = &taken;
        bool wrote = false;
        e2.save_map = [&](std::string_view, std::uint32_t, std::span<const std::uint8_t>) -> util::Result<std::filesystem::path> {
            wrote = true;
            return dir.path() / "y.zkrmap";
        };
        // Called directly, receive_track returns the bare reason; the words "Could not use the
        // track sent:" in the cases below are added by the event handling.
        const auto r = client::lobby::receive_track(NetEvent::Track{id, hash, *bytes}, e2);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("a different track already has the id {:#x}", id));
        // The clash has to be found before the file is written, or a refused track would stay on
        // disk.
        EXPECT_FALSE(wrote);
        EXPECT_EQ(taken.entries().size(), 1u);
    }

    struct Case {
        NetEvent::Variant event;
        std::string error;
    };
    const map::Map other = test::track_map("Other", 2);
    auto other_bytes = map::encode(other);
    const auto other_hash = test::hash_of(other);
    const auto other_id = static_cast<std::uint32_t>(map::custom_track_id(other_hash));
    auto builtin_bytes = map::encode(test::track_map("__builtin__loop", 1));
    // An empty error means that the wording is not compared, though a toast is still required. The
    // fourth file is one byte over the limit. In the second case id 1 and hash 2 are made up, and
    // the name is what gets reported. 0xFFFFFFF0 must come out as 4294967280, so the level number
    // is printed unsigned.
    const Case cases[] = {
        {NetEvent::Track{other_id + 1, other_hash, *other_bytes},
         fmt::format("Could not use the track sent: the track sent is {:#x} / {:#x}, not the {:#x} / {:#x} asked for", other_id,
                     other_hash, other_id + 1, other_hash)},
        {NetEvent::Track{1, 2, *builtin_bytes}, "Could not use the track sent: a custom track cannot be named for one of the game's tracks"},
        {NetEvent::Track{1, 2, {1, 2, 3}}, ""},
        {NetEvent::Track{1, 2, std::vector<std::uint8_t>(client::lobby::MAX_TRACK_BYTES + 1)},
         fmt::format("Could not use the track sent: the file is {} bytes, more than the {} a track may have",
                     client::lobby::MAX_TRACK_BYTES + 1, client::lobby::MAX_TRACK_BYTES)},
        {NetEvent::NoTrack{0xFFFFFFF0u, 1}, "The host cannot send the track level 4294967280"},
        {NetEvent::NoTrack{3, 1}, ""},
    };
    for (const Case& k : cases) {
        Lobby g;
        lobby_test::RecordingNet r2;
        r2.attach(g);
        g.guest = true;
        g.bots.count = 2;
        // The roster follows the failing event in the same batch, so it shows whether handling
        // stops there or runs on with a closed lobby.
        r2.feed({k.event, NetEvent::Roster{}});
        const auto o = client::lobby::handle_events(g, env);
        EXPECT_FALSE(g.net);
        EXPECT_FALSE(g.has_roster);  // nothing after the error is applied
        // The guest's own bot setting outlives the lobby.
        EXPECT_EQ(g.bots.count, 2);
        ASSERT_EQ(o.toasts.size(), 1u);
        if (!k.error.empty()) {
            EXPECT_EQ(o.toasts[0].text, k.error);
        }
        EXPECT_EQ(o.toasts[0].duration_ms, 6000u);
    }
}

TEST(LobbyProgress, OrdinalsAnnouncementsAndRaceEnd) {
    // 11, 12 and 13 take "th" although 1, 2 and 3 do not, while 21 and 101 go by their last digit
    // again.
    const std::pair<std::uint64_t, const char*> ords[] = {{1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},
                                                          {11, "11th"}, {12, "12th"}, {13, "13th"}, {21, "21st"},
                                                          {22, "22nd"}, {23, "23rd"}, {101, "101st"}};
    for (const auto& [n, text] : ords) EXPECT_EQ(client::lobby::progress::ordinal(n), text);

    // Two humans, no bots, finished at 1000 and 1200: closes once confirmed passes 1650.
    const auto kart = [](std::int16_t place, bool done) {
        // The rank counts from 0: kart(0, true) has come in first.
        race::KartSim k;
        k.driver.driver_rank = place;
        if (done) k.driver.actions_flag_set |= vehicle::ACTION_FINISHED;
        return k;
    };
    race::Race r;
    // The finish frames go by place and not by kart: B has rank 0 and so the 1000, A has rank 1
    // and the 1200. That is why B is announced first, at 1001 and not at 1000, since the confirmed
    // frame has to be past the finish.
    r.karts = {kart(1, true), kart(0, true)};
    r.records.finish_frames = {1000, 1200};
    client::lobby::LobbyRace lr;
    lr.characters = {0, 1};
    lr.peers = {lobby_test::peer(1), lobby_test::peer(2)};
    lr.names = {"A", "B"};
    lr.gone = {false, false};
    lr.running = true;
    lr.fresh = false;
    auto p = client::lobby::progress::follow_race(lr, r, 1000);
    EXPECT_TRUE(p.toasts.empty());
    p = client::lobby::progress::follow_race(lr, r, 1001);
    ASSERT_EQ(p.toasts.size(), 1u);
    EXPECT_EQ(p.toasts[0].text, "B finished 1st");
    // 1200 + 450 = 1650 is still too early; the next frame closes the race.
    EXPECT_FALSE(client::lobby::progress::follow_race(lr, r, 1650).result);
    p = client::lobby::progress::follow_race(lr, r, 1651);
    ASSERT_TRUE(p.result);
    ASSERT_EQ(p.result->size(), 2u);
    EXPECT_EQ((*p.result)[0].name, "B");
    EXPECT_EQ(lr.announced, 2u);

    // Three humans and retail bots, one gone, two finished at 1000 and 1100: 1550.
    race::Race r3;
    // The third kart belongs to C and the fourth to the retail bot. B, at rank 3, has not finished
    // but is marked as gone, so the wait counts from C's finish: 1100 + 450 = 1550. The unfinished
    // bot does not hold the race open.
    r3.karts = {kart(0, true), kart(3, false), kart(1, true), kart(2, false)};
    r3.records.finish_frames = {1000, 1100};
    client::lobby::LobbyRace lr3 = lr;
    lr3.characters = {0, 1, 2};
    lr3.peers.push_back(lobby_test::peer(3));
    lr3.names.push_back("C");
    lr3.gone = {false, true, false};
    lr3.retail.characters = {20};
    lr3.announced = 2;
    EXPECT_FALSE(client::lobby::progress::follow_race(lr3, r3, 1550).result);
    p = client::lobby::progress::follow_race(lr3, r3, 1551);
    ASSERT_TRUE(p.result);
    ASSERT_EQ(p.result->size(), 4u);  // every kart with bots, the gone human's included
    // The list is in order of rank: A, C, the bot, B. Character 20 has no known name and gets a
    // question mark.
    EXPECT_EQ((*p.result)[2].name, "? (bot)");
    EXPECT_EQ(p.result->back().name, "B");
    // With B back in the race, a human is still driving, and no frame, however late, closes it.
    lr3.gone[1] = false;
    EXPECT_FALSE(client::lobby::progress::follow_race(lr3, r3, 5000).result);
}

TEST(LobbyProgress, RollbackToasts) {
    // Keeps the totals of the last call. A toast shows the difference to them, because the race's
    // counters run on from its start.
    client::lobby::progress::RollbacksSeen seen;
    client::lobby::LobbyRace r;
    r.rollbacks = 3;
    r.rollback_ticks = 10;
    EXPECT_TRUE(client::lobby::progress::rollback_toast(seen, &r, true));
    r.rollbacks = 4;
    r.rollback_ticks = 12;
    // One more rollback, and 12 - 10 = 2 ticks.
    auto t = client::lobby::progress::rollback_toast(seen, &r, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, "Rollback: 2 ticks");
    EXPECT_EQ(t->color, (client::toast::Rgb{0.8f, 0.8f, 0.8f}));
    r.rollbacks = 6;
    r.rollback_ticks = 20;
    // 6 - 4 = 2 rollbacks since the last call give the "x2", 20 - 12 = 8 the ticks, and this toast
    // has another colour than the one before.
    t = client::lobby::progress::rollback_toast(seen, &r, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, "Rollback: 8 ticks (x2)");
    EXPECT_EQ(t->color, (client::toast::Rgb{1.0f, 0.6f, 0.3f}));
    EXPECT_EQ(t->duration_ms, 700u);
    EXPECT_EQ(t->size, 16.0f);
    // A count below the one seen before means that the counters began again, so the difference is
    // taken from zero: 2 ticks and not 2 - 20.
    r.rollbacks = 1;
    r.rollback_ticks = 2;  // a new race
    t = client::lobby::progress::rollback_toast(seen, &r, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, "Rollback: 2 ticks");
    r.rollbacks = 2;
    // Switched off, there is no toast even though the count has risen.
    EXPECT_FALSE(client::lobby::progress::rollback_toast(seen, &r, false));
}

TEST(LobbyHud, PlacingBannerAndRosterNames) {
    // Places count from 0, so each text is one higher: 10 is 11th and 110 is 111th. A negative
    // place is held at the first.
    const std::pair<std::int16_t, const char*> places[] = {{0, "1st"},   {1, "2nd"},   {2, "3rd"},   {3, "4th"},
                                                           {10, "11th"}, {11, "12th"}, {12, "13th"}, {20, "21st"},
                                                           {21, "22nd"}, {22, "23rd"}, {110, "111th"}, {-4, "1st"}};
    for (const auto& [place, text] : places)
        EXPECT_EQ(client::lobby::placing::placing_text(place), std::string("You came in ") + text);

    Lobby l;
    EXPECT_FALSE(client::lobby::hud::banner_shown(l, 0.5f));  // no lobby
    lobby_test::RecordingNet rec;
    rec.attach(l);
    EXPECT_FALSE(client::lobby::hud::banner_shown(l, 0.5f));  // the host
    l.guest = true;
    // The banner blinks by whole seconds, on in even ones and off in odd ones: 0.5 falls in second
    // 0, 1.5 in second 1, and a time below zero is held at 0.
    EXPECT_TRUE(client::lobby::hud::banner_shown(l, 0.5f));
    EXPECT_FALSE(client::lobby::hud::banner_shown(l, 1.5f));
    EXPECT_TRUE(client::lobby::hud::banner_shown(l, -3.0f));
    EXPECT_FALSE(client::lobby::hud::banner_shown(l, 1e12f));  // held at 4294967295, odd
    l.race.emplace();
    EXPECT_FALSE(client::lobby::hud::banner_shown(l, 0.5f));  // during a race

    // Three racer slots, the last a brain bot, two peers, retail bots 5 and 20.
    client::lobby::LobbyRace r;
    r.characters = {1, 2, 9};
    r.brain_bots = 1;
    r.peers = {lobby_test::peer(1), lobby_test::peer(2)};
    r.names = {"Ann", "Bo", "Velmo (bot)"};
    r.retail.characters = {5, 20};
    // Slots 0 to 2 are the racers, people first and brain bots last, and slots 3 and 4 the retail
    // bots. Bots are keyed by their character and people by their peer.
    const auto all = client::lobby::roster_names(r, 0, 5);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0], (client::lobby::RacerEntry{"Ann", client::lobby::RacerKey::player(lobby_test::peer(1))}));
    EXPECT_EQ(all[2], (client::lobby::RacerEntry{"Velmo (bot)", client::lobby::RacerKey::bot(9)}));
    EXPECT_EQ(all[3].name, "Skarn (bot)");
    EXPECT_EQ(all[4], (client::lobby::RacerEntry{"? (bot)", client::lobby::RacerKey::bot(20)}));
    r.brain_bots = 0;  // slot 2 is now a human without a peer: skipped
    // Slot 4 is the retail bot, slot 0 is Ann, and slot 2 drops out, so two of the three asked for
    // remain.
    EXPECT_EQ(client::lobby::roster_names(r, std::vector<std::size_t>{4, 2, 0}).size(), 2u);
}

TEST(LobbyChoices, AllowedChoicesBecomePending) {
    client::scene::Picked picked;
    // No net is attached, so nothing holds a choice back, and a later character replaces the
    // earlier one.
    Lobby none;
    client::lobby::apply_choice(&none, cmd::Action{cmd::Character{4}}, picked);
    client::lobby::apply_choice(&none, cmd::Action{cmd::Character{7}}, picked);
    client::lobby::apply_choice(&none, cmd::Action{cmd::Track{3}}, picked);
    EXPECT_EQ(picked.racer, 7u);
    EXPECT_EQ(picked.track, 3u);

    // During a host's countdown the track waits; a cup announced by the host holds the racer.
    Lobby l;
    lobby_test::RecordingNet rec;
    rec.attach(l);
    l.countdown.phase = client::lobby::Countdown::Start;
    l.lobby_cup = true;
    client::scene::Picked held;
    client::lobby::apply_choice(&l, cmd::Action{cmd::Track{5}}, held);
    client::lobby::apply_choice(&l, cmd::Action{cmd::Character{2}}, held);
    // A choice that is not allowed leaves the picked value empty, so there is nothing to be
    // applied later.
    EXPECT_FALSE(held.track);
    EXPECT_FALSE(held.racer);
}

TEST(LobbyRosterPanel, RowsBotsAndSpectators) {
    Lobby l;
    // A Lobby without a net is not open, and the panel gets an empty list.
    EXPECT_EQ(client::lobby_list::gather(&l), client::lobby_list::List{});
    lobby_test::RecordingNet rec;
    rec.attach(l);
    const auto entry = [](std::string name, std::uint8_t n, bool you) {
        return client::lobby::RosterEntry{std::string("k").append(std::to_string(n)), name, name, lobby_test::peer(n), you, n};
    };
    l.roster = {entry("Host", 1, false), entry("Me", 2, true), entry("Ann", 3, false)};
    l.watchers = {{"Wat", "kw"}};
    // Level 160, two bots, not retail: these are the settings the lobby announced, which the panel
    // shows in place of the player's own l.bots.
    l.lobby_bots = {160, 2, false};
    auto list = client::lobby_list::gather(&l);
    // The index of the roster entry marked as you, counted from 0.
    EXPECT_EQ(list.me, 1u);
    EXPECT_EQ(list.bots, 2u);
    EXPECT_EQ(list.bots_text, "medium, brain");
    const auto p = client::lobby_list::places(list);
    // Player rows are 84 apart from 36 on. After the third, 204 + 84 + 36 = 324 holds the bots,
    // and the kind and the spectators follow 36 further down each.
    EXPECT_EQ(p.rows, (std::vector<float>{36.0f, 120.0f, 204.0f}));
    EXPECT_EQ(p.bots_line, 324.0f);
    EXPECT_EQ(p.kind_line, 360.0f);
    EXPECT_EQ(p.spectators, std::vector<float>{396.0f});

    struct Case {
        std::size_t players;
        std::uint8_t count;
        std::uint16_t level;
        std::uint32_t bots;
        const char* text;
    };
    // The bots shown are those the grid of eight has room for: eight players leave none, seven
    // leave one of the seven asked for, and one player leaves room for all three. The text follows
    // the settings even when no bot fits, and a level between the named ones, such as 100, still
    // reads as medium.
    for (const Case k : {Case{8, 7, 80, 0, "easy, retail"}, Case{7, 7, 240, 1, "hard, retail"}, Case{1, 3, 100, 3, "medium, retail"}}) {
        l.roster.clear();
        for (std::size_t i = 0; i < k.players; ++i) l.roster.push_back(entry("P", static_cast<std::uint8_t>(i), false));
        l.lobby_bots = {k.level, k.count, true};
        list = client::lobby_list::gather(&l);
        EXPECT_EQ(list.bots, k.bots);
        EXPECT_EQ(list.bots_text, k.text);
        EXPECT_FALSE(list.me);
    }
    // Only watchers: the title and their lines from 72 on, no bot lines.
    l.roster.clear();
    // Three bots are still set from the last case, yet with no players the list counts none, and
    // this is what leaves the bot lines out.
    list = client::lobby_list::gather(&l);
    EXPECT_EQ(list.bots, 0u);
    EXPECT_EQ(client::lobby_list::places(list).spectators, std::vector<float>{72.0f});
    // During a race nothing shows.
    l.race.emplace();
    EXPECT_EQ(client::lobby_list::gather(&l), client::lobby_list::List{});
}

}  // namespace
