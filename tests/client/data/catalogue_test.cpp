#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "client/data/maps.hpp"
#include "map/builtin.hpp"
#include "support/support.hpp"
#include "track_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace maps = client::maps;
using maps::TrackCatalogue;

std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
}

std::vector<std::string> names(const TrackCatalogue& cat) {
    std::vector<std::string> out;
    for (const auto& e : cat.entries()) out.push_back(e.map->name);
    return out;
}

TEST(Catalogue, ScanPlacesEachFileByFolderAndName) {
    support::TempDir dir;
    const fs::path game = dir / "disc" / "maps";
    const fs::path custom = dir / "custom";
    test::write_track(game / "__builtin__rime_crest.zkrmap", "__builtin__rime_crest");
    test::write_track(game / "__builtin__skarn_gulch.zkrmap", "__builtin__skarn_gulch");
    test::write_track(game / "x.zkrmap", "__builtin__nowhere");
    test::write_track(game / "y.zkrmap", "__builtin__");
    test::write_track(game / "z.zkrmap", "Night Run");
    test::write_track(game / "upper.ZKRMAP", "__builtin__gronk_bowl");
    test::write_track(game / ".zkrmap", "__builtin__gronk_bowl");  // no extension: not read
    support::write_file(game / "broken.zkrmap", std::string("ZKRMA"));
    const map::Map night = test::write_track(custom / "night.zkrmap", "Night Run");
    support::write_file(custom / "copy.zkrmap", support::read_file(custom / "night.zkrmap"));
    test::write_track(custom / "alpha.zkrmap", "Alpha", 1);
    test::write_track(custom / "game.zkrmap", "__builtin__skarn_gulch");
    fs::create_directories(custom / "folder.zkrmap");

    TrackCatalogue cat;
    std::ostringstream err;
    cat.scan(game, custom, err);
    const std::set<std::string> want = {
        (game / "x.zkrmap").string() + ": not one of the game's tracks",
        (game / "y.zkrmap").string() + ": not one of the game's tracks",
        (game / "z.zkrmap").string() + ": that folder is for the game's own tracks",
        (game / "broken.zkrmap").string() + ": not a .zkrmap file",
        (custom / "game.zkrmap").string() + ": a custom track cannot be named for one of the game's tracks",
        (custom / "folder.zkrmap").string() + ": Is a directory",
    };
    EXPECT_EQ(lines_of(err.str()), want);
    EXPECT_EQ(names(cat), (std::vector<std::string>{"Alpha", "Night Run", "Night Run", "__builtin__rime_crest",
                                                    "__builtin__skarn_gulch"}));
    const auto entries = cat.entries();
    EXPECT_EQ(entries[3].id, 2u);
    EXPECT_EQ(entries[4].id, 0u);
    EXPECT_EQ(entries[4].path, game / "__builtin__skarn_gulch.zkrmap");
    // The same map twice: two entries, one id; lookups take the first.
    const maps::TrackId night_id = map::custom_track_id(test::hash_of(night));
    EXPECT_EQ(entries[1].id, night_id);
    EXPECT_EQ(entries[2].id, night_id);
    const auto ids = cat.custom_track_ids();
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), night_id), 2);
    EXPECT_EQ(cat.find_map(night_id), entries[1].map);
    EXPECT_EQ(cat.map_hash(night_id), test::hash_of(night));
    EXPECT_EQ(cat.custom_file(night_id)->first, entries[1].path);
    EXPECT_FALSE(cat.find_map(5));
    EXPECT_FALSE(cat.map_hash(0x80000000u));

    // No custom folder: the game's tracks alone.
    TrackCatalogue bare;
    std::ostringstream quiet;
    bare.scan(dir / "nothing", dir / "nothing either", quiet);
    EXPECT_EQ(quiet.str(), "");
    EXPECT_TRUE(bare.entries().empty());
}

TEST(Catalogue, HasMap) {
    TrackCatalogue empty;
    TrackCatalogue cat;
    cat.append({"a", std::make_shared<const map::Map>(test::track_map("__builtin__rime_crest")), 111, 2});
    cat.append({"b", std::make_shared<const map::Map>(test::track_map("C")), 222, 0x80000005u});
    struct Case {
        const TrackCatalogue& cat;
        maps::TrackId id;
        map::MapHash hash;
        bool want;
    };
    const Case cases[] = {
        {empty, 2, 0, true},   {empty, 2, 99, true},  {cat, 2, 0, true},           {cat, 2, 111, true},
        {cat, 2, 99, false},   {cat, 3, 99, true},    {cat, 0x80000005u, 222, true}, {cat, 0x80000005u, 0, false},
        {cat, 0x80000005u, 223, false}, {empty, 0x80000005u, 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.cat.has_map(c.id, c.hash), c.want) << c.id << " " << c.hash;
}

// A game track whose map the scan did not find (start-up could not make it) is left out: it is
// refused in words where a player names it, skipped where the level keys step, and this peer does
// not race it in a lobby; it keeps its name, key and number.
TEST(Catalogue, AGameTrackWithoutAMapIsLeftOut) {
    support::TempDir dir;
    const fs::path game = dir / "maps";
    for (const auto& row : map::builtin::BUILTIN_TRACKS) {
        if (row.id != 2) test::write_track(map::builtin::map_path(game, row), map::builtin::map_name(row), static_cast<std::uint16_t>(row.id));
    }
    // A map that cannot be decoded counts as none.
    support::write_file(map::builtin::map_path(game, map::builtin::BUILTIN_TRACKS[2]), std::string("ZKRMAP"));
    const map::Map custom = test::write_track(dir / "custom" / "night.zkrmap", "Night Run");
    TrackCatalogue cat;
    std::ostringstream err;
    cat.scan(game, dir / "custom", err);
    EXPECT_TRUE(cat.left_out(2));
    EXPECT_FALSE(cat.left_out(3));
    EXPECT_FALSE(cat.left_out(map::custom_track_id(test::hash_of(custom))));
    EXPECT_FALSE(cat.has_map(2, 0));
    EXPECT_FALSE(cat.has_map(2, 99));
    EXPECT_TRUE(cat.has_map(3, 0));
    const std::string refused = "Rime Crest is left out: its map could not be made from the disc image";
    for (const char* typed : {"rime_crest", "Rime Crest", "2", "0x2", "00000002"}) {
        const auto parsed = maps::parse_track(typed, cat);
        ASSERT_FALSE(parsed) << typed;
        EXPECT_EQ(parsed.error(), refused) << typed;
    }
    EXPECT_EQ(maps::parse_track("dusko_lagoon", cat), maps::TrackId{3});
    // The custom track keeps its number, 18, and the left-out track its key.
    EXPECT_EQ(maps::parse_track("18", cat), map::custom_track_id(test::hash_of(custom)));
    EXPECT_EQ(maps::track_key(2, cat), "rime_crest");
    const auto raceable = maps::raceable_track_ids(cat);
    EXPECT_EQ(raceable.size(), 18u);
    EXPECT_EQ(std::count(raceable.begin(), raceable.end(), 2u), 0);
    EXPECT_EQ(maps::all_track_ids(cat).size(), 19u);
    // A catalogue that was never scanned leaves nothing out.
    TrackCatalogue appended;
    EXPECT_FALSE(appended.left_out(2));
    EXPECT_EQ(maps::parse_track("rime_crest", appended), maps::TrackId{2});
}

TEST(Catalogue, WriteMapFileNamesAndFailures) {
    support::TempDir dir;
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    const std::string long_name = std::string(199, 'a') + "é";  // 201 bytes: the "é" does not fit
    struct Case {
        std::string name;
        std::string file;
    };
    const Case cases[] = {
        {"Straße Ünï 2", "Straße_Ünï_2.zkrmap"},
        {"a-b c", "a-b_c.zkrmap"},
        {"a-b c", "a-b_c-8000abcd.zkrmap"},  // taken: the id joins the name
        {"a-b c", "a-b_c-8000abcd.zkrmap"},  // that one is replaced
        {"!?☃", "___.zkrmap"},
        {"", "-8000abcd.zkrmap"},
        {long_name, std::string(199, 'a') + ".zkrmap"},
    };
    for (const Case& c : cases) {
        auto path = maps::write_map_file(dir / "custom", c.name, 0x8000abcdu, bytes);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path->filename().string(), c.file);
        EXPECT_EQ(support::read_file(*path), bytes);
    }
    // Both names taken by folders: the write fails and leaves nothing behind.
    fs::create_directories(dir / "stuck" / "x.zkrmap");
    fs::create_directories(dir / "stuck" / "x-00000007.zkrmap");
    auto failed = maps::write_map_file(dir / "stuck", "x", 7, bytes);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with((dir / "stuck" / "x-00000007.zkrmap").string() + ": ")) << failed.error();
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "stuck")) files += e.is_regular_file();
    EXPECT_EQ(files, 0u);
    // A folder that cannot be made is named.
    support::write_file(dir / "plain", std::string("file"));
    auto no_folder = maps::write_map_file(dir / "plain" / "sub", "x", 7, bytes);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), (dir / "plain" / "sub").string() + ": Not a directory");
}

TEST(Catalogue, AddCustomTrack) {
    support::TempDir dir;
    const fs::path custom = dir / "custom";
    TrackCatalogue cat;
    auto game = maps::add_custom_track(test::track_map("__builtin__skarn_gulch"), cat, custom);
    EXPECT_EQ(game.error(), "a custom track cannot be named for one of the game's tracks");

    const map::Map m = test::track_map("Middle", 1);
    auto first = maps::add_custom_track(m, cat, custom);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->added);
    EXPECT_EQ(first->id, maps::custom_track_id(m));
    auto again = maps::add_custom_track(m, cat, custom);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->added);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(cat.entries().size(), 1u);

    // Another map under the same name: added, its file named with its id.
    auto same_name = maps::add_custom_track(test::track_map("Middle", 2), cat, custom);
    ASSERT_TRUE(same_name);
    EXPECT_EQ(cat.entries()[1].path.filename().string(), fmt::format("Middle-{:08x}.zkrmap", same_name->id));
    EXPECT_EQ(cat.entries()[0].id, first->id);  // equal names keep their order

    // Another map with an id already taken.
    auto clash = cat.add(std::make_shared<const map::Map>(test::track_map("Other", 3)), 42, first->id, std::vector<std::uint8_t>{1},
                         custom);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), fmt::format("a different track already has the id {:#x}", first->id));

    // A track received in a lobby stands at the end until the next add sorts the list again.
    cat.append({custom / "r.zkrmap", std::make_shared<const map::Map>(test::track_map("Aardvark", 4)), 5, 0x80000009u});
    EXPECT_EQ(names(cat), (std::vector<std::string>{"Middle", "Middle", "Aardvark"}));
    ASSERT_TRUE(maps::add_custom_track(test::track_map("Zebra", 5), cat, custom));
    EXPECT_EQ(names(cat), (std::vector<std::string>{"Aardvark", "Middle", "Middle", "Zebra"}));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(custom)) files += e.is_regular_file();
    EXPECT_EQ(files, 3u);

    // The cache purge takes the entries of the custom folder; maps held stay valid.
    const auto held = cat.find_map(first->id);
    cat.append({dir / "elsewhere.zkrmap", std::make_shared<const map::Map>(test::track_map("Kept", 6)), 6, 0x8000000au});
    EXPECT_EQ(cat.remove_inside(custom), 4u);
    EXPECT_EQ(names(cat), (std::vector<std::string>{"Kept"}));
    EXPECT_EQ(held->name, "Middle");
}

TEST(Catalogue, GameTracksAreDecodedOncePerStart) {
    support::TempDir dir;
    const fs::path game = dir / "maps";
    for (const auto& row : map::builtin::BUILTIN_TRACKS) {
        test::write_track(map::builtin::map_path(game, row), map::builtin::map_name(row), static_cast<std::uint16_t>(row.id));
    }
    const std::uint64_t before = map::builtin::decode_count();
    // A warm start: locating the disc and the map step both ask, then the catalogue takes them.
    EXPECT_TRUE(map::builtin::missing(game).empty());
    EXPECT_TRUE(map::builtin::missing(game).empty());
    EXPECT_TRUE(map::builtin::missing(game).empty());
    TrackCatalogue cat;
    std::ostringstream err;
    cat.scan(game, dir / "custom", err);
    EXPECT_EQ(map::builtin::decode_count() - before, 18u);
    EXPECT_EQ(cat.entries().size(), 18u);

    // A file made again after it was looked at is read again.
    const fs::path third = map::builtin::map_path(game, map::builtin::BUILTIN_TRACKS[3]);
    EXPECT_TRUE(map::builtin::missing(game).empty());
    const std::uint64_t middle = map::builtin::decode_count();
    fs::remove(third);
    const map::Map remade = test::write_track(third, "__builtin__dusko_lagoon", 999);
    TrackCatalogue later;
    later.scan(game, dir / "custom", err);
    EXPECT_EQ(map::builtin::decode_count() - middle, 1u);
    EXPECT_EQ(later.map_hash(3), test::hash_of(remade));
    EXPECT_EQ(err.str(), "");
}

}  // namespace
