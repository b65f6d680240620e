/*
 * Checks how tracks are named for people and for commands, and how typed text is turned back into
 * a track id. The catalogues mix the 18 built-in tracks with custom ones whose names clash on
 * purpose. A key is the slug where that is unique and otherwise the id in eight hex digits, so
 * that parse_track can lead every key back to its own track.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/data/maps.hpp"
#include "track_fixture.hpp"

namespace {

namespace maps = client::maps;
using maps::TrackCatalogue;
using maps::TrackId;

// Adds a custom entry whose id is made up (ids only need the top bit here).
void add(TrackCatalogue& cat, const std::string& name, TrackId id) {
    cat.append({name + ".zkrmap", std::make_shared<const map::Map>(test::track_map(name)), id, id});
}

TEST(TrackNames, NamesSlugsAndKeys) {
    TrackCatalogue cat;
    add(cat, "- Night Run 2 -", 0x80000010u);
    add(cat, "Skarn Gulch", 0x80000011u);  // row 0's display name
    add(cat, "Twin", 0x80000012u);
    add(cat, "Twin", 0x80000013u);
    // Letters become lower case, other characters except digits become one underscore each, and
    // underscores at the ends are dropped. Two spaces therefore give two underscores, "!?" gives
    // nothing, and Ä is kept as it is.
    EXPECT_EQ(maps::slug("Tumba's Ziggurat"), "tumba_s_ziggurat");
    EXPECT_EQ(maps::slug("- Night Run 2 -"), "night_run_2");
    EXPECT_EQ(maps::slug("ÄB  c"), "Äb__c");
    EXPECT_EQ(maps::slug("!?"), "");
    EXPECT_EQ(maps::track_name(5, cat), "Tumba's Ziggurat");
    // Built-in tracks have a slug of their own: this one lacks the "_s_" that slug() makes from
    // the display name.
    EXPECT_EQ(maps::track_slug(5, cat), "tumba_ziggurat");
    EXPECT_EQ(maps::track_name(0x80000010u, cat), "- Night Run 2 -");
    EXPECT_EQ(maps::track_slug(0x80000010u, cat), "night_run_2");
    // An id outside the catalogue still gets a name, in decimal, and a slug, in hex: 0x80000001 is
    // 2147483649.
    EXPECT_EQ(maps::track_name(0x80000001u, cat), "level 2147483649");
    EXPECT_EQ(maps::track_slug(0x80000001u, cat), "0x80000001");
    EXPECT_EQ(maps::track_name(18, cat), "level 18");
    EXPECT_EQ(maps::track_key(7, cat), "balloon_causeway");
    EXPECT_EQ(maps::track_key(0x80000010u, cat), "night_run_2");
    EXPECT_EQ(maps::track_key(0x80000011u, cat), "80000011");  // its slug is row 0's
    EXPECT_EQ(maps::track_key(0x80000012u, cat), "80000012");  // its slug is ambiguous
    EXPECT_EQ(maps::track_key(0x80000099u, cat), "80000099");  // not in the catalogue
    const auto all = maps::all_track_ids(cat);
    // The 18 built-in tracks come first, then the four custom ones in the order they were added.
    ASSERT_EQ(all.size(), 22u);
    EXPECT_EQ(all[17], 17u);
    EXPECT_EQ(all[18], 0x80000010u);
    for (const TrackId id : all) EXPECT_EQ(maps::parse_track(maps::track_key(id, cat), cat), id) << id;
}

TEST(TrackNames, ParseTrack) {
    TrackCatalogue none;
    TrackCatalogue cat;
    add(cat, "- Night Run 2 -", 0x80000010u);
    add(cat, "Skarn Gulch", 0x80000011u);
    add(cat, "Twin", 0x80000012u);
    add(cat, "Twin", 0x80000013u);
    add(cat, "-5", 0x80000014u);
    struct Case {
        const TrackCatalogue& cat;
        std::string text;
        std::variant<TrackId, std::string> want;
    };
    // Eight digits are tried as a hex id first: "00000011" is 0x11 = 17. "00000018" would be 24,
    // which no track has, so it counts as position 18, the first custom track. Shorter decimal
    // numbers are positions too: 21 is the fourth custom track, and 23 is one past the end of 18 +
    // 5. Numbers that need more than 32 bits are unknown text.
    const Case cases[] = {
        {none, "  SKARN_GULCH \t", TrackId{0}},
        {none, "tumba's ziggurat", TrackId{5}},
        {none, "Tumba's-Ziggurat", std::string("Unknown track: Tumba's-Ziggurat")},
        {none, "+7", TrackId{7}},
        {none, "-7", std::string("Unknown track: -7")},
        {cat, "-5", TrackId{0x80000014u}},
        {none, "0x0B", TrackId{11}},
        {none, "0X0b", TrackId{11}},
        {none, "0x", std::string("Unknown track: 0x")},
        {none, "0x+", std::string("Unknown track: 0x+")},
        {none, "0x+3", TrackId{3}},
        {none, "0x100000000", std::string("Unknown track: 0x100000000")},
        {none, "00000011", TrackId{17}},
        {none, "00000018", std::string("No track has the number 00000018")},
        {cat, "00000018", TrackId{0x80000010u}},
        {cat, "80000012", TrackId{0x80000012u}},
        {none, "18", std::string("No track has the number 18")},
        {cat, "21", TrackId{0x80000013u}},
        {cat, "23", std::string("No track has the number 23")},
        {none, "4294967296", std::string("Unknown track: 4294967296")},
        {cat, "night_run_2", TrackId{0x80000010u}},
        {cat, "- night run 2 -", TrackId{0x80000010u}},
        {cat, "skarn gulch", TrackId{0}},  // the game's track wins
        {cat, "TWIN", std::string("More than one track is called TWIN: use its number (/track list)")},
        {none, "   ", std::string("Unknown track: ")},
    };
    for (const Case& c : cases) {
        const auto got = maps::parse_track(c.text, c.cat);
        // The alternative held in want decides whether an id or an error text is expected.
        if (std::holds_alternative<TrackId>(c.want)) {
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(*got, std::get<TrackId>(c.want)) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text << " gave " << *got;
            EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.text;
        }
    }
}

}  // namespace
