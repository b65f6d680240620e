/*
 * Feeds slash-command lines, without their slash, to parse and compares the resulting action or
 * error text with what is expected. Three tests hold tables of lines that go through check, which
 * parses each row and judges it by the kind of outcome the row asks for. The usage texts are
 * spelled out here in full, so a change of wording in the parser has to be made here as well. Two
 * further tests call the small helpers directly and cover overlong lines and broken UTF-8. The
 * last one parses a million generated lines, asking only that errors have text and that a repeated
 * parse agrees with the first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "../net/keys.hpp"
#include "client/common/command_parse.hpp"
#include "console/command_fakes.hpp"

namespace {

using namespace client::command;
using namespace std::chrono_literals;
using command_test::FakeLookups;

// An expected outcome: an Action, an exact error, or an error that starts with a text.
struct Prefix {
    // Compared with the start of the error only. An empty text matches any error, so such a row
    // demands just that the line is refused.
    std::string text;
};
using Want = std::variant<Action, std::string, Prefix>;

// One table row. The type held by the expected value decides the check: an action must compare
// equal, a string must be the whole error, and a Prefix only its beginning.
struct Case {
    std::string line;  // the text after "/"
    Want want;
};

// Returns void because the fatal ASSERT macros need that. A failed ASSERT leaves this function, so
// the later rows of the same table are not tried, while a failed EXPECT lets the loop go on.
void check(const std::vector<Case>& cases) {
    const FakeLookups lookups;
    for (const Case& c : cases) {
        const auto got = parse(c.line, lookups);
        // The alternatives are tried in turn, and the last branch can use std::get without a test
        // because Prefix is the only one left.
        if (const auto* action = std::get_if<Action>(&c.want)) {
            ASSERT_TRUE(got) << "/" << c.line << ": " << got.error();
            // Compares with == inside EXPECT_TRUE, so a mismatch prints the line and the index of
            // the alternative that came back, not the two values.
            EXPECT_TRUE(*got == *action) << "/" << c.line << " gave kind " << got->index();
        } else if (const auto* text = std::get_if<std::string>(&c.want)) {
            ASSERT_FALSE(got) << "/" << c.line << " gave kind " << got->index();
            EXPECT_EQ(got.error(), *text) << "/" << c.line;
        } else {
            const auto& prefix = std::get<Prefix>(c.want).text;
            ASSERT_FALSE(got) << "/" << c.line << " gave kind " << got->index();
            // substr stops at the end of a shorter error, so an error that is shorter than the
            // prefix gives a plain mismatch and does not throw.
            EXPECT_EQ(got.error().substr(0, prefix.size()), prefix) << "/" << c.line << ": " << got.error();
        }
    }
}

// Expected alone when a subcommand is missing or its arguments are wrong, and after an "Unknown
// command" line when the subcommand itself is unknown.
const std::string LOBBY_USAGE =
    "Usage: /lobby create [private | public [name]] | join <address> | spectate [address] | close";
// Any bad word after /bots gives this whole text without naming the word: "8", "many", "-1" and a
// number too big to hold all end here.
const std::string BOTS_USAGE =
    "Usage: /bots [0 to 7] [easy | medium | hard] [brain | retail], or /bots off, or /bots policy [<file> | default]";
// Two lines long, so an unknown subcommand such as "melt" gives an error of three lines.
const std::string CUP_USAGE =
    "Usage: /cup create <name> <track,track,...> <laps> | start <name> | delete <name>\n"
    "A track is its name, its short name (skarn_gulch), or its number (/track list)";
// The order matters: counted from zero, a name's place here is the number the character rows
// expect. R. Vesk is 4, Fenwa 13 and Fake Dusko 14.
const std::string ALL_NAMES =
    "Dusko, Malvor, Gronk, Lissa, R. Vesk, Skarn, Brumo, Mirri, Velmo, Tumba, Zebb, Hask, K. Orlan, Fenwa, Fake Dusko, "
    "Zarkon";

// Builds a cup's track list of n equal names, as in "rime_crest,rime_crest" for 2. The rows use
// 32, the most a cup takes, 33, one too many, and 40 followed by an unknown name.
std::string repeat_tracks(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += "rime_crest";
    }
    // No comma follows the last name, so the caller can append " 2" for the laps or ",nowhere" for
    // one more track.
    return out;
}

// Covers the splitting into words and the commands for lobbies, races, bots, characters, tracks
// and cups. Keywords are case-sensitive, so "Lobby" and "St" are unknown, but character names are
// not: "r. VESK" finds number 4. Surplus words are ignored by some commands ("race start now") and
// refused by others ("clear all"), and the rows fix which is which.
TEST(CommandParse, FrameLobbyRaceBotsAndCups) {
    // Made from a fixed seed, so the address in the join and spectate rows is the same in each
    // run.
    const net::PeerId id = net_test::key_from_seed(5);
    const std::string hex = id.text();
    // The address without a relay, which a bare id must give for both join and spectate.
    const net::PeerAddr addr{id, std::nullopt};
    // The expected value comes from PeerAddr::parse on the same text the join row uses, so that
    // row shows the command agrees with it, not what the address holds.
    const net::PeerAddr relayed = *net::PeerAddr::parse(hex + "@https://relay.example.org");
    // The cup rows also fix the order of the checks. A name of 25 letters is reported before the
    // unknown track, with 24 the track is reported before the laps of 0, and 40 good tracks plus
    // "nowhere" complain of the name, not the count. The last word is the laps, so track names may
    // hold spaces. One comma before the laps is dropped, but an empty entry between two commas is
    // an unknown track. Later words win in /bots: "easy medium" is medium.
    check({
        // The frame: words, exact keywords, errors name the word only.
        {"", std::string("Unknown command: /")},
        {"Lobby close", std::string("Unknown command: /Lobby")},
        {"nosuch thing", std::string("Unknown command: /nosuch")},
        {"lobby", LOBBY_USAGE},
        {"   lobby    close   ", CloseLobby{}},
        {"\u3000lobby\u2003close\u0085", CloseLobby{}},
        {"lobby frobnicate", "Unknown command: /lobby frobnicate\n" + LOBBY_USAGE},
        // /lobby
        {"lobby create", CreateLobby{}},
        {"lobby create private", CreateLobby{}},
        {"lobby create private x", LOBBY_USAGE},
        {"lobby create open", LOBBY_USAGE},
        {"lobby create public", CreateLobby{std::string()}},
        {"lobby create public  Fast   Karts ", CreateLobby{std::string("Fast Karts")}},
        {"lobby create public caf\u00e9", Prefix{""}},  // the name rule's own error
        {"lobby join " + hex, JoinLobby{addr}},
        {"lobby join " + hex + "@https://relay.example.org", JoinLobby{relayed}},
        {"lobby join", Prefix{"Not a lobby address: "}},
        {"lobby join zz", Prefix{"Not a lobby address: "}},
        {"lobby spectate", ToggleWatching{}},
        {"lobby spectate " + hex, WatchLobby{addr}},
        // /race
        {"race", std::string("Usage: /race start | restart | stop")},
        {"race start now", StartRace{}},
        {"race restart", RestartRace{}},
        {"race stop", StopRace{}},
        {"race St", std::string("Unknown command: /race St\nUsage: /race start | restart | stop")},
        // /bots
        {"bots", Bots{}},
        {"bots off", Bots{0, {}, {}}},
        {"bots 3 hard brain", Bots{3, BOTS_HARD, BotKind::Brain}},
        {"bots brain hard 3", Bots{3, BOTS_HARD, BotKind::Brain}},
        {"bots easy medium retail", Bots{{}, BOTS_MEDIUM, BotKind::Retail}},
        {"bots +7", Bots{7, {}, {}}},
        {"bots 007", Bots{7, {}, {}}},
        {"bots off 2", Bots{2, {}, {}}},
        {"bots 8", BOTS_USAGE},
        {"bots many", BOTS_USAGE},
        {"bots -1", BOTS_USAGE},
        {"bots +", BOTS_USAGE},
        {"bots 99999999999999999999", BOTS_USAGE},
        {"bots policy", BotsPolicy{}},
        {"bots policy default", BotsPolicy{BotsPolicy::Choice::Builtin, ""}},
        {"bots policy my brains/pol icy.bin", BotsPolicy{BotsPolicy::Choice::File, "my brains/pol icy.bin"}},
        // /autopilot, /promote, /character
        {"autopilot", Autopilot{SWITCH_TOGGLE}},
        {"autopilot on", Autopilot{SWITCH_ON}},
        {"autopilot off", Autopilot{SWITCH_OFF}},
        {"autopilot ON", std::string("Usage: /autopilot [on | off]")},
        {"promote", std::string("Usage: /promote <player>, to make them the host of the lobby")},
        {"promote  Big  Al ", Promote{"Big  Al"}},
        {"character", std::string("Usage: /character <name>")},
        {"character fake dusko", Character{14}},
        {"character fenwa   ", Character{13}},
        {"character r. VESK", Character{4}},
        {"character Fenwa!", "No character is called Fenwa!: " + ALL_NAMES},
        {"character D\u00fcsko", "No character is called D\u00fcsko: " + ALL_NAMES},
        // /track
        {"track", std::string("Usage: /track <name> | list")},
        {"track list ", ListTracks{}},
        {"track list all", std::string("Unknown track: list all")},
        {"track skarn gulch", Track{0}},
        {"track 3", Track{2}},
        // /clear
        {"clear", Clear{}},
        {"clear all", std::string("Usage: /clear")},
        // /cup
        {"cup", CUP_USAGE},
        {"cup melt", "Unknown command: /cup melt\n" + CUP_USAGE},
        {"cup start", CUP_USAGE},
        {"cup start my cup", CUP_USAGE},
        {"cup start mycup", StartCup{"mycup"}},
        {"cup delete  mycup ", DeleteCup{"mycup"}},
        {"cup create a-b_9 skarn_gulch 3", CreateCup{"a-b_9", {0}, 3}},
        {"cup create \u00e9t\u00e9 skarn_gulch 3", CreateCup{"\u00e9t\u00e9", {0}, 3}},
        {"cup create x skarn_gulch,", CUP_USAGE},
        {"cup create x", CUP_USAGE},
        {"cup create x skarn_gulch, 3", CreateCup{"x", {0}, 3}},
        {"cup create x Skarn Gulch, Ember Delves 20", CreateCup{"x", {0, 1}, 20}},
        {"cup create x rime_crest,rime_crest 1", CreateCup{"x", {2, 2}, 1}},
        {"cup create x skarn_gulch,,rime_crest 3", std::string("Unknown track: ")},
        {std::string("cup create x ").append(repeat_tracks(32)).append(" 2"), CreateCup{"x", std::vector<TrackId>(32, 2), 2}},
        {std::string("cup create x ").append(repeat_tracks(33)).append(" 2"), std::string("A cup has 32 tracks at most")},
        {"cup create x " + repeat_tracks(40) + ",nowhere 2", std::string("Unknown track: nowhere")},
        {"cup create x skarn_gulch 0", std::string("The laps are 1 to 20")},
        {"cup create x skarn_gulch 21", std::string("The laps are 1 to 20")},
        {"cup create x skarn_gulch +020", CreateCup{"x", {0}, 20}},
        {"cup create " + std::string(25, 'a') + " nowhere 0", std::string("A cup's name is letters, digits, - and _, up to 24")},
        {"cup create " + std::string(24, 'a') + " nowhere 0", std::string("Unknown track: nowhere")},
        {"cup create a.b skarn_gulch 3", std::string("A cup's name is letters, digits, - and _, up to 24")},
    });
}

// Covers /config, /net, /cache and /version. Numbers may carry a plus sign, and on and off must be
// in lower case, so "On" is refused with the usage of that one setting, not the long list.
TEST(CommandParse, SettingsNetCacheVersion) {
    // The full list of settings, expected for a bare "config set" and after the "Unknown setting"
    // line. A known setting with a bad value gives its own short usage instead.
    const std::string settings_usage =
        "Usage: /config set nickname [name, up to 12 characters]\n/config set vsync on|off\n"
        "/config set fps-max <frames a second, 0 for no limit>\n/config set msaa off|2|4\n"
        "/config set shader-effects on|off\n/config set pixel-scale <1 to 8>\n"
        "/config set volume music|sfx|voice <0-100>\n/config set global-voices on|off";
    const std::string config_usage = "Usage: /config set <setting> <value>, like /config set nickname Fenwa";
    const std::string volume_usage = "Usage: /config set volume music|sfx|voice <0-100>";
    const std::string net_usage =
        "Usage: /net info | smoothing ping|replay|<duration, like 120ms> | rollbacks on|off | relay add <url> | "
        "relay clear | relay only on|off";
    const std::string relay_usage = "Usage: /net relay add <url, like relay.example.org> | clear | only on|off";
    // The reason comes first and the whole /net usage after it. Values out of range, a lone unit
    // and a missing value all give this same text.
    const std::string smoothing_error = "Smoothing is ping, replay or 0 to 1000 ms\n" + net_usage;
    // Wraps a setting in the two outer types that parse returns. The return type is Action, so a
    // row built with it is compared as an action.
    const auto set = [](SettingChange c) { return Action{Setting{std::move(c)}}; };
    // Takes nanoseconds, to which the millisecond literals convert without loss, so "1s", "120 ms"
    // and "0.12s" can be checked against one type.
    const auto fixed = [](std::chrono::nanoseconds d) { return Action{Smoothing{client::kart::Smoothing{d}}}; };
    check({
        {"config", config_usage},
        {"config get", "Unknown command: /config get\n" + config_usage},
        {"config set", settings_usage},
        {"config set colour red", "Unknown setting: colour\n" + settings_usage},
        {"config set nickname", set(setting::Nickname{""})},
        {"config set nickname  Al  B  ", set(setting::Nickname{"Al  B"})},
        {"config set nickname ab cd ef gh", set(setting::Nickname{"ab cd ef gh"})},
        {"config set nickname \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         set(setting::Nickname{"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})},
        {"config set nickname abcdefghijklm", std::string("A nickname is up to 12 characters")},
        {"config set nickname abc\x01" "defghijklm", std::string("A nickname is up to 12 characters")},
        {"config set nickname a\x01z", std::string("A nickname cannot hold control characters")},
        {"config set nickname a\u0085z", std::string("A nickname cannot hold control characters")},
        {"config set vsync on", set(setting::Vsync{true})},
        {"config set vsync On", std::string("Usage: /config set vsync on|off")},
        {"config set fps-max +60", set(setting::FpsMax{60})},
        {"config set fps-max 0", set(setting::FpsMax{0})},
        {"config set fps-max 4294967295", set(setting::FpsMax{4294967295u})},
        {"config set fps-max 4294967296", std::string("Usage: /config set fps-max <frames a second, 0 for no limit>")},
        {"config set fps-max -1", std::string("Usage: /config set fps-max <frames a second, 0 for no limit>")},
        {"config set fps-max", std::string("Usage: /config set fps-max <frames a second, 0 for no limit>")},
        {"config set msaa off", set(setting::Msaa{1})},
        {"config set msaa 4", set(setting::Msaa{4})},
        {"config set msaa 1", std::string("Usage: /config set msaa off|2|4")},
        {"config set msaa 8", std::string("Usage: /config set msaa off|2|4")},
        {"config set shader-effects off", set(setting::ShaderEffects{false})},
        {"config set pixel-scale 8", set(setting::PixelScale{8})},
        {"config set pixel-scale 0", std::string("Usage: /config set pixel-scale <1 to 8>")},
        {"config set pixel-scale 9", std::string("Usage: /config set pixel-scale <1 to 8>")},
        {"config set volume music 100", set(setting::VolumeMusic{100})},
        {"config set volume sfx 7", set(setting::VolumeFx{7})},
        {"config set volume voice +0", set(setting::VolumeVoice{0})},
        {"config set volume music 101", volume_usage},
        {"config set volume bass 50", volume_usage},
        {"config set volume 50", volume_usage},
        {"config set global-voices on", set(setting::GlobalVoices{true})},
        {"config set render-scale 2", std::string("Render scale is only for the browser build")},
        {"net", net_usage},
        {"net info extra", NetInfo{}},
        {"net nope", "Unknown command: /net nope\n" + net_usage},
        {"net smoothing ping", Smoothing{}},
        {"net smoothing dynamic", Smoothing{}},
        {"net smoothing replay", Smoothing{client::kart::Smoothing{client::kart::Smoothing::Replay{}}}},
        {"net smoothing 1s", fixed(1000ms)},
        {"net smoothing 120 ms", fixed(120ms)},
        {"net smoothing 0.12s", fixed(120ms)},
        {"net smoothing 1001", smoothing_error},
        {"net smoothing 1.5s", smoothing_error},
        {"net smoothing", smoothing_error},
        {"net smoothing ms", smoothing_error},
        {"net smoothing nan", smoothing_error},
        {"net rollbacks on", Rollbacks{true}},
        {"net rollbacks yes", std::string("Usage: /net rollbacks on|off")},
        {"net relay add relay.example.org", set(setting::RelayAdd{"https://relay.example.org/"})},
        {"net relay add", relay_usage},
        {"net relay add http://", Prefix{"Not a relay URL: "}},
        {"net relay clear", set(setting::RelayClear{})},
        {"net relay clear all", relay_usage},
        {"net relay only off", set(setting::RelayOnly{false})},
        {"net relay only", relay_usage},
        {"net relay", relay_usage},
        {"cache", std::string("Usage: /cache purge")},
        {"cache purge now", PurgeCache{}},
        {"cache clean", std::string("Unknown command: /cache clean\nUsage: /cache purge")},
        {"version", Version{}},
        {"version now", std::string("Usage: /version")},
    });
}

// Covers the /debug commands, where most rows sit on either side of a limit: 60s and 60.001s for a
// stall, 0.05 and 0.04 for a speed, 11 and 12 for a weapon.
TEST(CommandParse, Debug) {
    // Expected for a bare "debug" and "debug set", and also for "debug hud maybe", which has no
    // usage of its own.
    const std::string usage =
        "Usage: /debug set pomru <0 to 10> | set weapon <0 to 4 or 6 to 11> | stall <duration, like 3s> | lag <delay> "
        "[jitter] | lag off | viewer | ranking | hud [on|off] | toast <text> | level hidden|cull|colors|crate-fixup | "
        "crate bias <number> | fx [...] | navpaths | loading-screen <duration, like 3s>";
    const std::string fx_usage =
        "Usage: /debug fx [confetti auto|on|off | flash | finish | speed <factor> | freeze on|off | step | weather "
        "on|off | rain on|off]";
    const std::string level_usage = "Usage: /debug level hidden on|off | cull on|off | colors hi|lo | crate-fixup on|off";
    // Bad lag arguments give this text alone, whether the delay, the jitter or the number of words
    // is wrong; "off" takes no jitter.
    const std::string lag_usage =
        "Usage: /debug lag <delay> [jitter] | off: a delay of 0 to 1000 ms and a jitter of 0 to 500 ms, like 75ms 15ms";
    // Text that is no duration, such as a missing value, gives the same error as one that is out
    // of range.
    const std::string stall_error = "A stall is 0 to 60 s, like 3s or 500ms\n" + usage;
    const std::string speed_error = "A speed is 0.05 to 4, 1 being the game's\n" + fx_usage;
    // Values of pomru are clamped, not refused: -3 gives 0 and 99 gives 10, as long as the number
    // fits in 64 bits with a sign. Weapons are refused outside their list; 256 is there because
    // cut to eight bits it would be 0, a valid weapon. "lag 0" equals "lag off", but "lag 0 15ms"
    // keeps its jitter. A bias of 1e39 is finite as a double and too large for a float, so it is
    // refused. Effects other than speed expect a factor of 1.
    check({
        {"debug", usage},
        {"debug wat", "Unknown command: /debug wat\n" + usage},
        {"debug set", usage},
        {"debug set speed 2", "Unknown command: /debug set speed\n" + usage},
        {"debug set pomru -3", SetPomru{0}},
        {"debug set pomru 99", SetPomru{10}},
        {"debug set pomru +4", SetPomru{4}},
        {"debug set pomru -9223372036854775808", SetPomru{0}},
        {"debug set pomru 9223372036854775808", std::string("Usage: /debug set pomru <number>")},
        {"debug set pomru 5x", std::string("Usage: /debug set pomru <number>")},
        {"debug set pomru -", std::string("Usage: /debug set pomru <number>")},
        {"debug set weapon 0", SetWeapon{0}},
        {"debug set weapon +11", SetWeapon{11}},
        {"debug set weapon 5", std::string("Usage: /debug set weapon <0 to 4 or 6 to 11>")},
        {"debug set weapon 12", std::string("Usage: /debug set weapon <0 to 4 or 6 to 11>")},
        {"debug set weapon 256", std::string("Usage: /debug set weapon <0 to 4 or 6 to 11>")},
        {"debug stall 60s", Stall{60s}},
        {"debug stall 1500", Stall{1500ms}},
        {"debug stall 3e3ms", Stall{3s}},
        {"debug stall 60.001s", stall_error},
        {"debug stall -1", stall_error},
        {"debug stall inf", stall_error},
        {"debug stall 1e999", stall_error},
        {"debug stall 1e-999", Stall{0s}},
        {"debug stall", stall_error},
        {"debug lag off", Lag{}},
        {"debug lag 0", Lag{}},
        {"debug lag 0 0ms", Lag{}},
        {"debug lag 75ms 15ms", Lag{LagValue{75ms, 15ms}}},
        {"debug lag 75ms", Lag{LagValue{75ms, 0ms}}},
        {"debug lag 0 15ms", Lag{LagValue{0ms, 15ms}}},
        {"debug lag off 10ms", lag_usage},
        {"debug lag 2s", lag_usage},
        {"debug lag 75ms 501", lag_usage},
        {"debug lag 75ms 15ms 5ms", lag_usage},
        {"debug viewer now", Viewer{}},
        {"debug ranking", Ranking{}},
        {"debug navpaths", NavPaths{}},
        {"debug hud", Hud{SWITCH_TOGGLE}},
        {"debug hud on", Hud{SWITCH_ON}},
        {"debug hud off", Hud{SWITCH_OFF}},
        {"debug hud maybe", usage},
        {"debug toast   hello   world ", Toast{"hello   world"}},
        {"debug toast    ", std::string("Usage: /debug toast <text>")},
        {"debug level", Level{}},
        {"debug level hidden on", Level{0, 1}},
        {"debug level cull off", Level{1, 0}},
        {"debug level colors hi", Level{2, 0}},
        {"debug level colors lo", Level{2, 1}},
        {"debug level crate-fixup on", Level{3, 1}},
        {"debug level colors on", level_usage},
        {"debug level cull", level_usage},
        {"debug level shadows on", "Unknown command: /debug level shadows\n" + level_usage},
        {"debug crate", std::string("Usage: /debug crate bias [number]")},
        {"debug crate depth 1", std::string("Usage: /debug crate bias [number]")},
        {"debug crate bias", CrateBias{}},
        {"debug crate bias -0.5", CrateBias{-0.5f}},
        {"debug crate bias +2e1", CrateBias{20.0f}},
        {"debug crate bias inf", std::string("Usage: /debug crate bias [number]")},
        {"debug crate bias NaN", std::string("Usage: /debug crate bias [number]")},
        {"debug crate bias 1e39", std::string("Usage: /debug crate bias [number]")},
        {"debug fx", Fx{}},
        {"debug fx confetti", fx_usage},
        {"debug fx confetti auto", Fx{FxKind::Confetti, 0, 1.0f}},
        {"debug fx confetti off", Fx{FxKind::Confetti, 2, 1.0f}},
        {"debug fx flash", Fx{FxKind::Flash, 0, 1.0f}},
        {"debug fx finish", Fx{FxKind::Finish, 0, 1.0f}},
        {"debug fx step 9", Fx{FxKind::Step, 0, 1.0f}},
        {"debug fx speed 1", Fx{FxKind::Speed, 0, 1.0f}},
        {"debug fx speed 0.05", Fx{FxKind::Speed, 0, 0.05f}},
        {"debug fx speed 4", Fx{FxKind::Speed, 0, 4.0f}},
        {"debug fx speed 0.04", speed_error},
        {"debug fx speed 4.5", speed_error},
        {"debug fx speed nan", speed_error},
        {"debug fx speed", speed_error},
        {"debug fx freeze on", Fx{FxKind::Freeze, 1, 1.0f}},
        {"debug fx freeze", fx_usage},
        {"debug fx weather off", Fx{FxKind::Weather, 0, 1.0f}},
        {"debug fx rain on", Fx{FxKind::Rain, 1, 1.0f}},
        {"debug fx rain", fx_usage},
        {"debug fx sparkle", "Unknown command: /debug fx sparkle\n" + fx_usage},
        {"debug loading-screen 0", LoadingScreen{0s}},
        {"debug loading-screen 3s", LoadingScreen{3s}},
        {"debug loading-screen 61s", std::string("Usage: /debug loading-screen <duration>: 0 to 60 s, like 3s or 500ms")},
    });
}

// Calls the helpers for splitting, durations, cup names and completion by themselves.
// strip_command and the helpers after it take the line with its slash, unlike parse.
TEST(CommandParse, HelpersOfTheFrame) {
    // White space goes from both ends of the rest, but the two spaces inside it stay. That is why
    // "promote  Big  Al " can keep the name "Big  Al".
    const auto split = split_word("  lobby   join  abc  ");
    EXPECT_EQ(split.word, "lobby");
    EXPECT_EQ(split.rest, "join  abc");
    // The no-break space counts as white space too, so it is skipped before the word.
    EXPECT_EQ(split_word("\u00a0x").word, "x");
    // An empty optional means the text must be refused, which differs from a duration of zero:
    // "-0" is accepted as 0ms, while "-5" is not.
    struct Dur {
        std::string text;
        std::optional<std::chrono::nanoseconds> want;
    };
    // A number without a unit is milliseconds, and a space may stand before the unit. Exponents
    // work, so "1.5e3" is 1500ms, but a unit without a number, "infinity" and hexadecimal do not.
    for (const Dur& d : std::vector<Dur>{{"120ms", 120ms}, {"120", 120ms}, {"0.12s", 120ms}, {"120 ms", 120ms},
                                         {"s", {}}, {"ms", {}}, {"-5", {}}, {"-0", 0ms}, {"+1s", 1s},
                                         {"1.5e3", 1500ms}, {"infinity", {}}, {"1 s", 1s}, {"0x10", {}}}) {
        EXPECT_EQ(parse_duration(d.text, 60000), d.want) << d.text;
    }
    EXPECT_TRUE(is_cup_name("Cup_1-\u0661"));  // any script's digits
    EXPECT_FALSE(is_cup_name(""));
    EXPECT_FALSE(is_cup_name("a b"));
    // An exact match gives an empty rest, not nullopt, so a caller can tell a command without
    // arguments from another command.
    EXPECT_EQ(strip_command("/cup create", "/cup create"), std::optional<std::string_view>(""));
    // Only the white space before the arguments is dropped. The trailing space stays, unlike in
    // split_word.
    EXPECT_EQ(strip_command("/cup create  x ", "/cup create"), std::optional<std::string_view>("x "));
    // The command must end at a word boundary, so a longer word that merely starts with it does
    // not match.
    EXPECT_EQ(strip_command("/cup createx", "/cup create"), std::nullopt);
    // The track being typed is the text after the last comma, without its leading space.
    EXPECT_EQ(cup_track_being_typed("/cup create fun skarn_gulch, emb"), std::optional<std::string_view>("emb"));
    // Without a space after "fun" the cup's name is still being typed, so there is no track yet.
    // In the next check that space turns the answer into an empty track.
    EXPECT_EQ(cup_track_being_typed("/cup create fun"), std::nullopt);
    EXPECT_EQ(cup_track_being_typed("/cup create fun "), std::optional<std::string_view>(""));
    // The returned text is what gets appended: it brings its own space unless the line already
    // ends in a space or a comma. An empty line also gets the space.
    EXPECT_EQ(completion_text("/character ", "Dusko"), "Dusko");
    EXPECT_EQ(completion_text("/character", "Dusko"), " Dusko");
    EXPECT_EQ(completion_text("", "Dusko"), " Dusko");
    EXPECT_EQ(completion_text("a,", "b"), "b");
}

// The length limit counts bytes of the whole line, and broken UTF-8 is replaced instead of
// refused.
TEST(CommandParse, TooLongAndInvalidBytes) {
    const FakeLookups lookups;
    // The command word and its space add 8 bytes to the 16384 letters, so the line is 16392 bytes
    // long and over the limit.
    const auto long_line = parse("promote " + std::string(MAX_COMMAND_BYTES, 'a'), lookups);
    ASSERT_FALSE(long_line);
    EXPECT_EQ(long_line.error(), "A command is at most 16384 bytes");
    // Invalid bytes read as U+FFFD: not white space, never a keyword, kept in texts as U+FFFD.
    const auto word = parse("lobby\xff" "close", lookups);
    // The replacement character does not separate words, so the line is one unknown word and not
    // "lobby close".
    ASSERT_FALSE(word);
    EXPECT_EQ(word.error(), "Unknown command: /lobby\uFFFDclose");
    // \xc3 starts a two-byte character whose second byte never comes; the cut-off end becomes one
    // U+FFFD in the player's name.
    const auto promote = parse("promote a\xc3", lookups);
    ASSERT_TRUE(promote);
    EXPECT_EQ(std::get<Promote>(*promote).player, "a\uFFFD");
}

// A generator of lines that come close to real commands: command words and sub-words, every white
// space character, signs, huge numbers, units, inf/nan/exponents, long cups, other scripts and raw
// bytes. Nothing may throw or crash, every error has text, and the same line always gives the same.
std::string random_line(std::mt19937& rng) {
    // Static, so the list is built once and not for each of the million lines. The last entries
    // are bad UTF-8: stray and cut-off bytes, an encoded surrogate and a code point above
    // U+10FFFF. The zero byte needs the count constructor, since a literal would end at it and
    // give an empty string.
    static const std::vector<std::string> words = {
        "lobby", "create", "public", "private", "join", "spectate", "close", "race", "start", "restart", "stop",
        "bots", "off", "easy", "hard", "brain", "retail", "policy", "default", "autopilot", "on", "promote",
        "character", "fake", "dusko", "track", "list", "cup", "delete", "clear", "config", "set", "nickname",
        "vsync", "fps-max", "msaa", "pixel-scale", "volume", "music", "sfx", "voice", "global-voices",
        "render-scale", "shader-effects", "net", "info", "smoothing", "ping", "replay", "rollbacks", "relay", "add",
        "only", "cache", "purge", "version", "debug", "pomru", "weapon", "stall", "lag", "viewer", "ranking", "hud",
        "toast", "level", "hidden", "cull", "colors", "hi", "lo", "crate-fixup", "crate", "bias", "fx", "confetti",
        "auto", "flash", "finish", "speed", "freeze", "step", "weather", "rain", "navpaths", "loading-screen",
        "skarn_gulch", "Ember Delves", "3", "+7", "-3", "007", "99999999999999999999999", "-9223372036854775809",
        "1e999", "1e-999", "inf", "-inf", "NaN", "infinity", "0.05", "4.0001", "1.5s", "500ms", "60.001s", "2e3",
        "+", "-", "s", "ms", ",", ",,", "\u00e9t\u00e9", "\u0661\u0662", "\u4e2d\u6587", "\U0001F600",
        "relay.example.org", "http://", "\xff", "\xc3", "\xe2\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", std::string(1, '\0'),
    };
    // The empty entry glues two words together, which makes near misses of real keywords, and the
    // double space tests that runs are skipped.
    static const std::vector<std::string> spaces = {
        " ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
        "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
        "\u3000", "  ", "",
    };
    std::string line;
    // About one line in eight becomes a long cup; the others are built from loose words.
    const int kind = static_cast<int>(rng() % 8);
    if (kind == 0) {
        // A long cup.
        line = "cup create c" + std::to_string(rng() % 100) + " ";
        // Gives 1 to 40 entries, so some lists go past the limit of 32. The names are drawn from
        // all the words, so many of them are no tracks.
        const std::uint32_t n = 1 + rng() % 40;
        for (std::uint32_t i = 0; i < n; ++i) line += (i ? "," : "") + words[rng() % words.size()];
        // Stands where the laps belong, but is seldom a number, and with the empty space it sticks
        // to the last entry.
        line += spaces[rng() % spaces.size()] + words[rng() % words.size()];
        return line;
    }
    const std::uint32_t n = 1 + rng() % 6;
    for (std::uint32_t i = 0; i < n; ++i) {
        line += spaces[rng() % spaces.size()];
        line += words[rng() % words.size()];
        // After about one word in sixteen comes a byte of any value, which can break a word or a
        // multi-byte character.
        if (rng() % 16 == 0) line.push_back(static_cast<char>(rng() % 256));
    }
    if (rng() % 2) line += spaces[rng() % spaces.size()];
    return line;
}

// An exception that escapes parse fails the test as well, since the test body does not catch it.
TEST(CommandParse, RandomLinesNeverFail) {
    const FakeLookups lookups;
    // The fixed seed makes each run try the same lines, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // Counts the lines that parsed. More than 5000 of the million must, or the generator has
    // drifted away from the real commands and the test proves little.
    std::size_t actions = 0;
    constexpr std::size_t lines = 1'000'000;
    for (std::size_t i = 0; i < lines; ++i) {
        const std::string line = random_line(rng);
        const auto first = parse(line, lookups);
        if (first) {
            ++actions;
        } else {
            ASSERT_FALSE(first.error().empty()) << line;
        }
        // Repeating only one line in eight keeps the cost down and still compares 125,000 pairs.
        // Both parses use the same lookups, so any difference comes from state kept between calls
        // or from values never set.
        if (i % 8 == 0) {
            const auto again = parse(line, lookups);
            ASSERT_EQ(first.has_value(), again.has_value()) << line;
            if (first) {
                ASSERT_TRUE(*first == *again) << line;
            } else {
                ASSERT_EQ(first.error(), again.error()) << line;
            }
        }
    }
    // The generator reaches commands, not only errors.
    EXPECT_GT(actions, lines / 200);
}

}  // namespace
