#include "client/common/command_parse.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "client/data/racer_names.hpp"
#include "net/relay_url.hpp"
#include "util/unicode.hpp"

namespace client::command {

namespace {

constexpr std::string_view LOBBY_USAGE =
    "Usage: /lobby create [private | public [name]] | join <address> | spectate [address] | close";
constexpr std::string_view RACE_USAGE = "Usage: /race start | restart | stop";
constexpr std::string_view BOTS_USAGE =
    "Usage: /bots [0 to 7] [easy | medium | hard] [brain | retail], or /bots off, or /bots policy [<file> | default]";
constexpr std::string_view AUTOPILOT_USAGE = "Usage: /autopilot [on | off]";
constexpr std::string_view PROMOTE_USAGE = "Usage: /promote <player>, to make them the host of the lobby";
constexpr std::string_view CHARACTER_USAGE = "Usage: /character <name>";
constexpr std::string_view TRACK_USAGE = "Usage: /track <name> | list";
constexpr std::string_view CUP_USAGE =
    "Usage: /cup create <name> <track,track,...> <laps> | start <name> | delete <name>\n"
    "A track is its name, its short name (skarn_gulch), or its number (/track list)";
constexpr std::string_view CONFIG_USAGE = "Usage: /config set <setting> <value>, like /config set nickname Fenwa";
constexpr std::string_view SETTINGS_USAGE =
    "Usage: /config set nickname [name, up to 12 characters]\n/config set vsync on|off\n"
    "/config set fps-max <frames a second, 0 for no limit>\n/config set msaa off|2|4\n"
    "/config set shader-effects on|off\n/config set pixel-scale <1 to 8>\n"
    "/config set volume music|sfx|voice <0-100>\n/config set global-voices on|off";
constexpr std::string_view NET_USAGE =
    "Usage: /net info | smoothing ping|replay|<duration, like 120ms> | rollbacks on|off | relay add <url> | "
    "relay clear | relay only on|off";
constexpr std::string_view RELAY_USAGE = "Usage: /net relay add <url, like relay.example.org> | clear | only on|off";
constexpr std::string_view CACHE_USAGE = "Usage: /cache purge";
constexpr std::string_view DEBUG_USAGE =
    "Usage: /debug set pomru <0 to 10> | set weapon <0 to 4 or 6 to 11> | stall <duration, like 3s> | lag <delay> "
    "[jitter] | lag off | viewer | ranking | hud [on|off] | toast <text> | level hidden|cull|colors|crate-fixup | "
    "crate bias <number> | fx [...] | navpaths | loading-screen <duration, like 3s>";
constexpr std::string_view FX_USAGE =
    "Usage: /debug fx [confetti auto|on|off | flash | finish | speed <factor> | freeze on|off | step | weather "
    "on|off | rain on|off]";
constexpr std::string_view LEVEL_USAGE =
    "Usage: /debug level hidden on|off | cull on|off | colors hi|lo | crate-fixup on|off";

constexpr double SMOOTHING_MAX_MS = 1000.0;
constexpr double STALL_MAX_MS = 60000.0;
constexpr double LAG_MAX_MS = 1000.0;
constexpr double JITTER_MAX_MS = 500.0;
constexpr float SPEED_MIN = 0.05f;
constexpr float SPEED_MAX = 4.0f;

using Parsed = util::Result<Action>;

Parsed error(std::string_view text) { return std::unexpected(std::string(text)); }

Parsed unknown(std::string_view command, std::string_view word, std::string_view usage) {
    return util::fail("Unknown command: /{} {}\n{}", command, word, usage);
}

// Visits the words of a text split at white space, empty pieces skipped.
template <class F>
void for_each_word(std::string_view text, F&& f) {
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const auto [c, len] = char_at(text, pos);
        if (is_space(c)) {
            if (start != std::string_view::npos) {
                if (!f(text.substr(start, pos - start))) return;
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += len;
    }
    if (start != std::string_view::npos) f(text.substr(start));
}

std::size_t word_count(std::string_view text, std::size_t stop_at) {
    std::size_t n = 0;
    for_each_word(text, [&](std::string_view) { return ++n < stop_at; });
    return n;
}

std::optional<bool> on_off(std::string_view value) {
    if (value == "on") return true;
    if (value == "off") return false;
    return std::nullopt;
}

// A decimal floating-point number: optional sign, digits, fraction, exponent; "inf", "infinity"
// and "nan" in any case. Values beyond the type's range read as infinity, below it as zero.
template <class F>
std::optional<F> parse_float(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    }
    // from_chars also reads "nan(chars)"; only the plain words are numbers here.
    if (text.find('(') != std::string_view::npos) return std::nullopt;
    F value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Which way it fell out of range shows in the exponent's sign.
        const auto e = text.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
        value = tiny ? F(0) : std::numeric_limits<F>::infinity();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::int64_t> parse_signed64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Magnitudes up to 2^63 so that the most negative value reads too.
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    if (magnitude == limit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::string format_max(double value) { return fmt::format("{}", value); }

// ---- /lobby ----

Parsed parse_lobby(std::string_view rest, const Lookups& lookups) {
    const auto [sub, args] = split_word(rest);
    if (sub.empty()) return error(LOBBY_USAGE);
    if (sub == "join") {
        auto addr = lookups.peer(args);
        if (!addr) return util::fail("Not a lobby address: {}", addr.error());
        return JoinLobby{std::move(*addr)};
    }
    if (sub == "spectate") {
        if (args.empty()) return ToggleWatching{};
        auto addr = lookups.peer(args);
        if (!addr) return util::fail("Not a lobby address: {}", addr.error());
        return WatchLobby{std::move(*addr)};
    }
    if (sub == "close") return CloseLobby{};
    if (sub == "create") {
        const auto [kind, name] = split_word(args);
        if (name.empty() && (kind.empty() || kind == "private")) return CreateLobby{};
        if (kind == "public") {
            auto cleaned = lookups.lobby_name(name);
            if (!cleaned) return std::unexpected(std::move(cleaned).error());
            return CreateLobby{std::move(*cleaned)};
        }
        return error(LOBBY_USAGE);
    }
    return unknown("lobby", sub, LOBBY_USAGE);
}

Parsed parse_race(std::string_view rest) {
    const auto [sub, args] = split_word(rest);
    if (sub.empty()) return error(RACE_USAGE);
    if (sub == "start") return StartRace{};
    if (sub == "restart") return RestartRace{};
    if (sub == "stop") return StopRace{};
    return unknown("race", sub, RACE_USAGE);
}

Parsed parse_bots(std::string_view rest) {
    const auto [first, after] = split_word(rest);
    if (first == "policy") {
        if (after.empty()) return BotsPolicy{};
        if (after == "default") return BotsPolicy{BotsPolicy::Choice::Builtin, {}};
        return BotsPolicy{BotsPolicy::Choice::File, std::string(after)};
    }
    Bots bots;
    bool bad = false;
    for_each_word(rest, [&](std::string_view word) {
        if (word == "off") {
            bots.count = 0;
        } else if (word == "easy") {
            bots.difficulty = BOTS_EASY;
        } else if (word == "medium") {
            bots.difficulty = BOTS_MEDIUM;
        } else if (word == "hard") {
            bots.difficulty = BOTS_HARD;
        } else if (word == "brain") {
            bots.kind = BotKind::Brain;
        } else if (word == "retail") {
            bots.kind = BotKind::Retail;
        } else if (const auto n = parse_unsigned<std::uint8_t>(word); n && *n < 8) {
            bots.count = *n;
        } else {
            bad = true;
        }
        return !bad;
    });
    if (bad) return error(BOTS_USAGE);
    return bots;
}

Parsed parse_autopilot(std::string_view rest) {
    if (rest.empty()) return Autopilot{SWITCH_TOGGLE};
    if (rest == "on") return Autopilot{SWITCH_ON};
    if (rest == "off") return Autopilot{SWITCH_OFF};
    return error(AUTOPILOT_USAGE);
}

Parsed parse_character(std::string_view rest) {
    if (rest.empty()) return error(CHARACTER_USAGE);
    for (std::size_t i = 0; i < RACER_NAMES.size(); ++i) {
        if (equal_ignore_ascii_case(rest, RACER_NAMES[i])) return Character{static_cast<std::uint32_t>(i)};
    }
    return util::fail("No character is called {}: {}", rest, fmt::join(RACER_NAMES, ", "));
}

Parsed parse_track(std::string_view rest, const Lookups& lookups) {
    if (rest == "list") return ListTracks{};
    if (rest.empty()) return error(TRACK_USAGE);
    auto id = lookups.track(rest);
    if (!id) return std::unexpected(std::move(id).error());
    return Track{*id};
}

Parsed parse_cup_create(std::string_view args, const Lookups& lookups) {
    const auto [name, desc] = split_word(args);
    if (desc.empty()) return error(CUP_USAGE);
    std::size_t last_space = std::string_view::npos;
    for (std::size_t pos = 0; pos < desc.size();) {
        const auto [c, len] = char_at(desc, pos);
        if (is_space(c)) last_space = pos;
        pos += len;
    }
    if (last_space == std::string_view::npos) return error(CUP_USAGE);
    const std::string_view laps_text = desc.substr(last_space + char_at(desc, last_space).second);
    std::string_view tracks_text = trim_end(desc.substr(0, last_space));
    if (!is_cup_name(name)) return util::fail("A cup's name is letters, digits, - and _, up to {}", MAX_CUP_NAME_CHARS);
    if (!tracks_text.empty() && tracks_text.back() == ',') tracks_text.remove_suffix(1);
    CreateCup cup;
    cup.name = std::string(name);
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = tracks_text.find(',', start);
        const std::string_view piece =
            tracks_text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto id = lookups.track(piece);
        if (!id) return std::unexpected(std::move(id).error());
        // Past the cap the pieces are still checked in order, but only counted.
        if (cup.tracks.size() < MAX_CUP_TRACKS) cup.tracks.push_back(*id);
        ++count;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (count > MAX_CUP_TRACKS) return util::fail("A cup has {} tracks at most", MAX_CUP_TRACKS);
    const auto laps = parse_unsigned<std::uint8_t>(laps_text);
    if (!laps || *laps < 1 || *laps > MAX_CUP_LAPS) return util::fail("The laps are 1 to {}", MAX_CUP_LAPS);
    cup.laps = *laps;
    return cup;
}

Parsed parse_cup(std::string_view rest, const Lookups& lookups) {
    const auto [sub, args] = split_word(rest);
    if (sub.empty()) return error(CUP_USAGE);
    if (sub == "start" || sub == "delete") {
        if (word_count(args, 2) != 1) return error(CUP_USAGE);
        const std::string name(trim(args));
        if (sub == "start") return StartCup{name};
        return DeleteCup{name};
    }
    if (sub == "create") return parse_cup_create(args, lookups);
    return unknown("cup", sub, CUP_USAGE);
}

// ---- /config, /net, /cache, /version ----

Parsed setting(SettingChange change) { return Setting{std::move(change)}; }

Parsed parse_config_set(std::string_view args) {
    const auto [word, value] = split_word(args);
    if (word.empty()) return error(SETTINGS_USAGE);
    if (word == "nickname") {
        if (char_count(value) > MAX_NICKNAME_CHARS) return util::fail("A nickname is up to {} characters", MAX_NICKNAME_CHARS);
        for (std::size_t pos = 0; pos < value.size();) {
            const auto [c, len] = char_at(value, pos);
            if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return error("A nickname cannot hold control characters");
            pos += len;
        }
        return setting(setting::Nickname{std::string(value)});
    }
    if (word == "vsync") {
        if (const auto on = on_off(value)) return setting(setting::Vsync{*on});
        return error("Usage: /config set vsync on|off");
    }
    if (word == "fps-max") {
        if (const auto n = parse_unsigned<std::uint32_t>(value)) return setting(setting::FpsMax{*n});
        return error("Usage: /config set fps-max <frames a second, 0 for no limit>");
    }
    if (word == "msaa") {
        if (value == "2") return setting(setting::Msaa{2});
        if (value == "4") return setting(setting::Msaa{4});
        if (value == "off") return setting(setting::Msaa{1});
        return error("Usage: /config set msaa off|2|4");
    }
    if (word == "shader-effects") {
        if (const auto on = on_off(value)) return setting(setting::ShaderEffects{*on});
        return error("Usage: /config set shader-effects on|off");
    }
    if (word == "pixel-scale") {
        if (const auto n = parse_unsigned<std::uint32_t>(value); n && *n >= 1 && *n <= 8) {
            return setting(setting::PixelScale{*n});
        }
        return error("Usage: /config set pixel-scale <1 to 8>");
    }
    if (word == "volume") {
        constexpr std::string_view usage = "Usage: /config set volume music|sfx|voice <0-100>";
        const auto [channel, level_text] = split_word(value);
        if (level_text.empty()) return error(usage);
        const auto level = parse_unsigned<std::uint8_t>(level_text);
        if (!level || *level > 100) return error(usage);
        if (channel == "sfx") return setting(setting::VolumeFx{*level});
        if (channel == "music") return setting(setting::VolumeMusic{*level});
        if (channel == "voice") return setting(setting::VolumeVoice{*level});
        return error(usage);
    }
    if (word == "global-voices") {
        if (const auto on = on_off(value)) return setting(setting::GlobalVoices{*on});
        return error("Usage: /config set global-voices on|off");
    }
    if (word == "render-scale") return error("Render scale is only for the browser build");
    return util::fail("Unknown setting: {}\n{}", word, SETTINGS_USAGE);
}

Parsed parse_config(std::string_view rest) {
    const auto [sub, args] = split_word(rest);
    if (sub.empty()) return error(CONFIG_USAGE);
    if (sub != "set") return unknown("config", sub, CONFIG_USAGE);
    return parse_config_set(args);
}

Parsed parse_net(std::string_view rest) {
    const auto [sub, args] = split_word(rest);
    if (sub.empty()) return error(NET_USAGE);
    if (sub == "info") return NetInfo{};
    if (sub == "relay") {
        const auto [op, arg] = split_word(args);
        if (op == "add" && !arg.empty()) {
            auto url = net::parse_relay_url(arg);
            if (!url) return std::unexpected(std::move(url).error());
            return setting(setting::RelayAdd{std::move(*url)});
        }
        if (op == "clear" && arg.empty()) return setting(setting::RelayClear{});
        if (op == "only") {
            if (const auto on = on_off(arg)) return setting(setting::RelayOnly{*on});
        }
        return error(RELAY_USAGE);
    }
    if (sub == "smoothing") {
        if (args == "ping" || args == "dynamic") return Smoothing{kart::Smoothing{kart::Smoothing::Ping{}}};
        if (args == "replay") return Smoothing{kart::Smoothing{kart::Smoothing::Replay{}}};
        if (const auto d = parse_duration(args, SMOOTHING_MAX_MS)) return Smoothing{kart::Smoothing{*d}};
        return util::fail("Smoothing is ping, replay or 0 to {} ms\n{}", format_max(SMOOTHING_MAX_MS), NET_USAGE);
    }
    if (sub == "rollbacks") {
        if (const auto on = on_off(args)) return Rollbacks{*on};
        return error("Usage: /net rollbacks on|off");
    }
    return unknown("net", sub, NET_USAGE);
}

Parsed parse_cache(std::string_view rest) {
    const auto [sub, args] = split_word(rest);
    if (sub.empty()) return error(CACHE_USAGE);
    if (sub == "purge") return PurgeCache{};
    return unknown("cache", sub, CACHE_USAGE);
}

// ---- /debug ----

Parsed parse_fx(std::string_view args) {
    const auto [word, value] = split_word(args);
    if (word.empty()) return Fx{};
    if (word == "confetti") {
        if (value == "auto") return Fx{FxKind::Confetti, 0, 1.0f};
        if (value == "on") return Fx{FxKind::Confetti, 1, 1.0f};
        if (value == "off") return Fx{FxKind::Confetti, 2, 1.0f};
        return error(FX_USAGE);
    }
    if (word == "flash") return Fx{FxKind::Flash, 0, 1.0f};
    if (word == "finish") return Fx{FxKind::Finish, 0, 1.0f};
    if (word == "step") return Fx{FxKind::Step, 0, 1.0f};
    if (word == "speed") {
        const auto factor = parse_float<float>(value);
        if (factor && *factor >= SPEED_MIN && *factor <= SPEED_MAX) return Fx{FxKind::Speed, 0, *factor};
        return util::fail("A speed is {} to {}, 1 being the game's\n{}", SPEED_MIN, SPEED_MAX, FX_USAGE);
    }
    if (word == "freeze") {
        auto on = fx_on_off(value);
        if (!on) return std::unexpected(std::move(on).error());
        return Fx{FxKind::Freeze, static_cast<std::uint8_t>(*on ? 1 : 0), 1.0f};
    }
    if (word == "weather" || word == "rain") {
        const auto on = on_off(value);
        if (!on) return error(FX_USAGE);
        return Fx{word == "weather" ? FxKind::Weather : FxKind::Rain, static_cast<std::uint8_t>(*on ? 1 : 0), 1.0f};
    }
    return unknown("debug fx", word, FX_USAGE);
}

Parsed parse_lag(std::string_view args) {
    const auto [delay_word, jitter_text] = split_word(args);
    if (delay_word == "off" && jitter_text.empty()) return Lag{};
    const auto delay = parse_duration(delay_word, LAG_MAX_MS);
    const auto jitter = jitter_text.empty() ? std::optional<Duration>(Duration::zero())
                                            : parse_duration(jitter_text, JITTER_MAX_MS);
    if (!delay || !jitter) {
        return util::fail(
            "Usage: /debug lag <delay> [jitter] | off: a delay of 0 to {} ms and a jitter of 0 to {} ms, like 75ms 15ms",
            format_max(LAG_MAX_MS), format_max(JITTER_MAX_MS));
    }
    if (*delay == Duration::zero() && *jitter == Duration::zero()) return Lag{};
    return Lag{LagValue{*delay, *jitter}};
}

Parsed parse_debug(std::string_view rest) {
    const auto [sub, args] = split_word(rest);
    if (sub.empty()) return error(DEBUG_USAGE);
    if (sub == "set") {
        const auto [target, value] = split_word(args);
        if (target.empty()) return error(DEBUG_USAGE);
        if (target == "pomru") {
            const auto n = parse_signed64(value);
            if (!n) return error("Usage: /debug set pomru <number>");
            return SetPomru{static_cast<std::uint8_t>(*n < 0 ? 0 : (*n > 10 ? 10 : *n))};
        }
        if (target == "weapon") {
            const auto n = parse_unsigned<std::uint8_t>(value);
            if (n && *n <= 11 && *n != 5) return SetWeapon{*n};
            return error("Usage: /debug set weapon <0 to 4 or 6 to 11>");
        }
        return unknown("debug set", target, DEBUG_USAGE);
    }
    if (sub == "stall") {
        if (const auto d = parse_duration(args, STALL_MAX_MS)) return Stall{*d};
        return util::fail("A stall is 0 to {} s, like 3s or 500ms\n{}", format_max(STALL_MAX_MS / 1000.0), DEBUG_USAGE);
    }
    if (sub == "lag") return parse_lag(args);
    if (sub == "viewer") return Viewer{};
    if (sub == "ranking") return Ranking{};
    if (sub == "navpaths") return NavPaths{};
    if (sub == "hud") {
        if (args.empty()) return Hud{SWITCH_TOGGLE};
        if (args == "on") return Hud{SWITCH_ON};
        if (args == "off") return Hud{SWITCH_OFF};
        return error(DEBUG_USAGE);
    }
    if (sub == "toast") {
        if (args.empty()) return error("Usage: /debug toast <text>");
        return Toast{std::string(args)};
    }
    if (sub == "level") return parse_debug_level(args);
    if (sub == "crate") {
        constexpr std::string_view usage = "Usage: /debug crate bias [number]";
        const auto [word, value] = split_word(args);
        if (word != "bias") return error(usage);
        if (value.empty()) return CrateBias{};
        const auto bias = parse_float<float>(value);
        if (!bias || !std::isfinite(*bias)) return error(usage);
        return CrateBias{*bias};
    }
    if (sub == "fx") return parse_fx(args);
    if (sub == "loading-screen") {
        if (const auto d = parse_duration(args, STALL_MAX_MS)) return LoadingScreen{*d};
        return util::fail("Usage: /debug loading-screen <duration>: 0 to {} s, like 3s or 500ms",
                          format_max(STALL_MAX_MS / 1000.0));
    }
    return unknown("debug", sub, DEBUG_USAGE);
}

Parsed parse_valid(std::string_view text, const Lookups& lookups) {
    const auto [word, rest] = split_word(text);
    if (word == "lobby") return parse_lobby(rest, lookups);
    if (word == "race") return parse_race(rest);
    if (word == "bots") return parse_bots(rest);
    if (word == "autopilot") return parse_autopilot(rest);
    if (word == "promote") {
        if (rest.empty()) return error(PROMOTE_USAGE);
        return Promote{std::string(rest)};
    }
    if (word == "character") return parse_character(rest);
    if (word == "track") return parse_track(rest, lookups);
    if (word == "cup") return parse_cup(rest, lookups);
    if (word == "clear") {
        if (!rest.empty()) return error("Usage: /clear");
        return Clear{};
    }
    if (word == "config") return parse_config(rest);
    if (word == "net") return parse_net(rest);
    if (word == "cache") return parse_cache(rest);
    if (word == "version") {
        if (!rest.empty()) return error("Usage: /version");
        return Version{};
    }
    if (word == "debug") return parse_debug(rest);
    return util::fail("Unknown command: /{}", word);
}

}  // namespace

// ---- The frame ----

bool is_space(char32_t c) {
    // The ASCII ones without asking ICU: they are nearly all there is to test.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
    return util::is_white_space(c);
}

std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2, c = b0 & 0x1fu, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3, c = b0 & 0x0fu, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4, c = b0 & 0x07u, min = 0x10000;
    } else {
        return {0xfffd, 1};
    }
    if (pos + len > text.size()) return {0xfffd, 1};
    for (std::size_t i = 1; i < len; ++i) {
        const std::uint8_t b = byte(pos + i);
        if ((b & 0xc0u) != 0x80u) return {0xfffd, 1};
        c = (c << 6) | (b & 0x3fu);
    }
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {0xfffd, 1};
    return {c, len};
}

std::size_t char_before(std::string_view text, std::size_t pos) {
    // Step back over continuation bytes (at most three) and check that a character of that
    // length starts there; otherwise the byte before `pos` stands alone.
    for (std::size_t back = 2; back <= 4 && back <= pos; ++back) {
        const std::size_t start = pos - back;
        if ((static_cast<std::uint8_t>(text[start + 1]) & 0xc0u) != 0x80u) break;
        const auto [c, len] = char_at(text, start);
        if (len == back) return start;
    }
    return pos - 1;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto [c, len] = char_at(text, pos);
        if (!is_space(c)) break;
        pos += len;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = char_before(text, end);
        if (!is_space(char_at(text, start).first)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) pos += char_at(text, pos).second;
    return n;
}

Split split_word(std::string_view text) {
    text = trim(text);
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, len] = char_at(text, pos);
        if (is_space(c)) return {text.substr(0, pos), trim(text.substr(pos + len))};
        pos += len;
    }
    return {text, {}};
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto digit = static_cast<T>(ch - '0');
        if (value > static_cast<T>((std::numeric_limits<T>::max() - digit) / 10)) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}
template std::optional<std::uint8_t> parse_unsigned<std::uint8_t>(std::string_view);
template std::optional<std::uint16_t> parse_unsigned<std::uint16_t>(std::string_view);
template std::optional<std::uint32_t> parse_unsigned<std::uint32_t>(std::string_view);
template std::optional<std::uint64_t> parse_unsigned<std::uint64_t>(std::string_view);

std::optional<Duration> parse_duration(std::string_view text, double max_ms) {
    double factor = 1.0;
    if (text.ends_with("ms")) {
        text.remove_suffix(2);
    } else if (text.ends_with("s")) {
        text.remove_suffix(1);
        factor = 1000.0;
    }
    const auto number = parse_float<double>(trim(text));
    if (!number) return std::nullopt;
    const double ms = *number * factor;
    if (!(ms >= 0.0 && ms <= max_ms)) return std::nullopt;  // NaN fails here too
    return Duration(static_cast<std::int64_t>(std::llround(ms * 1e6)));
}

bool is_cup_name(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) {
        const auto [c, len] = char_at(text, pos);
        if (n >= MAX_CUP_NAME_CHARS) return false;
        if (c != '-' && c != '_' && !util::is_alphanumeric(c)) return false;
        pos += len;
    }
    return n > 0;
}

std::optional<std::string_view> strip_command(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = line.substr(prefix.size());
    if (rest.empty()) return rest;
    if (!is_space(char_at(rest, 0).first)) return std::nullopt;
    return trim_start(rest);
}

std::optional<std::string_view> cup_track_being_typed(std::string_view line) {
    const auto rest = strip_command(line, "/cup create");
    if (!rest) return std::nullopt;
    for (std::size_t pos = 0; pos < rest->size();) {
        const auto [c, len] = char_at(*rest, pos);
        if (is_space(c)) {
            const std::string_view behind = rest->substr(pos + len);
            const std::size_t comma = behind.rfind(',');
            return trim_start(comma == std::string_view::npos ? behind : behind.substr(comma + 1));
        }
        pos += len;
    }
    return std::nullopt;
}

std::string completion_text(std::string_view typed, std::string_view word) {
    if (!typed.empty() && (typed.back() == ',' || is_space(char_at(typed, char_before(typed, typed.size())).first))) {
        return std::string(word);
    }
    std::string out = " ";
    out += word;
    return out;
}

util::Result<Action> parse_debug_level(std::string_view args) {
    const auto [option, value] = split_word(args);
    if (option.empty()) return Level{};
    std::uint8_t slot = 0;
    if (option == "hidden") {
        slot = 0;
    } else if (option == "cull") {
        slot = 1;
    } else if (option == "crate-fixup") {
        slot = 3;
    } else if (option == "colors") {
        if (value == "hi") return Level{2, 0};
        if (value == "lo") return Level{2, 1};
        return error(LEVEL_USAGE);
    } else {
        return unknown("debug level", option, LEVEL_USAGE);
    }
    const auto on = on_off(value);
    if (!on) return error(LEVEL_USAGE);
    return Level{slot, static_cast<std::uint8_t>(*on ? 1 : 0)};
}

util::Result<bool> fx_on_off(std::string_view value) {
    if (const auto on = on_off(value)) return *on;
    return std::unexpected(std::string(FX_USAGE));
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_ignore_ascii_case(a, b);
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size()) return false;
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (fold(text[i]) != fold(prefix[i])) return false;
    }
    return true;
}

util::Result<Action> parse(std::string_view text, const Lookups& lookups) {
    if (text.size() > MAX_COMMAND_BYTES) return util::fail("A command is at most {} bytes", MAX_COMMAND_BYTES);
    if (util::valid_utf8(text)) return parse_valid(text, lookups);
    const std::string lossy =
        util::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return parse_valid(lossy, lookups);
}

}  // namespace client::command
