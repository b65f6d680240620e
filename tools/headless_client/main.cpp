// One player of online play as a process without a window, for the end-to-end tests: the
// program's own assembly (lobby plugin, commands, event handling, drive tick, rollback and race)
// on the engine's headless runner, on a ring track built from the test fixtures. Console lines
// come from standard input, one per line; standard output gets one line per fact the tests
// compare:
//   clipboard <text>        the join command once the lobby has its address
//   toast <text>            every toast (line breaks as " | ")
//   hash <tick> <hash>      the state hash of every confirmed frame of a lobby race
//   race over               a lobby race that ran has ended
//   loading <n>             the n-th lobby race of this run is being loaded (its "race <n>" comes at its go)
//   roster <id>...          the players' ids as announced, "*" after this player's own
// Without relays peers are found in an address book: --peer ID=IP:PORT, or the input line
// "peer ID IP:PORT". Its own driver chases a point ahead on the ring with the gas held.
//   headless_client --port N [--nickname NAME] [--racer R] [--own-track NAME] [--peer ID=IP:PORT]...
//                   [--relay URL]... [--relay-only on]
// It ends at the end of its input, or on the input line "quit".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

// The race first: the network headers bring the terminal macros, which clash with its names.
#include "client/drive/drive.hpp"
#include "client/drive/systems.hpp"
#include "client/startup/assembly.hpp"
#include "client/common/command_parse.hpp"
#include "client/data/config.hpp"
#include "client/common/racer_pack.hpp"
#include "client/lobby/commands.hpp"
#include "client/common/lobby.hpp"
#include "client/lobby/systems.hpp"
#include "client/data/maps.hpp"
#include "client/common/scene.hpp"
#include "client/common/toast.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/platform.hpp"
#include "engine/time/time.hpp"
#include "math/fixed.hpp"
#include "net/relay_url.hpp"
#include "net/thread.hpp"
#include "support/bot_lanes.hpp"
#include "support/dram_builder.hpp"
#include "support/lev_builder.hpp"
#include "vehicle/driver.hpp"

namespace {

using namespace client;

std::mutex out_mutex;
void emit(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string one_line(std::string text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += " | ";
        else out += c;
    }
    return out;
}

// The ring of the race fixtures as a map, with the bot lanes the game's own bots drive on: every
// client builds the same one; another name and picture make another track.
map::Map ring_map(std::string name = "Test Ring", std::uint8_t picture = 1) {
    auto dram = loader::dram::Dram::parse(
        support::dram_file(support::build_lev(support::race_ring_bot_lanes_lev_spec()).bytes, {0, 4}));
    if (!dram) throw std::runtime_error(dram.error());
    auto level = loader::level::Level::parse(dram->payload);
    if (!level) throw std::runtime_error(level.error());
    map::Map m;
    m.name = std::move(name);
    m.dram = std::move(*dram);
    m.level = std::move(*level);
    m.vram_images.push_back({0, 0, 1, 1, {picture, 0}});
    return m;
}

race::Pad pad_of(bool gas, std::uint8_t steer) {
    return (gas ? vehicle::BUTTON_GAS : 0u) | (std::uint64_t{steer} << 32) | (std::uint64_t{128} << 40) | (std::uint64_t{128} << 48);
}

// The test driver: revs on the grid, then chases a point on its lane of the ring ahead of it.
race::Pad pursue(const race::Race& r, std::size_t k) {
    const vehicle::Driver& d = r.karts[k].driver;
    if (!r.started() && r.countdown > 32) return pad_of(r.records.frame >= 60 + 6 * k, 128);
    const std::int32_t x = d.pos_curr.x >> 8, z = d.pos_curr.z >> 8;
    const std::int32_t radius = k % 2 ? 1680 : 1400;
    const std::int32_t ahead = math::ratan2(z, x) + 400;
    const auto [s, c] = math::sin_cos(ahead);
    const std::int32_t tx = radius * c >> 12, tz = radius * s >> 12;
    const std::int32_t want = math::ratan2(tx - x, tz - z);
    const std::int32_t err = ((want - d.angle + 2048) & 0xFFF) - 2048;
    const std::int32_t axis = std::clamp(128 - err * 2, 0, 255) / 16 * 16;
    return pad_of(true, static_cast<std::uint8_t>(axis));
}

struct Book {
    std::mutex mutex;
    std::map<net::PeerId, asio::ip::udp::endpoint> where;
};

std::optional<asio::ip::udp::endpoint> parse_endpoint(const std::string& v) {
    const auto colon = v.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    asio::error_code ec;
    const auto ip = asio::ip::make_address(v.substr(0, colon), ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(ip, static_cast<std::uint16_t>(std::stoi(v.substr(colon + 1))));
}

bool add_peer(Book& book, const std::string& id_text, const std::string& addr) {
    auto id = net::PeerId::parse(id_text);
    const auto at = parse_endpoint(addr);
    if (!id || !at) return false;
    std::lock_guard lock(book.mutex);
    book.where[*id] = *at;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    std::string nickname = "peer";
    std::uint32_t racer = 0;
    auto book = std::make_shared<Book>();
    std::uint16_t port = 0;
    std::optional<std::string> own_track;
    std::vector<std::string> relays;
    bool relay_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (i + 1 >= argc) return std::fprintf(stderr, "headless_client: %s needs a value\n", key.c_str()), 2;
        const std::string value = argv[++i];
        if (key == "--port") port = static_cast<std::uint16_t>(std::stoi(value));
        else if (key == "--nickname") nickname = value;
        else if (key == "--own-track") own_track = value;
        else if (key == "--relay") {
            auto url = net::parse_relay_url(value);
            if (!url) return std::fprintf(stderr, "headless_client: %s\n", url.error().c_str()), 2;
            relays.push_back(*url);
        } else if (key == "--relay-only") relay_only = value == "on";
        else if (key == "--racer") racer = static_cast<std::uint32_t>(std::stoi(value)) & 15;
        else if (key == "--peer") {
            const auto eq = value.find('=');
            if (eq == std::string::npos || !add_peer(*book, value.substr(0, eq), value.substr(eq + 1)))
                return std::fprintf(stderr, "headless_client: --peer takes ID=IP:PORT\n"), 2;
        } else return std::fprintf(stderr, "headless_client: unknown argument %s\n", key.c_str()), 2;
    }

    // The track: the ring, as a custom track of the catalogue.
    map::Map ring = ring_map();
    auto hash = map::hash(ring);
    if (!hash) return std::fprintf(stderr, "headless_client: %s\n", hash.error().c_str()), 1;
    const map::TrackId track = map::custom_track_id(*hash);
    auto shared = std::make_shared<const map::Map>(ring);
    maps::catalogue().append(maps::CatalogueEntry{"ring.zkrmap", shared, *hash, track});

    // With relays (the settings' own, as the program takes them), peers are found through them by
    // id alone; else in the address book.
    const bool book_lookup = relays.empty();

    // A track only this player has: the others ask for it when a race is set on it.
    if (own_track) {
        map::Map mine = ring_map(*own_track, 2);
        const auto mine_hash = map::hash(mine);
        if (!mine_hash) return std::fprintf(stderr, "headless_client: %s\n", mine_hash.error().c_str()), 1;
        // The host sends the map file itself: it is written where custom tracks are kept.
        const auto bytes = map::encode(mine);
        if (!bytes) return std::fprintf(stderr, "headless_client: %s\n", bytes.error().c_str()), 1;
        const map::TrackId id = map::custom_track_id(*mine_hash);
        const auto path = maps::save_custom_map(mine.name, id, *bytes);
        if (!path) return std::fprintf(stderr, "headless_client: %s\n", path.error().c_str()), 1;
        maps::catalogue().append(maps::CatalogueEntry{*path, std::make_shared<const map::Map>(std::move(mine)), *mine_hash, id});
    }

    hud::use_racer_pack_icons({}, {});
    engine::App app;
    config::Config config;
    config.nickname = nickname;
    config.character = racer;
    config.relays = relays;
    config.relay_only = relay_only;
    assembly::Loads loads;
    loads.racer = racer;
    loads.title = "headless";
    loads.level = scene::LoadedLevel{shared->level, track};
    loads.racer_body.lods.resize(1);
    assembly::assemble(app, config, std::move(loads), true);
    engine::World& world = app.world();
    world.insert_resource(scene::CurrentTrack{track});
    world.init_resource<engine::input::Keyboard>();

    // The network thread on loopback, finding peers in the address book.
    lobby::commands::StartSeam seam;
    seam.start = [book, port, book_lookup](std::optional<net::PeerAddr> target, bool watching, std::uint8_t character,
                                           std::string_view nick) {
        net::StartOptions options;
        options.address = asio::ip::make_address("127.0.0.1");
        options.port = port;
        if (book_lookup) options.lookup = [book](net::PeerId id) -> asio::awaitable<util::Result<asio::ip::udp::endpoint>> {
            std::optional<asio::ip::udp::endpoint> at;
            {
                std::lock_guard lock(book->mutex);
                if (const auto it = book->where.find(id); it != book->where.end()) at = it->second;
            }
            if (!at) co_return util::fail("no address known for {}", id.text());
            co_return *at;
        };
        return net::start(std::move(target), watching, character, nick, std::move(options));
    };
    world.insert_resource(std::move(seam));

    // No racer pack here: the race counts as loaded once its track is the scene's.
    app.add_systems(engine::Schedule::PostUpdate, &lobby::mark_loaded);

    // The test's driver takes the place of the policy bots' stage: its pad is the local kart's.
    auto& stages = world.resource_mut<drive::DriveStages>();
    stages.bot_stage = [](engine::Ctx&, const drive::RaceRollback& rb, std::uint32_t) {
        std::vector<std::pair<std::uint32_t, race::Pad>> pads;
        if (const auto local = rb.local_slot()) pads.emplace_back(*local, pursue(rb.race(), *local));
        return pads;
    };

    engine::platform::set_clipboard({[] { return std::string(); }, [](std::string_view text) -> util::Result<void> {
                                         emit(fmt::format("clipboard {}", text));
                                         return {};
                                     }});

    // Standard input on its own thread; the lines are carried out on the main thread.
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    std::atomic<bool> input_done = false;
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::lock_guard lock(lines_mutex);
            lines.push_back(line);
        }
        input_done = true;
    });
    input.detach();

    std::uint64_t toast_cursor = 0;
    std::string last_roster = "roster";
    int last_phase = 0;
    std::uint32_t next_hash = 0;
    bool had_race = false;
    std::uint64_t race_serial = 0;
    bool quit = false;
    while (!quit) {
        std::vector<std::string> todo;
        {
            std::lock_guard lock(lines_mutex);
            todo.swap(lines);
        }
        for (const auto& line : todo) {
            if (line == "quit") {
                quit = true;
                continue;
            }
            if (line.rfind("peer ", 0) == 0) {
                const auto space = line.find(' ', 5);
                if (space == std::string::npos || !add_peer(*book, line.substr(5, space - 5), line.substr(space + 1)))
                    emit("error peer takes ID IP:PORT");
                continue;
            }
            if (line.empty()) continue;
            // The console's line holds the text after its "/".
            auto action = command::parse(line.front() == '/' ? std::string_view(line).substr(1) : std::string_view(line));
            if (!action) {
                emit(fmt::format("error {}", one_line(action.error())));
                continue;
            }
            world.write(std::move(*action));
        }
        if (quit || (input_done && todo.empty() && lines.empty())) break;
        // The scene stand-in: the lobby race's track, once the catalogue has it, becomes the
        // loaded level (no disc here to build a scene from).
        if (const auto& seen = world.resource<lobby::Lobby>(); seen.race && world.resource<scene::CurrentTrack>().id != seen.race->track) {
            if (const auto m = maps::catalogue().find_map(seen.race->track); m && maps::has_map(seen.race->track, seen.race->map_hash)) {
                world.insert_resource(scene::LoadedLevel{m->level, seen.race->track});
                world.insert_resource(scene::CurrentTrack{seen.race->track});
                emit(fmt::format("track {}", m->name));
            }
        }
        app.update();
        for (const auto& t : world.read<toast::Toast>(toast_cursor)) emit(fmt::format("toast {}", one_line(t.text)));
        const auto& l = world.resource<lobby::Lobby>();
        std::string roster_line = "roster";
        for (const auto& e : l.roster) roster_line += " " + e.peer.text() + (e.you ? "*" : "");
        if (roster_line != last_roster) emit(last_roster = roster_line);
        const int phase = !l.race ? 0 : !l.race->loaded ? 1 : !l.race->running ? 2 : 3;
        if (phase != last_phase) {
            if (last_phase == 0) emit(fmt::format("loading {}", race_serial + 1));  // a race to load came
            std::fprintf(stderr, "lobby race phase %d\n", last_phase = phase);
        }
        if (l.race && l.race->running) {
            if (!had_race) {
                had_race = true;
                next_hash = 0;
                ++race_serial;
                emit(fmt::format("race {} slot {} of {}", race_serial, l.race->own_slot, l.race->slots()));
            }
            for (const auto& [tick, h] : l.race->our_hashes.entries()) {
                if (tick < next_hash) continue;
                emit(fmt::format("hash {} {} {:016x}", race_serial, tick, h));
                next_hash = tick + 1;
            }
        } else if (had_race && !(l.race && !l.race->running)) {
            had_race = false;
            emit(fmt::format("race over {}", race_serial));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    world.remove_resource<lobby::Lobby>();
    net::wait_for_threads(std::chrono::milliseconds(2000));
    return 0;
}
