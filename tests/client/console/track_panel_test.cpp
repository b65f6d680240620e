// The command line's pictures: the track panel (the game tracks' sheet, map pictures, captured
// pictures of custom tracks and the request for one), the offer icon and the players /promote
// offers.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "client/console/command/nodes.hpp"
// Before the lobby's network headers, whose system headers define names the simulation uses.
#include "client/scene/race_setup.hpp"
#include "client/common/lobby.hpp"
#include "client/console/command/plugin.hpp"
#include "client/console/command/track_panel.hpp"
#include "client/common/console.hpp"
#include "client/console/plugin.hpp"
#include "client/console/window.hpp"
#include "client/common/scene.hpp"
#include "command_fakes.hpp"
#include "lobby_fakes.hpp"
#include "engine/ecs/query.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/time/time.hpp"
#include "engine/ui/node.hpp"
#include "support/dram_builder.hpp"
#include "support/model_builder.hpp"
#include "support/support.hpp"
#include "support/vram_builder.hpp"
#include "util/log.hpp"

namespace {

using namespace client;
using engine::input::KeyboardInput;
using engine::input::LogicalKey;
using engine::input::NamedKey;

// The top bit is set, as in the ids of custom tracks. A picture request stores the id as a signed
// 32-bit number, so there it is negative: 0x80001234 becomes -2147478988.
constexpr command::TrackId FEN = 0x80001234u;

// Four bytes a pixel, each of them 7, so a 40 by 30 picture holds 4800 bytes. The width is widened
// to size_t first, so the product is not computed in 32 bits.
render::hud_icons::IconImage pixels(std::uint32_t w, std::uint32_t h) {
    return {std::vector<std::uint8_t>(std::size_t{w} * h * 4, 7), w, h};
}

// Switches and counters behind the fake services. The services read them at each call, so a test
// can change a switch after the program has started and the next call obeys it.
struct Sources {
    bool sheet_fails = false;
    int sheets = 0;
    std::map<command::TrackId, int> maps;             // map pictures made, by track
    std::set<command::TrackId> without_map;           // tracks whose map picture fails
    std::optional<track_picture::TrackPicture> captured;  // the custom track's cached picture
};

// An app with the console and command plugins on top of fake picture services. Tests write key
// messages, run frames with app.update() and then read the panel's entities and the pictures
// resource.
struct Program {
    engine::App app;
    std::shared_ptr<Sources> src = std::make_shared<Sources>();
    Program() {
        // The clock takes fixed steps of 100 ms, so results do not depend on how fast the test
        // runs.
        app.world().resource_mut<engine::TimeUpdate>().manual = std::chrono::milliseconds(100);
        app.init_resource<engine::input::Keyboard>();
        app.insert_resource(scene::CurrentTrack{2});
        command::CommandServices services;
        services.lookups = std::make_shared<command_test::FakeLookups>();
        services.track_rows = [] {
            std::vector<command::TrackRow> rows;
            for (const auto& t : command_test::FAKE_TRACKS) rows.push_back({std::string(t.name), std::string(t.key), t.id});
            return rows;
        };
        // Each lambda holds its own reference to the shared Sources, so the struct lives as long
        // as the services do.
        services.track_sheet = [s = src]() -> util::Result<render::hud_icons::IconImage> {
            ++s->sheets;
            if (s->sheet_fails) return util::fail("menu.vrm: missing");
            // 18 cells of 71 rows stand one below the other, 1278 rows in all; the cell of track t
            // begins at row 71 * t.
            return pixels(169, 71 * 18);
        };
        services.map_picture = [s = src](command::TrackId id) -> std::optional<render::hud_icons::IconImage> {
            // Counted before the failure check, so an attempt that gives no picture counts too.
            ++s->maps[id];
            if (s->without_map.contains(id)) return std::nullopt;
            return pixels(40, 30);
        };
        // Only FEN can have a captured picture, and it has none until a test fills `captured`.
        services.cached_picture = [s = src](track_picture::TrackPictures&, command::TrackId id, engine::Assets<engine::Image>&) {
            return id == FEN ? s->captured : std::nullopt;
        };
        app.insert_resource(std::move(services));
        app.add_plugin(console::ConsolePlugin{});
        app.add_plugin(command::CommandPlugin{});
        // One frame runs here so that the panel's entity exists when a test looks at it straight
        // after construction.
        app.update();
    }
    engine::World& w() { return app.world(); }
    // Writes one message per byte, so only ASCII text can be typed. The messages have no key code;
    // the character is given both as the logical key and as the text.
    void type(std::string_view text) {
        for (const char c : text)
            w().write(KeyboardInput{LogicalKey::of(std::string(1, c)), std::nullopt, 0, true, false, std::string(1, c)});
    }
    void named(NamedKey k) { w().write(KeyboardInput{LogicalKey::of(k), std::nullopt, 0, true, false, std::nullopt}); }
    // Enter goes in twice, as a press in the Keyboard resource and as a message, and gets a frame
    // of its own to open the line. clear_just() then drops the fresh press, so the frame with the
    // text does not see Enter as just pressed.
    void open_and_type(std::string_view text) {
        w().resource_mut<engine::input::Keyboard>().press(engine::KeyCode::Enter);
        named(NamedKey::Enter);
        app.update();
        w().resource_mut<engine::input::Keyboard>().clear_just();
        type(text);
        app.update();
    }
    // Without a panel entity the result is Flex, so an expectation of None holds only if the panel
    // exists and is hidden.
    engine::ui::Display panel() {
        for (auto [node] : engine::Query<const engine::ui::Node, engine::With<command::TrackPanel>>(w())) return node.display;
        return engine::ui::Display::Flex;
    }
    struct Shown {
        engine::Handle<engine::Image> image;
        engine::ui::Rect rect;
        float w, h;
    };
    // Gives the picture, the part of it that is shown and its size on screen. A node without a
    // rect reads as an empty rect, and a missing entity as zero sizes.
    Shown image() {
        for (auto [image, node] : engine::Query<const engine::ui::ImageNode, const engine::ui::Node, engine::With<command::TrackImage>>(w()))
            return {image.image, image.rect.value_or(engine::ui::Rect{}), node.width.value, node.height.value};
        return {};
    }
    // This is the live resource, not a copy: clearing its map pictures makes the panel ask for
    // them again.
    track_picture::TrackPictures& pictures() { return w().resource_mut<track_picture::TrackPictures>(); }
};

std::string capture_log(const std::function<void()>& f) {
    std::ostringstream out;
    util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)}, [](std::string_view) { return spdlog::level::info; });
    f();
    // The first sink refers to the local `out`, so it has to be replaced before `out` is
    // destroyed. From here on the log goes to standard error.
    util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)},
                         [](std::string_view) { return spdlog::level::info; });
    return out.str();
}

// A request is a pair of track id and the time it was asked for. Each case makes one call at time
// 5, so a 5 in `after` means a new request and a 1 means the old one was kept.
TEST(TrackPanel, TheRequestForACustomTracksPicture) {
    using Wanted = std::optional<std::pair<std::int32_t, float>>;
    const auto fen = static_cast<std::int32_t>(FEN);
    struct Case {
        const char* what;
        Wanted before;
        std::optional<command::TrackId> custom;
        bool have;
        Wanted after;
    } cases[] = {
        {"asked for", {}, FEN, false, std::pair{fen, 5.0f}},
        {"already there: nothing asked", {}, FEN, true, {}},
        {"the same track keeps its time", std::pair{fen, 1.0f}, FEN, false, std::pair{fen, 1.0f}},
        {"another track moves the request", std::pair{-7, 1.0f}, FEN, false, std::pair{fen, 5.0f}},
        {"a picture withdraws it", std::pair{fen, 1.0f}, FEN, true, {}},
        {"no custom track withdraws it", std::pair{fen, 1.0f}, std::nullopt, false, {}},
    };
    for (const Case& c : cases) {
        Wanted wanted = c.before;
        command::update_request(wanted, c.custom, c.have, 5.0f);
        EXPECT_EQ(wanted, c.after) << c.what;
    }
}

TEST(TrackPanel, GameTracksFromTheSheetMadeOnce) {
    Program p;
    EXPECT_EQ(p.panel(), engine::ui::Display::None);
    p.open_and_type("/track ");
    // The loaded track 2 is offered first: its cell of the sheet at twice its size.
    ASSERT_EQ(p.panel(), engine::ui::Display::Flex);
    auto shown = p.image();
    // Track 2 has the rows from 2 * 71 = 142 to 3 * 71 = 213 over the full width of 169. Doubled,
    // that is 338 by 142 on screen.
    EXPECT_EQ(shown.rect.min, glm::vec2(0.0f, 142.0f));
    EXPECT_EQ(shown.rect.max, glm::vec2(169.0f, 213.0f));
    EXPECT_EQ(shown.w, 338.0f);
    EXPECT_EQ(shown.h, 142.0f);
    // `sheet` is a variant that holds a handle only after the sheet was made; otherwise get_if
    // gives null and the test stops here.
    const auto* sheet = std::get_if<engine::Handle<engine::Image>>(&p.pictures().sheet);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(shown.image, *sheet);
    const auto* image = p.w().resource<engine::Assets<engine::Image>>().get(*sheet);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 169u);
    EXPECT_EQ(image->height, 71u * 18u);

    p.named(NamedKey::ArrowDown);
    p.app.update();
    // The next offer is track 3, whose cell begins at 3 * 71 = 213.
    EXPECT_EQ(p.image().rect.min, glm::vec2(0.0f, 213.0f));
    // Both offers were cut from one image, so the service ran once and neither a map picture nor a
    // capture was needed.
    EXPECT_EQ(p.src->sheets, 1);
    EXPECT_TRUE(p.src->maps.empty());
    EXPECT_FALSE(p.pictures().wanted);

    // A racer offer hides the panel and shows the racer's portrait instead.
    p.named(NamedKey::Escape);
    p.app.update();
    EXPECT_EQ(p.panel(), engine::ui::Display::None);
    p.open_and_type("/character ");
    EXPECT_EQ(p.panel(), engine::ui::Display::None);
    for (auto [portrait] : engine::Query<const console::SmallPortrait, engine::With<command::OfferIcon>>(p.w()))
        EXPECT_TRUE(portrait.racer.has_value());
}

TEST(TrackPanel, WithoutTheSheetGameTracksShowTheirMapPicture) {
    Program p;
    // This is set after the first frame and still takes effect, because the sheet is made at the
    // first track offer and not at start-up.
    p.src->sheet_fails = true;
    const std::string log = capture_log([&] {
        p.open_and_type("/track ");
        p.named(NamedKey::ArrowDown);
        p.app.update();
    });
    EXPECT_NE(log.find("no pictures of the tracks: menu.vrm: missing"), std::string::npos) << log;
    EXPECT_EQ(log.find("no pictures", log.find("no pictures") + 1), std::string::npos) << log;  // once
    // The failure is remembered: the offer after ArrowDown does not call the service again.
    EXPECT_EQ(p.src->sheets, 1);
    ASSERT_EQ(p.panel(), engine::ui::Display::Flex);
    const auto shown = p.image();
    // The whole 40 by 30 map picture is shown, at twice its size like a cell of the sheet.
    EXPECT_EQ(shown.rect.max, glm::vec2(40.0f, 30.0f));
    EXPECT_EQ(shown.w, 80.0f);
    EXPECT_EQ(shown.h, 60.0f);
    // Track 2 comes from the opening offer and track 3 from ArrowDown, each made once.
    EXPECT_EQ(p.src->maps, (std::map<command::TrackId, int>{{2, 1}, {3, 1}}));
}

TEST(TrackPanel, ACustomTrackShowsItsMapUntilItsPictureIsCaptured) {
    Program p;
    p.open_and_type("/track fen");
    ASSERT_EQ(p.panel(), engine::ui::Display::Flex);
    EXPECT_EQ(p.image().w, 80.0f);  // the map picture at once
    ASSERT_TRUE(p.pictures().wanted);
    EXPECT_EQ(p.pictures().wanted->first, static_cast<std::int32_t>(FEN));
    const float asked = p.pictures().wanted->second;
    // The request bears the real time of the frame that made it. No frame has run since, so the
    // clock still reads the same.
    EXPECT_EQ(asked, engine::seconds_f32(p.w().resource<engine::RealTime>().elapsed));
    p.app.update();
    EXPECT_EQ(p.pictures().wanted->second, asked);  // the request keeps its time
    EXPECT_EQ(p.src->maps[FEN], 1);                 // the map picture is made once

    // Captured: shown at its own size, and the request is withdrawn.
    engine::Image captured = engine::Image::solid(338, 142, 1, 2, 3, 255);
    const auto handle = p.w().resource_mut<engine::Assets<engine::Image>>().add(std::move(captured));
    p.src->captured = track_picture::TrackPicture{handle, {0, 0, 338, 142}, {338, 142}, false};
    p.app.update();
    EXPECT_EQ(p.image().image, handle);
    EXPECT_EQ(p.image().w, 338.0f);
    EXPECT_FALSE(p.pictures().wanted);

    // A custom track without a map has no picture, tried once; closing the line withdraws a request.
    p.src->captured.reset();
    p.src->without_map.insert(FEN);
    // The map picture made earlier is kept here and would be shown again. Clearing it forces a new
    // call, which now fails.
    p.pictures().minimaps.clear();
    p.app.update();
    p.app.update();
    EXPECT_EQ(p.panel(), engine::ui::Display::None);
    // One call succeeded at the start and one failed now. Two frames ran since the clearing, so
    // the failure is remembered as well.
    EXPECT_EQ(p.src->maps[FEN], 2);
    // The request is back because the captured picture is gone; a hidden panel does not prevent
    // it.
    EXPECT_TRUE(p.pictures().wanted);
    p.named(NamedKey::Escape);
    p.app.update();
    EXPECT_FALSE(p.pictures().wanted);
}

TEST(TrackPanel, TheSheetIsCutFromTheMenusIcons) {
    support::TempDir dir;
    const loader::prepared::DiscFiles files{dir.path(), std::nullopt};
    auto missing = command::track_sheet_pixels(files);
    ASSERT_FALSE(missing);
    // rfind from position 0 can match only at the start, so the message has to begin with the
    // file's name.
    EXPECT_EQ(missing.error().rfind("menu.vrm: ", 0), 0u) << missing.error();

    // Direct-colour texels at the top left of the picture memory; every icon but track 17's
    // points there.
    support::VramRect menu{0, 0, 16, 16, std::vector<std::uint16_t>(256, 0x001F)};
    support::write_file(dir / "menu.vrm", support::vram_single_file(menu));
    support::write_file(dir / "shared.vrm", support::vram_single_file({512, 0, 1, 1, {0x7FFF}}));
    // Both picture files can be read by now, so the error moves on to the level file, which is cut
    // to 3 bytes.
    support::write_file(dir / "menu.lev", std::vector<std::uint8_t>(3, 0));
    auto broken = command::track_sheet_pixels(files);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("menu.lev: ", 0), 0u) << broken.error();

    std::vector<support::IconSpec> icons;
    // The loop stops one short of the table, which leaves the last track without an icon.
    for (std::size_t t = 0; t + 1 < command::TRACK_ICON_IDS.size(); ++t)
        icons.push_back({fmt::format("track{}", t), command::TRACK_ICON_IDS[t],
                         support::Placement{.uv = {{{0, 0}, {8, 0}, {0, 8}, {8, 8}}}, .clut = 0, .tpage = 0x100}});
    support::ByteWriter level;
    level.zeros(64);
    // The icon table follows the 64 zero bytes, and its offset is stored at byte 60 among them.
    level.put_u32(60, support::write_icon_table(level, icons));
    support::write_file(dir / "menu.lev", support::dram_file(level.bytes, {60}));
    auto sheet = command::track_sheet_pixels(files);
    ASSERT_TRUE(sheet) << sheet.error();
    EXPECT_EQ(sheet->width, 169u);
    EXPECT_EQ(sheet->height, 71u * 18u);
    // Reads the alpha byte of the top left pixel of a track's cell. For track 17 that is byte 17 *
    // 71 * 169 * 4 + 3 = 815935.
    const auto alpha = [&](std::uint32_t track) { return sheet->pixels[std::size_t{track} * 71 * 169 * 4 + 3]; };
    EXPECT_NE(alpha(0), 0);
    EXPECT_NE(alpha(16), 0);
    EXPECT_EQ(alpha(17), 0);  // no icon: a transparent cell
}

TEST(PromoteOffers, OnlyTheHostIsOfferedItsGuests) {
    Program p;
    lobby::Lobby lobby;
    lobby.roster.push_back({"aa", "Me", "Me", lobby_test::peer(1), true, 1});
    // The last number is the player's racer: the 4 has to turn up in the offer's portrait below.
    lobby.roster.push_back({"bb", "Tiko", "Tiko", lobby_test::peer(2), false, 4});
    p.w().insert_resource(std::move(lobby));
    p.open_and_type("/promote ");
    // Outside a lobby (no network thread) nothing is offered.
    EXPECT_TRUE(p.w().resource<command::CommandLine>().players.empty());
    lobby_test::RecordingNet rec;
    // With a network attached the lobby counts as joined, and since `guest` is not set, this
    // player is its host.
    rec.attach(p.w().resource_mut<lobby::Lobby>());
    p.app.update();
    const auto& players = p.w().resource<command::CommandLine>().players;
    // Two players are on the roster, but the host's own entry is not offered.
    ASSERT_EQ(players.size(), 1u);
    EXPECT_EQ(players[0].nickname, "Tiko");
    for (auto [portrait] : engine::Query<const console::SmallPortrait, engine::With<command::OfferIcon>>(p.w()))
        EXPECT_EQ(portrait.racer, std::optional<std::size_t>(4));
    // A guest promotes nobody.
    p.w().resource_mut<lobby::Lobby>().guest = true;
    p.app.update();
    EXPECT_TRUE(p.w().resource<command::CommandLine>().players.empty());
}

}  // namespace
