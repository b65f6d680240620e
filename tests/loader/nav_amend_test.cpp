/*
 * Pins down the bot path amendments from their text form to their effect on a level. The text
 * tests cover what `parse` accepts, the place and wording of its errors, and the layout of
 * `write`, which must survive being read back. The set tests check that a table stays sorted and
 * holds no entry that changes nothing. The apply tests then move frames and follow the stored
 * distances and angles, which are shifted by the difference between old and new geometry and not
 * computed afresh. An amendment whose `was` differs from the level is left out and reported.
 */
#include "loader/nav_amend.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <optional>
#include <random>
#include <string>

#include "math/fixed.hpp"
#include "util/panic.hpp"

namespace {

namespace na = loader::nav_amend;
using loader::level::NavFrame;
using loader::level::NavPaths;
using loader::level::SVec3;

// The exact opening of a written file, up to and including the brace, so an empty table is HEADER
// followed by the closing brace. The comment lines are part of the compared text: changing them in
// `write` means changing them here.
const std::string HEADER =
    "// Bot path frames changed from where the level has them (see `loader::nav_amend`).\n"
    "// Edited in the viewer: `/debug viewer`, `E`. By track (`LevelId` or map id).\n"
    "{\n";

// Takes the track first, as the notation does, and reorders for the struct, whose fields begin
// with path, frame, track. Swapping the two numbers in the initializer would still compile, so
// keep this order in step with the struct.
na::PositionAmendment pos(std::uint32_t track, std::uint64_t path, std::uint64_t frame, SVec3 was, SVec3 to) {
    return {path, frame, track, was, to};
}
na::FlagAmendment flag(std::uint32_t track, std::uint64_t path, std::uint64_t frame, std::uint16_t was, std::uint16_t to) {
    return {path, frame, track, was, to};
}

// Different spellings must give equal tables: field order, trailing commas, optional struct names,
// `Some` around a value and the base of a number make no difference. `0x40`, `64`, `0b100_0000`
// and `+6_4` are all the same flag word.
TEST(NavAmendText, ReadsTheFormsOfTheNotation) {
    const SVec3 a{10, -3, 400}, b{12, -3, 395};
    const na::NavAmendments one_pos{{pos(3, 0, 7, a, b)}, {}};
    const na::NavAmendments one_flag{{}, {flag(3, 0, 7, 0x40, 0)}};
    struct Case {
        std::string text;
        na::NavAmendments want;
    };
    // An entry without a change, or with `pos: None`, is legal and leaves nothing in the table. In
    // the last case the multi-byte characters around the braces are skipped like spaces.
    const Case cases[] = {
        {"{}", {}},
        {HEADER + "}\n", {}},
        {" /* a /* nested */ comment */ { } // after the end", {}},
        {"{3: [(path: 0, frame: 7, pos: (was: (10, -3, 400), to: (12, -3, 395)))]}", one_pos},
        {"{3: [(path: 0, frame: 7, pos: Some((was: (10, -3, 400), to: (12, -3, 395))))]}", one_pos},
        {"{3: [Entry(path: 0, frame: 7, pos: Change(was: (10, -3, 400), to: (12, -3, 395)))]}", one_pos},
        {"{3: [(frame: 7, path: 0, pos: (to: (12,-3,395,), was: (10,-3,400)),),],}", one_pos},
        {"{3: [(path: 0, frame: 7, pos: None)]}", {}},
        {"{3: [(path: 0, frame: 7)]}", {}},
        {"{3: [(path: 0, frame: 7, flags: (was: 0x0040, to: 0))]}", one_flag},
        {"{3: [(path: 0, frame: 7, flags: (was: 0x40, to: 0x0))]}", one_flag},
        {"{3: [(path: 0, frame: 7, flags: (was: 64, to: -0))]}", one_flag},
        {"{3: [(path: 0, frame: 7, flags: (was: 0b100_0000, to: 0o0))]}", one_flag},
        {"{+3: [(path: 0, frame: 7, flags: (was: +6_4, to: 0))]}", one_flag},
        // Unknown fields take any value and change nothing.
        {"{3: [(note: \"a \\\"quoted\\\" text\", path: 0, c: 'x', f: -1.5e-3, b: true, u: (), t: (1, \"2\"), "
         "l: [1, [2]], m: {\"k\": Some(3), 4: None}, r: Rec(a: 1, b: Tup(2)), e: Unit, raw: r#\"a\"b\"#, frame: 7, "
         "flags: (was: 64, to: 0, why: [])),]}",
         one_flag},
        // A key given twice keeps only its later list.
        {"{3: [(path: 1, frame: 1, flags: (was: 1, to: 2))], 3: [(path: 0, frame: 7, flags: (was: 64, to: 0))]}", one_flag},
        // A later entry for a frame overrides; an unchanged value cancels; pos and flags stand apart.
        {"{3: [(path: 0, frame: 7, pos: (was: (1, 1, 1), to: (2, 2, 2)), flags: (was: 64, to: 0)),"
         " (path: 0, frame: 7, pos: (was: (10, -3, 400), to: (12, -3, 395)))]}",
         {{pos(3, 0, 7, a, b)}, {flag(3, 0, 7, 0x40, 0)}}},
        {"{3: [(path: 0, frame: 7, pos: (was: (1, 1, 1), to: (2, 2, 2))), (path: 0, frame: 7, pos: (was: (5, 5, 5), to: (5, 5, 5)))]}",
         {}},
        // Keys and entries in any order come out sorted, custom keys after the game's.
        {"{2147483648: [(path: 0, frame: 0, flags: (was: 1, to: 2))], 12: [(path: 2, frame: 1, flags: (was: 1, to: 2)),"
         " (path: 0, frame: 9, flags: (was: 1, to: 2)), (path: 0, frame: 3, flags: (was: 1, to: 2))]}",
         {{},
          {flag(12, 0, 3, 1, 2), flag(12, 0, 9, 1, 2), flag(12, 2, 1, 1, 2), flag(2147483648u, 0, 0, 1, 2)}}},
        {"\xC2\x85{\xE2\x80\xA8}\xE2\x80\x8E", {}},
    };
    for (const Case& c : cases) {
        auto t = na::parse(c.text);
        // The next line dereferences the result, so a failed parse has to end the test here.
        ASSERT_TRUE(t) << c.text << "\n -> " << t.error();
        EXPECT_EQ(*t, c.want) << c.text;
    }
}

// Needs a depth of at least 3, because a negative list count would turn into a huge size in the
// cast.
std::string nested(int depth) {
    // The file, a list and an entry make three levels; each unknown field list one more.
    const int lists = depth - 3;
    return "{3: [(path: 0, frame: 0, deep: " + std::string(static_cast<std::size_t>(lists), '[') +
           std::string(static_cast<std::size_t>(lists), ']') + ")]}";
}

// A place is line:column counted from 1, or a range whose end is one past the last character: the
// ten digits of 4294967296 start at column 2 and give 1:2-1:12. A missing field is reported at the
// closing parenthesis, and an unexpected end one column after the text.
TEST(NavAmendText, RefusesWithThePlace) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The two depth cases point at the opener that goes too far. nested(129) has 31 characters
    // before its 126 lists, so the last `[` is at column 157. In the comment case, `{}` and 128
    // openers fill 258 columns, and the 129th begins at 259.
    const Case cases[] = {
        {"", "1:1: unexpected end of the text"},
        {"{3: [", "1:6: unexpected end of the text"},
        {"[]", "1:1: expected \"{\""},
        {"{3 [", "1:4: expected \":\""},
        {"{3: [(path: 0 frame: 1)]}", "1:15: expected \",\" or \")\""},
        {"{3: [(path: 0, frame: 1)] 4: []}", "1:27: expected \",\" or \"}\""},
        {"{4294967296: []}", "1:2-1:12: the integer does not fit an unsigned 32-bit track key"},
        {"{3: [(path: 0, frame: 0, flags: (was: 0x10000, to: 0))]}",
         "1:39-1:46: the integer does not fit an unsigned 16-bit flag word"},
        {"{3: [(path: 0, frame: 0, pos: (was: (32768, 0, 0), to: (0, 0, 0)))]}",
         "1:38-1:43: the integer does not fit a signed 16-bit coordinate"},
        {"{3: [(path: -1, frame: 0)]}", "1:13-1:15: the integer does not fit an unsigned 64-bit number"},
        {"{3: [(path: 0, frame: 0x1g)]}", "1:26: invalid digit for a hexadecimal integer"},
        {"{3: [(path: 0, frame: 12a)]}", "1:25: invalid digit for a decimal integer"},
        {"{3: [(path: 0, frame: _1)]}", "1:23: an integer cannot begin with \"_\""},
        {"{3: [(path: 18446744073709551615, frame: 0x_1)]}", "1:44: an integer cannot begin with \"_\""},
        {"{3: [(path: 18446744073709551616, frame: 0)]}", "1:13-1:33: the integer does not fit an unsigned 64-bit number"},
        {"{3: [(path: 0)]}", "1:14: missing field `frame` in `Entry`"},
        {"{3: [(path: 0, frame: 0, pos: (was: (0, 0, 1)))]}", "1:46: missing field `to` in `Change`"},
        {"{3: [(path: 0, path: 0, frame: 0)]}", "1:16-1:20: field `path` of `Entry` is given twice"},
        {"{3: [(path: 0, frame: 0, pos: (was: (0, 0), to: (0, 0, 0)))]}", "1:42: a position has three integers, not 2"},
        {"{3: [(path: 0, frame: 0, pos: (was: (0, 0, 0, 0), to: (0, 0, 0)))]}", "1:47: expected \")\""},
        {"{3: [Change(path: 0, frame: 0)]}", "1:6-1:12: expected `Entry`, found `Change`"},
        {"{3: [(path: 0, frame: 0, pos: Entry(was: (0, 0, 0), to: (0, 0, 1)))]}",
         "1:31-1:36: expected `Change`, found `Entry`"},
        {"{} /* open", "1:4: unclosed block comment"},
        {"{} x", "1:4: only whitespace and comments may follow the closing \"}\""},
        {"{3: [(path: 0, frame: 0, note: \"open)]}", "1:32: unclosed quoted text"},
        {"{3: [(path: 0, frame: 0, note: @)]}", "1:32: expected a value"},
        {"{\n  3: [\n    (path: 0, frame: 0, flags: (was: \"é\", to: 1)),\n]}", "3:38: expected an integer"},
        {"{} // \xFF", "1:7: the text is not valid UTF-8"},
        {nested(128 + 1), "1:157: nesting deeper than 128 levels"},
        {"{}" + [] {
             std::string s;
             for (int i = 0; i < 129; ++i) s += "/*";
             for (int i = 0; i < 129; ++i) s += "*/";
             return s;
         }(),
         "1:259: block comments nested deeper than 128 levels"},
    };
    for (const Case& c : cases) {
        auto t = na::parse(c.text);
        ASSERT_FALSE(t) << c.text;
        EXPECT_EQ(t.error(), c.error) << c.text;
    }
    // Exactly 128 levels still parse, for values here and for comments below; together with the
    // cases for 129 this fixes the limit from both sides.
    EXPECT_TRUE(na::parse(nested(128)));
    std::string deep_comment = "{}";
    for (int i = 0; i < 128; ++i) deep_comment += "/*";
    for (int i = 0; i < 128; ++i) deep_comment += "*/";
    EXPECT_TRUE(na::parse(deep_comment));
    // Spaces alone would fail as an unexpected end after the last one. The error at 1:1 shows that
    // the size is checked before the text is read.
    auto huge = na::parse(std::string(na::MAX_TEXT_BYTES + 1, ' '));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "1:1: the text is larger than 16 MiB");
}

// Both kinds of change to a frame share one line, and a kind that is absent is left out. Flag
// words are written as four lowercase hex digits, so 0x1 comes out as 0x0001.
TEST(NavAmendText, WritesTheLayout) {
    EXPECT_EQ(na::write({}), HEADER + "}\n");
    na::NavAmendments t;
    t.set_position(pos(3, 0, 7, {10, -3, 400}, {12, -3, 395}));
    t.set_flags(flag(3, 0, 7, 0x40, 0));
    t.set_position(pos(3, 1, 44, {-12110, 90, -2179}, {-12099, 90, -2180}));
    t.set_flags(flag(5, 2, 1, 0xbeef, 0x1));
    EXPECT_EQ(na::write(t), HEADER +
                                "    3: [\n"
                                "        (path: 0, frame: 7, pos: (was: (10, -3, 400), to: (12, -3, 395)), flags: (was: "
                                "0x0040, to: 0x0000)),\n"
                                "        (path: 1, frame: 44, pos: (was: (-12110, 90, -2179), to: (-12099, 90, -2180))),\n"
                                "    ],\n"
                                "    5: [\n"
                                "        (path: 2, frame: 1, flags: (was: 0xbeef, to: 0x0001)),\n"
                                "    ],\n"
                                "}\n");
}

TEST(NavAmendText, RandomTablesSurviveWriteAndRead) {
    // The fixed seed makes a failing round come up again on the next run.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 50; ++round) {
        na::NavAmendments t;
        const int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
            // Mixes small keys, which often fall in the same track and path, with values from the
            // full range, which try the sorting and the widest numbers the text must hold.
            const std::uint32_t track = rng() % 3 == 0 ? static_cast<std::uint32_t>(rng()) : static_cast<std::uint32_t>(rng() % 18);
            const std::uint64_t path = rng() % 5 == 0 ? rng() : rng() % 3;
            const std::uint64_t frame = rng() % 5 == 0 ? rng() : rng() % 500;
            const auto s16 = [&] { return static_cast<std::int16_t>(rng()); };
            // A random entry may hit a frame already set; the setter then replaces it, so the
            // table remains a valid one to compare.
            if (rng() % 2) t.set_position(pos(track, path, frame, {s16(), s16(), s16()}, {s16(), s16(), s16()}));
            if (rng() % 2) t.set_flags(flag(track, path, frame, static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng())));
        }
        const std::string text = na::write(t);
        auto back = na::parse(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, t);
        // Writing the parsed table must give the same bytes again, so loading and saving a file
        // without edits does not change it.
        EXPECT_EQ(na::write(*back), text);
    }
}

TEST(NavAmendText, BuiltinTableReads) {
    // The same object has to come back from each call, so a reference to it can be kept.
    EXPECT_EQ(&na::builtin(), &na::builtin());
    // The built-in text must be exactly what `write` produces. An edit by hand that parses but
    // differs in spacing, order or number format fails here.
    EXPECT_EQ(na::write(na::builtin()), na::builtin_text());
    EXPECT_EQ(na::source_path().filename(), "nav_amendments.txt");
}

// Entries are ordered by track, then path, then frame, with tracks compared as unsigned numbers:
// 0x80000001 comes after 1, where a signed comparison would put it first. The insertions below
// arrive out of order to hit the front, the middle and the end.
TEST(NavAmendSet, KeepsTheTableSortedAndMinimal) {
    na::NavAmendments t;
    const SVec3 p{1, 2, 3}, q{4, 5, 6};
    t.set_position(pos(1, 0, 5, p, p));  // changes nothing: not added
    EXPECT_TRUE(t.positions.empty());
    t.set_position(pos(0x80000001u, 0, 0, p, q));  // custom key: after the game's
    t.set_position(pos(1, 0, 5, p, q));             // before the first
    t.set_position(pos(0xFFFFFFFFu, 0, 0, p, q));   // after the last
    t.set_position(pos(1, 0, 4, p, q));
    t.set_position(pos(1, 1, 0, p, q));
    const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> want = {
        {1, 0, 4}, {1, 0, 5}, {1, 1, 0}, {0x80000001u, 0, 0}, {0xFFFFFFFFu, 0, 0}};
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> got;
    // Only the sort key is compared here; the values are checked after the replacement below.
    for (const auto& r : t.positions) got.emplace_back(r.track, r.path, r.frame);
    EXPECT_EQ(got, want);
    t.set_position(pos(1, 0, 5, q, p));  // replaced whole, `was` included
    EXPECT_EQ(t.positions[1], pos(1, 0, 5, q, p));
    t.set_position(pos(1, 0, 5, q, q));  // back to the level's value: removed
    EXPECT_EQ(t.positions.size(), 4u);
    t.set_flags(flag(2, 0, 0, 1, 1));
    EXPECT_TRUE(t.flags.empty());
    t.set_flags(flag(2, 0, 0, 1, 2));
    // The stored entry has `was` 1 and this one has 3, yet it is removed: equal `was` and `to` in
    // the new record decide, not a match with the old one.
    t.set_flags(flag(2, 0, 0, 3, 3));
    EXPECT_TRUE(t.flags.empty());
}

// A path of frames with their derived values set as the level would have them.
std::vector<NavFrame> frames(std::vector<SVec3> at) {
    std::vector<NavFrame> out;
    for (const SVec3& p : at) {
        NavFrame f;
        f.pos = p;
        // These lengths do not match the positions on purpose. A result of 1000 plus a difference
        // proves that the stored value was shifted; one computed from the positions would be far
        // from it.
        f.dist_to_next_xyz = 1000;
        f.dist_to_next_xz = 1000;
        // rot[1] is the heading and rot[3] the pitch, as the tests below use them; the nines mark
        // the two bytes that must stay as they are.
        f.rot = {9, 100, 9, 50};
        out.push_back(f);
    }
    return out;
}

TEST(NavAmendApply, MovesFramesAndShiftsWhatDependsOnThem) {
    NavPaths paths;
    paths[0].frames = frames({{0, 0, 0}, {100, 0, 0}, {200, 0, 0}, {300, 0, 0}});
    na::NavAmendments t;
    // Moves frame 1 sideways, which changes the stretch that ends there and the one that starts
    // there. These belong to frames 0 and 1, since a frame stores the way to its next one.
    t.set_position(pos(4, 0, 1, {100, 0, 0}, {100, 0, 100}));
    const NavPaths before = paths;
    // The returned list holds the complaints; empty means that all amendments for the track went
    // in.
    EXPECT_TRUE(na::apply(t, 4, paths).empty());
    const auto& f = paths[0].frames;
    EXPECT_EQ(f[1].pos, (SVec3{100, 0, 100}));
    // Frame 0 -> 1: 100 became sqrt(100^2 + 100^2) = 141; frame 1 -> 2 likewise.
    EXPECT_EQ(f[0].dist_to_next_xyz, 1041);
    // The heights are all 0, so the flat length changes by the same 41.
    EXPECT_EQ(f[0].dist_to_next_xz, 1041);
    EXPECT_EQ(f[1].dist_to_next_xyz, 1041);
    // Heading of 0 -> 1 went from ratan2(-100, 0) = -1024 to ratan2(-100, -100) = -1536: -32 steps.
    EXPECT_EQ(f[0].rot[1], 100 - 32);
    // The heading of 1 -> 2 went from -1024 to ratan2(-100, 100) = -512. A rot step is 16 angle
    // units, so +512 makes +32 steps.
    EXPECT_EQ(f[1].rot[1], 100 + 32);
    EXPECT_EQ(f[0].rot[0], 9);
    EXPECT_EQ(f[0].rot[3], 50);
    EXPECT_EQ(f[2], before[0].frames[2]);  // two places away: untouched
    EXPECT_EQ(f[3], before[0].frames[3]);
    // Another track's key: nothing.
    NavPaths other = before;
    // The table has entries for track 4 alone, so with key 5 the paths must stay equal to the
    // copy.
    EXPECT_TRUE(na::apply(t, 5, other).empty());
    EXPECT_EQ(other, before);
}

TEST(NavAmendApply, WrapsAroundThePath) {
    const SVec3 a{0, 0, 0}, b{100, 0, 0}, c{100, 0, 100};
    // Moves the first and the last frame of three, the two places where a neighbour lies across
    // the end. Moving frame 0 must also change frame 2, whose next is frame 0; moving frame 2 must
    // change its own stretch back to frame 0.
    for (const std::uint64_t moved : {0u, 2u}) {
        NavPaths paths;
        paths[1].frames = frames({a, b, c});
        na::NavAmendments t;
        const SVec3 from = paths[1].frames[moved].pos;
        // Raises the frame by 50 and leaves x and z alone. The stretch between frames 2 and 0
        // grows from 141 to 150 in space but keeps its flat length.
        t.set_position(pos(0, 1, moved, from, {from.x, 50, from.z}));
        EXPECT_TRUE(na::apply(t, 0, paths).empty());
        const auto& f = paths[1].frames;
        const std::size_t prev = moved == 0 ? 2 : 1;
        // The one frame whose stretch touches the moved frame at neither end.
        const std::size_t other = moved == 0 ? 1 : 0;
        EXPECT_NE(f[moved].dist_to_next_xyz, 1000) << moved;
        EXPECT_NE(f[prev].dist_to_next_xyz, 1000) << moved;
        EXPECT_EQ(f[other].dist_to_next_xyz, 1000) << moved;
        EXPECT_EQ(f[moved].dist_to_next_xz, 1000) << moved;  // a height change leaves the flat length
        EXPECT_NE(f[moved].rot[3], 50) << moved;             // but changes the pitch
    }
}

TEST(NavAmendApply, LimitsDistancesAndRoundsAngles) {
    // Distances: 32760 lengthened by 20 -> 32767; shortened below 0 -> 0.
    for (const auto& [from_z, to_z, stored, want] : std::vector<std::array<std::int16_t, 4>>{
             {100, 120, 32760, 32767}, {100, 50, 10, 0}, {100, 110, 32000, 32010}}) {
        NavPaths paths;
        // With both frames on the z axis the length is simply z, so the change is exact: 50 - 100
        // = -50, and 10 - 50 is limited to 0.
        paths[0].frames = frames({{0, 0, 0}, {0, 0, from_z}});
        paths[0].frames[0].dist_to_next_xyz = stored;
        na::NavAmendments t;
        t.set_position(pos(0, 0, 1, {0, 0, from_z}, {0, 0, to_z}));
        na::apply(t, 0, paths);
        EXPECT_EQ(paths[0].frames[0].dist_to_next_xyz, want) << from_z << " -> " << to_z;
    }
    // Heading from frame 0 at the origin to frame 1 is ratan2(-x, -z); frame 1 starts at
    // (10000, 0, 0) and is moved along z to a place that turns the heading by exactly `delta`.
    struct Turn {
        std::int32_t delta;
        std::uint8_t stored, want;
    };
    // A change is rounded to the nearest step of 16 with halves going up, as (delta + 8) >> 4
    // does: 7 gives 0, 8 gives 1, -8 gives 0 and -9 gives -1. The last two cases show that the
    // byte wraps, from 255 to 0 and from 0 to 255.
    for (const Turn& turn : {Turn{7, 100, 100}, Turn{8, 100, 101}, Turn{-8, 100, 100}, Turn{-9, 100, 99},
                             Turn{8, 255, 0}, Turn{-9, 0, 255}}) {
        const SVec3 from{10000, 0, 0};
        const std::int32_t old_heading = math::ratan2(-from.x, -from.z);
        std::optional<SVec3> to;
        // Searches for a position instead of computing one, because the result of `ratan2` is a
        // whole number and the test needs an exact difference. At a distance of 10000 one unit is
        // about 15 places along z, so no delta is jumped over.
        for (std::int16_t z = -3000; z <= 3000 && !to; ++z) {
            if (math::ratan2(-10000, -z) - old_heading == turn.delta) to = SVec3{10000, 0, z};
        }
        ASSERT_TRUE(to) << turn.delta;
        NavPaths paths;
        paths[0].frames = frames({{0, 0, 0}, from});
        paths[0].frames[0].rot[1] = turn.stored;
        na::NavAmendments t;
        t.set_position(pos(0, 0, 1, from, *to));
        na::apply(t, 0, paths);
        EXPECT_EQ(paths[0].frames[0].rot[1], turn.want) << turn.delta << " from " << int{turn.stored};
    }
}

TEST(NavAmendApply, OneFramePathIsItsOwnNext) {
    NavPaths paths;
    paths[2].frames = frames({{5, 5, 5}});
    // Both ends of the stretch move together, so the difference is 0. The negative start value
    // shows that the limit is applied even then.
    paths[2].frames[0].dist_to_next_xyz = -4;
    na::NavAmendments t;
    t.set_position(pos(0, 2, 0, {5, 5, 5}, {9, 9, 9}));
    EXPECT_TRUE(na::apply(t, 0, paths).empty());
    const NavFrame& f = paths[2].frames[0];
    EXPECT_EQ(f.pos, (SVec3{9, 9, 9}));
    EXPECT_EQ(f.dist_to_next_xyz, 0);  // marked: limited to 0..32767, no other change
    EXPECT_EQ(f.dist_to_next_xz, 1000);
    EXPECT_EQ(f.rot, (loader::level::Rgba{9, 100, 9, 50}));
}

// The complaints come path by path, and within a path the flags come before the positions,
// whatever the order of the set calls. Flags and position of a frame are judged apart: frame 0
// moves although its flags do not match, and frame 1 gets its flags although its position does not
// match.
TEST(NavAmendApply, LeavesOutWhatDoesNotMatchAndSaysWhy) {
    NavPaths paths;
    paths[0].frames = frames({{0, 0, 0}, {1, 1, 1}});
    paths[0].frames[0].flags = 0x0010;
    paths[1].frames = frames({{7, 7, 7}});
    // path 2 has no frames
    na::NavAmendments t;
    t.set_flags(flag(9, 0, 0, 0x0011, 0x0001));  // flag mismatch ...
    t.set_position(pos(9, 0, 0, {0, 0, 0}, {3, 0, 0}));  // ... does not keep the frame from moving
    t.set_flags(flag(9, 0, 1, 0x0000, 0x0002));
    t.set_position(pos(9, 0, 1, {1, 1, 2}, {3, 0, 0}));
    t.set_flags(flag(9, 1, 5, 0, 1));
    t.set_position(pos(9, 1, 1, {0, 0, 0}, {1, 0, 0}));
    t.set_position(pos(9, 2, 0, {0, 0, 0}, {1, 0, 0}));
    t.set_flags(flag(9, 2, 0, 0, 1));
    t.set_position(pos(9, 3, 0, {0, 0, 0}, {1, 0, 0}));  // path 3: never applied, never reported
    t.set_flags(flag(9, 3, 0, 0, 1));
    // Cut to 32 bits this number would be 0, and the position given as `was` matches frame 0, so a
    // narrowed index would move the wrong frame without a complaint.
    t.set_position(pos(9, 0, std::uint64_t{1} << 32, {0, 0, 0}, {1, 0, 0}));  // never narrowed to frame 0
    const std::vector<std::string> want = {
        "path 0 frame 0 has flags 0x0010, not 0x0011",
        "path 0 frame 1 is at SVec3 { x: 1, y: 1, z: 1 }, not SVec3 { x: 1, y: 1, z: 2 }",
        "path 0 has no frame 4294967296 (it has 2)",
        "path 1 has no frame 5",
        "path 1 has no frame 1 (it has 1)",
        "path 2 has no frame 0",
        "path 2 has no frame 0 (it has 0)",
    };
    // Compares the whole list, so an extra line, such as one for path 3, fails as well as a
    // missing one.
    EXPECT_EQ(na::apply(t, 9, paths), want);
    EXPECT_EQ(paths[0].frames[0].pos, (SVec3{3, 0, 0}));
    EXPECT_EQ(paths[0].frames[0].flags, 0x0010);
    EXPECT_EQ(paths[0].frames[1].flags, 0x0002);
    // The level has z = 1 where the amendment expected 2, so the frame stays in place.
    EXPECT_EQ(paths[0].frames[1].pos, (SVec3{1, 1, 1}));
}

}  // namespace
