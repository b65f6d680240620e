/*
 * Checks how a level is put together from a map in the catalogue, the shared VRAM file on disk and
 * a table of bot path amendments. Each fixture has its own folder and catalogue; a test fills both
 * before calling load_level, then looks at the result or at the panic message. Track rectangles
 * are drawn first and shared ones over them, and the amendments go into the loaded copy, not into
 * the catalogue's map.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "client/data/assets.hpp"
#include "support/support.hpp"
#include "support/vram_builder.hpp"
#include "track_fixture.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace {

namespace assets = client::assets;
namespace maps = client::maps;
using loader::vram::VramImage;

// The panic message of `f`, or "" when it returns.
template <class F>
std::string panic_of(F&& f) {
    // An empty hook keeps the expected panic from being reported; the previous one is put back
    // after the call. Only util::Panic is caught here.
    util::PanicHook previous = util::take_hook();
    util::set_hook([](const util::PanicInfo&) {});
    std::string text;
    try {
        f();
    } catch (const util::Panic& p) {
        text = p.info().message;
    }
    util::set_hook(previous);
    return text;
}

// Fills a track rectangle with one colour, low byte first: 0x1111 texels are two bytes each, and a
// height of 0 gives no bytes.
VramImage rect(std::int16_t x, std::int16_t y, std::int16_t w, std::int16_t h, std::uint16_t texel) {
    std::vector<std::uint8_t> px;
    for (int i = 0; i < w * h; ++i) {
        px.push_back(static_cast<std::uint8_t>(texel));
        px.push_back(static_cast<std::uint8_t>(texel >> 8));
    }
    return {x, y, w, h, px};
}

// The shared file's builder takes whole 16-bit texels, so no byte order is chosen here.
support::VramRect shared_rect(std::int16_t x, std::int16_t y, std::int16_t w, std::int16_t h, std::uint16_t texel) {
    return {x, y, w, h, std::vector<std::uint16_t>(static_cast<std::size_t>(w * h), texel)};
}

// The folder must be declared before the files, whose initialiser uses it. There is no image, so
// the shared file exists only once a test has written it.
struct Fixture {
    support::TempDir dir;
    assets::DiscFiles files{dir / "disc", std::nullopt};
    maps::TrackCatalogue cat;

    void shared(const std::vector<support::VramRect>& rects) { support::write_file(files.dir / "shared.vrm", support::vram_list_file(rects)); }
    void track(maps::TrackId id, map::Map m) { cat.append({"t.zkrmap", std::make_shared<const map::Map>(std::move(m)), 1, id}); }
};

TEST(LoadLevel, TrackRectanglesThenSharedOnes) {
    Fixture f;
    // The first overlaps the track's rectangle at columns and rows 10 and 11. The second ends at
    // 1020 + 4 = 1024 and 508 + 4 = 512, just within VRAM.
    f.shared({shared_rect(10, 10, 4, 4, 0x2222), shared_rect(1020, 508, 4, 4, 0x3333)});  // ends on the far edge
    f.track(4, test::track_map("__builtin__jade_shrine", 0, {rect(8, 8, 4, 4, 0x1111), rect(0, 0, 1, 0, 0x4444)}));
    const auto loaded = assets::load_level(4, f.cat, f.files, {});
    EXPECT_EQ(loaded.vram.at(8, 8), 0x1111);
    EXPECT_EQ(loaded.vram.at(11, 11), 0x2222);  // shared over the track's
    EXPECT_EQ(loaded.vram.at(10, 9), 0x1111);
    EXPECT_EQ(loaded.vram.at(1023, 511), 0x3333);
    // The track's rectangle here has height 0, so it is accepted and draws nothing.
    EXPECT_EQ(loaded.vram.at(0, 0), 0);
    const auto map = f.cat.find_map(4);
    EXPECT_EQ(loaded.level, map->level);
    EXPECT_EQ(loaded.dram, map->dram);

    // One texel past the edge: refused, for the shared file and for the track.
    Fixture g;
    // 1021 + 4 = 1025, one column too many.
    g.shared({shared_rect(1021, 508, 4, 4, 1)});
    g.track(4, test::track_map("x"));
    EXPECT_EQ(panic_of([&] { assets::load_level(4, g.cat, g.files, {}); }),
              "upload shared VRAM image: \"image 4x4 at (1021,508) is outside VRAM\"");
    Fixture h;
    h.shared({});
    // 509 + 4 = 513, one row too many; the empty shared list leaves the track as the only possible
    // cause.
    h.track(4, test::track_map("x", 0, {rect(0, 509, 1, 4, 1)}));
    EXPECT_EQ(panic_of([&] { assets::load_level(4, h.cat, h.files, {}); }),
              "upload VRAM image: \"image 1x4 at (0,509) is outside VRAM\"");
}

TEST(LoadLevel, MissingThingsPanicWithTheirNames) {
    Fixture f;
    // A valid but empty shared file, so the map is the only thing missing. The two ids lead to
    // different advice.
    f.shared({});
    EXPECT_EQ(panic_of([&] { assets::load_level(0, f.cat, f.files, {}); }),
              "the map of the game's track 0 is missing: it is made from the disc when the client starts (delete the "
              "folder of the maps made from the disc to make them again)");
    EXPECT_EQ(panic_of([&] { assets::load_level(0x80000001u, f.cat, f.files, {}); }),
              "map 0x80000001 is not in the tracks folder");
    Fixture g;
    // Now the map is present and the shared file is not, and after that the file is there but too
    // short to parse.
    g.track(1, test::track_map("x"));
    const std::string no_shared = panic_of([&] { assets::load_level(1, g.cat, g.files, {}); });
    EXPECT_TRUE(no_shared.starts_with("shared.vrm: ")) << no_shared;
    support::write_file(g.files.dir / "shared.vrm", std::string("xx"));
    EXPECT_TRUE(panic_of([&] { assets::load_level(1, g.cat, g.files, {}); }).starts_with("parse shared VRAM file: "));
}

TEST(LoadLevel, AmendsItsOwnCopyAndWarnsPerLeftOut) {
    Fixture f;
    f.shared({});
    map::Map m = test::track_map("__builtin__rime_crest");
    // Two frames make index 1 valid and index 7 invalid in path 0.
    m.level.nav_paths[0].frames.resize(2);
    m.level.nav_paths[0].frames[1].pos = {5, 5, 5};
    f.track(2, m);
    loader::nav_amend::NavAmendments table;
    // Path, frame and level come first, then the frame's present position and the new one.
    table.set_position({0, 1, 2, {5, 5, 5}, {6, 6, 6}});
    table.set_position({0, 7, 2, {0, 0, 0}, {1, 1, 1}});
    table.set_flags({1, 0, 2, 3, 4});
    table.set_flags({0, 0, 3, 3, 4});  // another track

    std::ostringstream out;
    // Captures the log in a local stream. The sink refers to that stream, so logging is moved to
    // std::cerr before the test ends.
    util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)},
                         [](std::string_view) { return spdlog::level::info; });
    auto first = assets::load_level(2, f.cat, f.files, table);
    auto second = assets::load_level(2, f.cat, f.files, table);
    util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)},
                         [](std::string_view) { return spdlog::level::info; });
    const std::string warnings = out.str();
    // Two amendments do not fit and the level is loaded twice, 2 * 2 = 4 lines; the entry for
    // level 3 adds none.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 4) << warnings;
    EXPECT_NE(warnings.find("level 0x2: a bot path amendment is left out: path 0 has no frame 7 (it has 2)\n"), std::string::npos);
    EXPECT_NE(warnings.find("level 0x2: a bot path amendment is left out: path 1 has no frame 0\n"), std::string::npos);
    EXPECT_LT(warnings.find("path 0 has no frame 7"), warnings.find("path 1 has no frame 0"));

    EXPECT_EQ(first.level.nav_paths[0].frames[1].pos, (loader::level::SVec3{6, 6, 6}));
    // Changing the first result must show neither in the second nor in the catalogue, whose map
    // still has {5, 5, 5}.
    first.level.nav_paths[0].frames[1].pos = {9, 9, 9};
    first.vram.texels[0] = 7;
    EXPECT_EQ(second.level.nav_paths[0].frames[1].pos, (loader::level::SVec3{6, 6, 6}));
    EXPECT_EQ(second.vram.texels[0], 0);
    EXPECT_EQ(f.cat.find_map(2)->level.nav_paths[0].frames[1].pos, (loader::level::SVec3{5, 5, 5}));
}

}  // namespace
