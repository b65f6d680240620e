// The race first: the network headers bring the terminal macros, which clash with its names.
#include "client/drive/drive.hpp"
#include "client/lobby/commands.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <random>

#include <fmt/format.h>

#include "client/data/data_dir.hpp"
#include "client/lobby/countdown.hpp"
#include "client/lobby/hud.hpp"
#include "client/lobby/systems.hpp"
#include "client/data/racer_names.hpp"
#include "client/common/scene.hpp"
#include "client/common/toast.hpp"
#include "engine/time/time.hpp"
#include "net/names.hpp"
#include "net/thread.hpp"
#include "util/log.hpp"

namespace client::lobby::commands {

namespace {

namespace c = command;

constexpr toast::Rgb WHITE{1.0f, 1.0f, 1.0f};
constexpr toast::Rgb LIGHT_RED{1.0f, 0.4f, 0.4f};
constexpr toast::Rgb YELLOW{1.0f, 0.9f, 0.2f};

// Folds A to Z and nothing else, without the locale: "Bob" equals "bOB", but an accented letter
// has to match byte for byte.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
               return lower(x) == lower(y);
           });
}

// The result is a view into the argument's text, so it must not outlive it. Text of nothing but
// spaces gives an empty view.
std::string_view trim(std::string_view s) {
    const auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The whole text has to match, not just its beginning. Shared names are possible, so callers must
// expect several matches.
bool matches(const RosterEntry& e, std::string_view typed) {
    return ascii_iequal(e.key, typed) || ascii_iequal(e.name, typed) || ascii_iequal(e.nickname, typed);
}

// A level that is neither easy nor hard reads as medium, so an unexpected value still gives a
// word.
std::string level_word(std::uint16_t level) {
    return level == c::BOTS_EASY ? "easy" : level == c::BOTS_HARD ? "hard" : "medium";
}

// The casts drop fractions of a millisecond, but the jitter test looks at the exact duration: a
// jitter of 0.4 ms still takes the second form and reads as 0 ms.
std::string lag_text(const lag::Setting& s) {
    const auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    if (s.jitter.count() == 0) return fmt::format("{} ms", ms(s.delay));
    return fmt::format("{} ms \u00b1 {} ms", ms(s.delay), ms(s.jitter));
}

// What is neither ping nor replay is taken to be a duration. A further mode needs its own branch
// before the last line, or std::get throws on it.
std::string smoothing_text(const kart::Smoothing& s) {
    if (std::holds_alternative<kart::Smoothing::Ping>(s.mode)) return "ping";
    if (std::holds_alternative<kart::Smoothing::Replay>(s.mode)) return "replay";
    return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::get<std::chrono::nanoseconds>(s.mode)).count());
}

// An exact name goes before one that differs in case, so of two cups "Sun" and "sun" each can be
// reached. The pointer leads into cfg.cups and is no longer valid once that list grows or shrinks.
const config::CupDef* find_cup(const config::Config& cfg, std::string_view name) {
    for (const auto& cup : cfg.cups)
        if (cup.name == name) return &cup;
    for (const auto& cup : cfg.cups)
        if (ascii_iequal(cup.name, name)) return &cup;
    return nullptr;
}

void toast(Outcome& out, std::string text, std::uint64_t ms, toast::Rgb color) {
    out.toasts.push_back(toast::Toast{std::move(text), ms, color, 28.0f});
}

// These lines go to the log under "console" when run() hands out the outcome, while console_error
// puts its text among the chat entries, which run() writes as console events.
void console_line(Outcome& out, std::string text) { out.lines.push_back({ReportLine::Level::Console, std::move(text)}); }

void console_error(Outcome& out, std::string text) { out.chat.push_back(console::Log::error(std::move(text))); }

// The map files in the custom-tracks folder: names with at least one character before a last dot
// that is followed by exactly "zkrmap". An unreadable folder has none.
std::size_t count_map_files(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::size_t n = 0;
    std::error_code ec;
    // The error_code forms keep a failing folder from throwing. A failure midway ends the loop and
    // leaves the count reached so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto dot = name.rfind('.');
        // "a.b.zkrmap" counts, since the last dot decides; "a.zkrmap.bak" and a bare ".zkrmap" do
        // not.
        if (dot != std::string::npos && dot > 0 && name.compare(dot, std::string::npos, ".zkrmap") == 0) ++n;
    }
    return n;
}

// Empties the custom tracks and the track pictures made of them; the game's tracks stay. The
// catalogue stays locked throughout, so a track arriving meanwhile cannot land in a folder that is
// being removed.
void purge_cache(maps::TrackCatalogue& cat, Outcome& out) {
    namespace fs = std::filesystem;
    const fs::path custom = maps::custom_tracks_dir();
    std::size_t files = 0;
    std::optional<std::string> failure;
    const std::size_t removed = cat.remove_inside(custom, [&] {
        // The files are counted before the folder goes, as there would be nothing left to count
        // afterwards.
        files = count_map_files(custom);
        std::error_code ec;
        fs::remove_all(track_picture::cache_dir(), ec);
        // Pictures that could not be removed are not reported; the failure kept for the toast is
        // that of the tracks folder alone.
        ec.clear();
        fs::remove_all(custom, ec);
        // A folder that does not exist is already empty, so it is no failure. The path and the
        // system's message are kept for after the call, where the toast is made.
        if (ec && ec != std::errc::no_such_file_or_directory) failure = fmt::format("{}: {}", custom.string(), ec.message());
    });
    if (failure) {
        toast(out, std::move(*failure), 4000, LIGHT_RED);
        return;
    }
    // Files and catalogue entries can differ, so the larger count is told: 3 files with 2 entries
    // known gives 3. Zero from both means there was nothing to delete.
    const std::size_t n = std::max(files, removed);
    if (n == 0) {
        toast(out, "The cache is empty", 2500, WHITE);
        return;
    }
    out.lines.push_back({ReportLine::Level::Debug, fmt::format("deleted {} cached track(s)", n)});
    toast(out, fmt::format("Deleted {} cached track(s)", n), 2500, WHITE);
}

// The game's tracks by their ids, then the custom tracks numbered on from them with their ids. A
// game track left out keeps its row, saying why, so that it is not picked for one to race.
void list_tracks(const maps::TrackCatalogue& cat, Outcome& out) {
    console_line(out, "  # Name (short name) [custom track id]");
    const auto ids = maps::all_track_ids(cat);
    // The position tells the two kinds apart, so all_track_ids has to give the game's tracks
    // first. Custom rows show their position as the number and the id as eight hex digits.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const maps::TrackId id = ids[i];
        if (i < maps::BUILTIN_TRACKS.size() && cat.left_out(id))
            console_line(out, fmt::format("{:>3} {} ({}) is left out: {}", id, maps::track_name(id, cat), maps::track_slug(id, cat),
                                          maps::kLeftOutWhy));
        else if (i < maps::BUILTIN_TRACKS.size())
            console_line(out, fmt::format("{:>3} {} ({})", id, maps::track_name(id, cat), maps::track_slug(id, cat)));
        else
            console_line(out, fmt::format("{:>3} {} ({}) [{:08x}]", i, maps::track_name(id, cat), maps::track_slug(id, cat), id));
    }
}

// The one place where hosting and joining reach the network, so a replaced start function covers
// both. Without a target it hosts.
util::Result<net::NetHandle> start_net(Env& env, std::optional<net::PeerAddr> target, bool watching, std::uint8_t character,
                                       std::string_view nickname) {
    if (env.start) return env.start(std::move(target), watching, character, nickname);
    return net::start(std::move(target), watching, character, nickname);
}

// The race does not start here: this stores the setup as pending and sets the countdown, which
// step_countdown later carries to its end.
void begin(Lobby& l, Env& env, RaceSetup setup) {
    countdown_text(l, std::move(setup), env.now);
}

}  // namespace

// The pointers lead into l.roster and hold until it changes. The count from 1 also covers an empty
// roster, which gives no matches.
std::vector<const RosterEntry*> find_player(const Lobby& l, std::string_view typed) {
    std::vector<const RosterEntry*> found;
    for (std::size_t i = 1; i < l.roster.size(); ++i)
        if (matches(l.roster[i], typed)) found.push_back(&l.roster[i]);
    return found;
}

// Three hard brain bots changed during a race read "3 hard brain bots, as many as the grid has
// room for (from the next race you start)". With a count of 0 the kind is still told, since it is
// kept for later.
std::string bots_answer(const BotSettings& b, bool changed, bool racing) {
    const std::string kind = fmt::format("{} {}", level_word(b.level), b.retail ? "retail" : "brain");
    std::string text = b.count == 0   ? fmt::format("No bots ({} when there are)", kind)
                       : b.count == 1 ? fmt::format("1 {} bot", kind)
                                      : fmt::format("{} {} bots", b.count, kind);
    if (b.count != 0) text += ", as many as the grid has room for";
    if (changed && racing) text += " (from the next race you start)";
    return text;
}

void run_action(Lobby& l, const command::Action& action, Env& env, Outcome& out) {
    // The guard comes before any change to the lobby. The branches for a restart and for a ranking
    // read l.race without asking whether it is set, so they depend on being refused when there is
    // no race.
    if (const auto no = refusal(action, l)) {
        toast(out, std::string(*no), 2500, LIGHT_RED);
        return;
    }
    // The branches are chosen at compile time by the action's type. A type without a branch does
    // nothing and gives no error, as with the racer and track choices, which are applied
    // elsewhere.
    std::visit(
        [&]<class A>(const A& a) {
            if constexpr (std::is_same_v<A, c::CreateLobby>) {
                const std::string nickname = net::names::clean_nickname(env.nickname);
                auto handle = start_net(env, std::nullopt, false, env.racer, nickname);
                // The lobby's fields are written after this point, so a network that fails to
                // start leaves the lobby as it was.
                if (!handle) {
                    console_error(out, fmt::format("Could not start the network: {}", handle.error()));
                    return;
                }
                l.net.emplace(std::move(*handle));
                l.bots_sent.reset();
                l.guest = false;
                l.watching = false;
                // Names from an earlier connection must not be matched in the new lobby, so the
                // roster starts empty.
                l.roster.clear();
                l.has_roster = false;
                l.regroup.reset();
                // No name keeps the lobby unlisted, an empty name becomes "Public lobby", and
                // another is taken as given. send_race_setup sends a listing when this is set.
                l.public_name = a.name ? std::optional<std::string>(a.name->empty() ? "Public lobby" : *a.name) : std::nullopt;
                toast(out, a.name ? "Creating public lobby..." : "Creating lobby...", 2500, WHITE);
            } else if constexpr (std::is_same_v<A, c::JoinLobby> || std::is_same_v<A, c::WatchLobby>) {
                constexpr bool watch = std::is_same_v<A, c::WatchLobby>;
                util::log::get("client::lobby").debug(watch ? "joining {} to watch" : "joining {}", a.addr.text());
                // A watcher passes racer 0 in place of the player's own racer.
                auto handle = start_net(env, a.addr, watch, watch ? 0 : env.racer, env.nickname);
                if (!handle) {
                    console_error(out, fmt::format("Could not start the network: {}", handle.error()));
                    return;
                }
                // As with hosting, a failed start has returned by now, so the roster is cleared
                // for a connection that did start.
                l.net.emplace(std::move(*handle));
                l.guest = true;
                l.watching = watch;
                l.roster.clear();
                l.has_roster = false;
                l.regroup.reset();
                toast(out, watch ? "Joining lobby to watch..." : "Joining lobby...", 2500, WHITE);
            } else if constexpr (std::is_same_v<A, c::ToggleWatching>) {
                l.watching = !l.watching;
                // The new value is sent, not a request to flip, so both sides agree on the state.
                // Without a network the local flag still changes.
                if (l.net) l.net->send({net::NetCommand::SetWatching{l.watching}});
                toast(out, l.watching ? "You will watch the next race" : "You will drive in the next race", 2500, WHITE);
            } else if constexpr (std::is_same_v<A, c::CloseLobby>) {
                l.reset();
                toast(out, "Lobby closed!", 2500, WHITE);
            } else if constexpr (std::is_same_v<A, c::Promote>) {
                // Spaces around the typed name would make the comparison fail, as it needs equal
                // lengths.
                const std::string_view typed = trim(a.player);
                const auto found = find_player(l, typed);
                if (found.size() == 1) {
                    toast(out, fmt::format("Promoting {}...", found[0]->name), 2500, WHITE);
                    // The peer is sent, not the name, because two players can share a name.
                    if (l.net) l.net->send({net::NetCommand::Promote{found[0]->peer}});
                } else if (found.size() > 1) {
                    // Several guests fit, so nobody is promoted. The key is asked for as the way
                    // to tell them apart.
                    toast(out, fmt::format("More than one player is called {}: use the key", typed), 3000, LIGHT_RED);
                } else if (!l.roster.empty() && matches(l.roster[0], typed)) {
                    // The host's entry is looked at last, when no guest fits. A guest who shares
                    // the host's name can therefore still be promoted by it.
                    toast(out, "You are the host already", 3000, LIGHT_RED);
                } else {
                    toast(out, fmt::format("No player called {} in the lobby", typed), 3000, LIGHT_RED);
                }
            } else if constexpr (std::is_same_v<A, c::ListTracks>) {
                list_tracks(env.catalogue ? *env.catalogue : maps::catalogue(), out);
            } else if constexpr (std::is_same_v<A, c::PurgeCache>) {
                purge_cache(env.catalogue ? *env.catalogue : maps::catalogue(), out);
            } else if constexpr (std::is_same_v<A, c::StartRace>) {
                RaceSetup setup;
                // A single race is a setup with one track. Its laps and the cup flag keep the
                // defaults of RaceSetup.
                setup.tracks = {env.current_track};
                begin(l, env, std::move(setup));
            } else if constexpr (std::is_same_v<A, c::RestartRace>) {
                l.notice(fmt::format("{} {}", "Race restarts in", 5));
                // The restart takes its laps, track and map hash from the running race and leaves
                // l.pending alone. The Restart phase makes step_countdown send a start command at
                // zero instead of a new setup.
                l.countdown = Countdown{Countdown::Restart, l.race->laps, l.race->track, l.race->map_hash, 5, env.now};
            } else if constexpr (std::is_same_v<A, c::StopRace>) {
                // Guests still loading hold the race too: they must hear that it stopped.
                if (l.net && l.race) l.net->stop_race();
                // A countdown left running would still send its start after the stop.
                l.countdown.phase = Countdown::None;
                // Read before the pending setup is dropped, since the toast below has to tell a
                // cup from a single race.
                const bool cup = l.pending && l.pending->cup;
                l.pending.reset();
                l.race.reset();
                // Called without asking for a race, unlike stop_race above, so it also happens
                // when the stop falls into the countdown before a race.
                if (l.net) l.net->end_race();
                toast(out, cup ? "Cup stopped" : "Race stopped", 3000, YELLOW);
            } else if constexpr (std::is_same_v<A, c::Bots>) {
                // Parts that were not given keep their value, so the bare command changes nothing
                // and just answers with the current setting.
                if (a.difficulty) l.bots.level = *a.difficulty;
                if (a.count) l.bots.count = *a.count;
                if (a.kind) l.bots.retail = *a.kind == c::BotKind::Retail;
                // This asks whether a part was given, not what it holds: a count of 0 is a change
                // too.
                const bool changed = a.difficulty || a.count || a.kind;
                // A pending race counts as racing, because countdown_text has already picked its
                // bots and a new setting does not reach them.
                toast(out, bots_answer(l.bots, changed, l.race.has_value() || l.pending.has_value()), 3000, WHITE);
            } else if constexpr (std::is_same_v<A, c::BotsPolicy>) {
                if (!env.brains) return;
                learned::Brains& brains = *env.brains;
                std::string answer;
                if (a.choice == c::BotsPolicy::Choice::Show) {
                    answer = fmt::format("Brain bots drive with the policy\n{}", learned::policy_name(brains));
                } else {
                    // The override is set before the load and put back if the load fails, so that
                    // a bad choice does not stay behind for a later load.
                    const auto kept = brains.override_path;
                    brains.override_path = a.choice == c::BotsPolicy::Choice::File ? std::optional<std::filesystem::path>(a.path)
                                                                                   : std::nullopt;
                    const auto loaded = learned::load_policy(brains);
                    if (!loaded) {
                        brains.override_path = kept;
                        toast(out, loaded.error(), 4000, LIGHT_RED);
                        console_line(out, loaded.error());
                        return;
                    }
                    answer = fmt::format("Brain bots drive with the policy\n{}", *loaded);
                    // The note also covers a race still counting down, not just one being driven.
                    if (l.race || l.pending) answer += "\n(from the next race you start)";
                }
                console_line(out, answer);
                toast(out, answer, 3000, WHITE);
            } else if constexpr (std::is_same_v<A, c::Autopilot>) {
                if (!env.brains) return;
                learned::Brains& brains = *env.brains;
                // The toggle value flips the present state; of the others, the on value switches
                // on and the rest switch off.
                const bool on = a.value == c::SWITCH_TOGGLE ? !brains.autopilot : a.value == c::SWITCH_ON;
                std::string name;
                if (on) {
                    // Switching on loads a policy if no network is there yet; a loaded one is kept
                    // and just named. Switching off needs no policy.
                    if (!brains.network) {
                        const auto loaded = learned::load_policy(brains);
                        if (!loaded) {
                            toast(out, loaded.error(), 4000, LIGHT_RED);
                            console_line(out, loaded.error());
                            return;
                        }
                        name = *loaded;
                    } else {
                        name = learned::policy_name(brains);
                    }
                }
                // Set after the load, so a failed load leaves the autopilot as it was.
                brains.autopilot = on;
                const std::string answer = on ? fmt::format("Autopilot on, the policy\n{}", name) : std::string("Autopilot off");
                console_line(out, answer);
                toast(out, answer, 2500, WHITE);
            } else if constexpr (std::is_same_v<A, c::CreateCup>) {
                if (!env.config) return;
                config::CupDef cup{a.name, {}, a.laps};
                // A cup keeps its tracks as keys, not ids. Starting it turns the keys back into
                // ids, so a track that cannot be found shows up then.
                for (const auto id : a.tracks)
                    cup.tracks.push_back(env.catalogue ? maps::track_key(id, *env.catalogue) : maps::track_key(id));
                // The name is compared exactly, so "Sun" does not replace "sun" but becomes a
                // second cup. find_cup keeps both reachable.
                auto same = std::find_if(env.config->cups.begin(), env.config->cups.end(), [&](const auto& c) { return c.name == a.name; });
                const bool replaced = same != env.config->cups.end();
                if (replaced)
                    *same = cup;
                else
                    env.config->cups.push_back(cup);
                console_line(out, fmt::format("Cup {} {}: {} tracks, {} laps each", a.name, replaced ? "replaced" : "created",
                                              a.tracks.size(), a.laps));
                // A failed save is told, but the cup stays in the list in memory and can still be
                // started.
                if (auto saved = env.config->save(); !saved) console_error(out, saved.error());
                for (std::size_t i = 0; i < a.tracks.size(); ++i)
                    console_line(out, fmt::format("  {}. {} ({})", i + 1, maps::track_name(a.tracks[i]), maps::track_slug(a.tracks[i])));
                console_line(out, fmt::format("Start it in a lobby with /cup start {}", a.name));
            } else if constexpr (std::is_same_v<A, c::StartCup>) {
                const config::CupDef* cup = env.config ? find_cup(*env.config, a.name) : nullptr;
                if (!cup) {
                    console_error(out, fmt::format("No cup is called {} (/cup create)", a.name));
                    return;
                }
                RaceSetup setup;
                // The whole list is resolved before the countdown begins. One key that does not
                // parse ends the command, so a cup never starts with tracks left out.
                for (const auto& key : cup->tracks) {
                    auto id = env.catalogue ? maps::parse_track(key, *env.catalogue) : maps::parse_track(key);
                    if (!id) {
                        console_error(out, fmt::format("Cup {}: {}", a.name, id.error()));
                        return;
                    }
                    setup.tracks.push_back(static_cast<std::uint32_t>(*id));
                }
                setup.name = cup->name;
                // countdown_text passes this flag on to the retail bots' settings, and stopping
                // reads it to word its toast.
                setup.cup = true;
                setup.laps = cup->laps;
                begin(l, env, std::move(setup));
            } else if constexpr (std::is_same_v<A, c::DeleteCup>) {
                const config::CupDef* cup = env.config ? find_cup(*env.config, a.name) : nullptr;
                if (!cup) {
                    console_error(out, fmt::format("No cup is called {}", a.name));
                    return;
                }
                // Copied first, because the erase moves the later cups down and the pointer then
                // no longer leads to this one. It also gives the stored spelling, where the typed
                // one may differ in case.
                const std::string name = cup->name;
                // The distance from the first element is the index: a pointer to the third cup
                // gives 2.
                env.config->cups.erase(env.config->cups.begin() + (cup - env.config->cups.data()));
                console_line(out, fmt::format("Cup {} deleted", name));
                if (auto saved = env.config->save(); !saved) console_error(out, saved.error());
            } else if constexpr (std::is_same_v<A, c::Lag>) {
                if (env.lag) {
                    // Cleared first, so no value and a value of zero delay with zero jitter both
                    // end as no lag. A jitter without a delay still counts as a setting.
                    env.lag->setting.reset();
                    if (a.value && (a.value->delay.count() != 0 || a.value->jitter.count() != 0))
                        env.lag->setting = lag::Setting{a.value->delay, a.value->jitter};
                    toast(out,
                          env.lag->setting ? fmt::format("Pads of the others held back {} (here only)", lag_text(*env.lag->setting))
                                           : std::string("No lag on the pads of the others"),
                          2500, WHITE);
                }
            } else if constexpr (std::is_same_v<A, c::Ranking>) {
                const LobbyRace& r = *l.race;
                // One row per slot and one per retail bot: 3 slots and 2 retail bots give 5 rows.
                // They must be built here, since r refers to the race that is reset below.
                std::vector<progress::ResultRow> rows = roster_names(r, 0, r.slots() + r.retail.characters.size());
                std::mt19937_64 rng{std::random_device{}()};
                // A shuffle from the back: each step swaps the last open row with one picked
                // evenly from those up to and including it. Five rows take four swaps, and a
                // single row or none takes no step.
                for (std::size_t i = rows.size(); i > 1; --i)
                    std::swap(rows[i - 1], rows[std::uniform_int_distribution<std::size_t>(0, i - 1)(rng)]);
                // The race ends in the same order as for a stop, but l.pending is kept. The
                // scoring comes last and works from the rows alone, not from the race.
                if (l.net) l.net->stop_race();
                l.countdown.phase = Countdown::None;
                l.race.reset();
                if (l.net) l.net->end_race();
                progress::score_race(l, rows.size(), rows, env.now, [&](std::uint32_t id) {
                    return env.catalogue ? maps::track_name(static_cast<maps::TrackId>(id), *env.catalogue)
                                         : maps::track_name(static_cast<maps::TrackId>(id));
                });
            } else if constexpr (std::is_same_v<A, c::NetInfo>) {
                if (l.net) l.net->send({net::NetCommand::NetInfo{}});
            } else if constexpr (std::is_same_v<A, c::Smoothing>) {
                if (env.smoothing) *env.smoothing = a.value;
                toast(out, fmt::format("Smoothing: {}", smoothing_text(a.value)), 2500, WHITE);
            } else if constexpr (std::is_same_v<A, c::Rollbacks>) {
                if (env.rollback_toasts) env.rollback_toasts->on = a.on;
                toast(out, fmt::format("Rollback toasts {}", a.on ? "on" : "off"), 2000, WHITE);
            } else if constexpr (std::is_same_v<A, c::Say>) {
                // Cleaned before the rate limit, so a message with nothing left in it costs no
                // token.
                const std::string text = net::names::clean_chat(a.text);
                if (text.empty()) return;
                const auto now = env.wall;
                float elapsed = 0.0f;
                // The time since the last message is what earns tokens. A clock reading that is
                // not later earns none, so the first guard keeps the elapsed time from going
                // negative.
                if (now > l.chat_last) {
                    const auto d = now - l.chat_last;
                    // Whole seconds and the rest are converted apart, which leaves less than one
                    // billion nanoseconds to divide: 2.5 s becomes 2 plus 0.5.
                    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
                    elapsed = static_cast<float>(secs.count()) +
                              static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count()) / 1e9f;
                }
                l.chat_last = now;
                // With 0.2 tokens left, a rate of 0.5 and 2 s gone by, t is 1.2: the message goes
                // out and 0.2 remains.
                float t = l.chat_tokens + elapsed * l.chat_rate;
                // A capacity that is not a number sets no upper limit.
                if (!std::isnan(l.chat_capacity)) t = std::min(t, l.chat_capacity);
                if (t >= 1.0f) {
                    l.chat_tokens = t - 1.0f;
                    if (l.net) l.net->send({net::NetCommand::Say{text}});
                } else {
                    // The gained part is kept even when the message is held back. The time mark
                    // has already moved on, so dropping it would lose what was earned since the
                    // last try.
                    l.chat_tokens = t;
                    console_error(out, "You are talking too fast");
                }
            }
        },
        action);
}

// Gathers what the actions need into one Env, runs them in order over the lobby, and then hands
// out the answers. A frame without actions returns before any resource is fetched for change.
void run(engine::Ctx& ctx) {
    std::vector<command::Action> actions;
    for (const auto& a : ctx.read<command::Action>()) actions.push_back(a);
    if (actions.empty()) return;
    // A resource that is absent leaves its default or a null pointer here, which the branches test
    // before use.
    Env env;
    if (auto* config = ctx.try_res_mut<config::Config>()) {
        env.nickname = config->nickname;
        env.config = config;
    }
    if (const auto* drive = ctx.try_res<drive::Drive>()) env.racer = static_cast<std::uint8_t>(drive->racer);
    if (const auto* track = ctx.try_res<scene::CurrentTrack>()) env.current_track = static_cast<std::uint32_t>(track->id);
    if (const auto* clock = ctx.try_res<engine::VirtualTime>()) env.now = engine::seconds_f32(clock->elapsed);
    env.lag = ctx.try_res_mut<lag::FakeLag>();
    env.rollback_toasts = ctx.try_res_mut<progress::RollbackToasts>();
    env.smoothing = ctx.try_res_mut<kart::Smoothing>();
    env.brains = ctx.try_res_mut<learned::Brains>();
    env.catalogue = &maps::catalogue();
    if (const auto* seam = ctx.try_res<StartSeam>()) env.start = seam->start;
    Outcome out;
    auto& l = ctx.res_mut<Lobby>();
    // The actions share one Env, so they see the same time: two messages in one frame earn no
    // token between them. Each sees the lobby as the one before left it.
    for (const auto& a : actions) run_action(l, a, env, out);
    // Log lines go out first, then toasts, then chat entries. Order is kept within a kind, not
    // between kinds.
    for (auto& line : out.lines) {
        switch (line.level) {
            case ReportLine::Level::Console: util::log::get("console").info("{}", line.text); break;
            case ReportLine::Level::Debug: util::log::get("client::lobby::commands").debug("{}", line.text); break;
            case ReportLine::Level::Warn: util::log::get("client::lobby::commands").warn("{}", line.text); break;
            case ReportLine::Level::Error: util::log::get("client::lobby::commands").error("{}", line.text); break;
        }
    }
    for (auto& t : out.toasts) ctx.write<toast::Toast>(std::move(t));
    for (auto& c : out.chat) ctx.write<console::Log>(std::move(c));
}

}  // namespace client::lobby::commands
