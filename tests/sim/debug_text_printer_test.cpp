// The printed forms of the race debug text, type by type, and the hash folded over them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "race/debug_text.hpp"
#include "util/record.hpp"

namespace {

#define RNG_FIELDS(X) X(std::uint32_t, state0) X(std::uint32_t, state1)
BRUMAK_RECORD(Rng, RNG_FIELDS)

using Corners = std::array<std::array<std::int16_t, 3>, 2>;
// Corners needs its alias because the commas in its template arguments would split the macro
// argument. The list fixes both the names and the order in which fields are printed.
#define BOX_FIELDS(X) X(Corners, edge) X(std::optional<Rng>, rng) X(std::vector<std::int8_t>, list)
BRUMAK_RECORD(Box, BOX_FIELDS)

enum class Kind : std::uint8_t { Tnt, GreenBeaker };
// The printer lives in another namespace and can find this function only through the enum's own
// namespace, so it must be declared beside Kind.
std::string_view debug_name(Kind k) { return k == Kind::Tnt ? "Tnt" : "GreenBeaker"; }

#define FALLING_FIELDS(X) X(std::uint64_t, target)
BRUMAK_RECORD(Falling, FALLING_FIELDS)

// A sum type with a plain variant, a variant with one value and one with named fields.
struct State {
    // Marks the type as printed through visit_debug, which hands the printer a bare name, a name
    // with a value, or a record. State{1, 3} passes "Jump" and 3 and prints "Jump(3)". All three
    // calls are compiled whatever `kind` holds, so the callable must accept each form.
    static constexpr bool debug_variant = true;
    std::uint8_t kind = 0;
    std::uint8_t value = 0;
    template <class F>
    void visit_debug(F&& f) const {
        if (kind == 0) f(std::string_view("Ground"));
        else if (kind == 1) f(std::string_view("Jump"), value);
        else f(Falling{value});
    }
};

TEST(DebugTextPrinter, PrintsEveryTypeByItsRule) {
    using race::debug_text;
    EXPECT_EQ(debug_text(std::uint8_t{255}), "255");
    EXPECT_EQ(debug_text(std::int8_t{-1}), "-1");
    EXPECT_EQ(debug_text(std::uint8_t{'A'}), "65");  // 8-bit values are numbers, never characters
    // The lowest value is a case of its own: its magnitude, 9223372036854775808, does not fit in a
    // signed 64-bit integer, so plain negation would overflow.
    EXPECT_EQ(debug_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(debug_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(debug_text(std::uint32_t{0}), "0");
    EXPECT_EQ(debug_text(true), "true");
    EXPECT_EQ(debug_text(false), "false");
    EXPECT_EQ(debug_text(Rng{7, 12}), "Rng { state0: 7, state1: 12 }");
    EXPECT_EQ(debug_text(std::array<std::int32_t, 3>{1, -2, 3}), "[1, -2, 3]");
    EXPECT_EQ(debug_text(std::vector<std::uint16_t>{}), "[]");
    EXPECT_EQ(debug_text(std::optional<std::uint8_t>{}), "None");
    EXPECT_EQ(debug_text(std::optional<std::uint8_t>{4}), "Some(4)");
    EXPECT_EQ(debug_text(std::optional<bool>{false}), "Some(false)");
    EXPECT_EQ(debug_text(std::pair<std::uint64_t, std::int32_t>{2, -40}), "(2, -40)");
    EXPECT_EQ(debug_text(std::optional<std::pair<std::uint64_t, std::uint32_t>>{{2, 3977}}), "Some((2, 3977))");
    EXPECT_EQ(debug_text(std::vector<std::vector<std::int32_t>>{{3200, 3104}, {3350}, {}}),
              "[[3200, 3104], [3350], []]");
    EXPECT_EQ(debug_text(Kind::GreenBeaker), "GreenBeaker");
    EXPECT_EQ(debug_text(State{0, 0}), "Ground");
    EXPECT_EQ(debug_text(State{1, 3}), "Jump(3)");
    EXPECT_EQ(debug_text(State{2, 1}), "Falling { target: 1 }");
    EXPECT_EQ(debug_text(std::optional<Kind>{Kind::Tnt}), "Some(Tnt)");
}

TEST(DebugTextPrinter, NestsRecordsArraysAndOptionals) {
    Box box;
    EXPECT_EQ(race::debug_text(box), "Box { edge: [[0, 0, 0], [0, 0, 0]], rng: None, list: [] }");
    box.edge[1] = {-1, 2, -3};
    box.rng = Rng{1, 2};
    box.list = {-128, 127};
    EXPECT_EQ(race::debug_text(box),
              "Box { edge: [[0, 0, 0], [-1, 2, -3]], rng: Some(Rng { state0: 1, state1: 2 }), list: [-128, 127] }");
}

TEST(DebugTextPrinter, HashIsFnv1aOfTheText) {
    // Published 64-bit FNV-1a values.
    struct Case {
        std::string_view text;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {"", 0xcbf29ce484222325ull},
        {"a", 0xaf63dc4c8601ec8cull},
        {"foobar", 0x85944171f73967e8ull},
    };
    for (const Case& c : cases) {
        // Each case needs a new writer because the hash carries on from whatever was written
        // before. With nothing written it is the FNV-1a starting value, as the empty case shows.
        race::HashWriter w;
        w.write(c.text);
        EXPECT_EQ(w.finish(), c.hash) << c.text;
    }
    // Characters and strings fold alike, and the printer feeds the same bytes it would print.
    race::HashWriter chars;
    for (char c : std::string_view("foobar")) chars.put(c);
    EXPECT_EQ(chars.finish(), 0x85944171f73967e8ull);
    Box box;
    box.list = {1, -2};
    EXPECT_EQ(race::debug_hash(box), util::fnv1a64(race::debug_text(box)));
}

TEST(DebugTextPrinter, ConstantTextFoldsLikeItsBytes) {
    const race::ConstText text{", collision_weight: "};
    std::uint64_t state = 0x0123456789abcdefull;
    // The low byte of this generator runs through all 256 values before repeating, so 600 steps
    // meet each at least twice. It matters because the xor with a character changes only the low
    // byte of the state.
    for (int i = 0; i < 600; ++i) {  // every low byte, and high bits that vary
        std::uint64_t bytes = state;
        // The cast keeps a character of 0x80 or above from being sign-extended where char is
        // signed, which would flip the upper bits of the state as well.
        for (char c : text.text()) bytes = (bytes ^ static_cast<std::uint8_t>(c)) * util::FNV1A_PRIME;
        ASSERT_EQ(text.fold(state), bytes) << state;
        state = state * 6364136223846793005ull + 1442695040888963407ull;
    }
    EXPECT_EQ(race::ConstText{""}.fold(42), 42u);
}

}  // namespace

#include "race/state_hash.hpp"

namespace {

TEST(DebugTextKartLine, DriverCollisionAndButtonsOnOneLine) {
    const vehicle::Driver d = vehicle::Driver::make(1, 5);
    coll::Collision c;
    c.gte.mac0 = -5;
    c.instance_flags = {3};
    race::TextWriter w;
    race::write_kart_line(w, d, c, 0x410);
    const std::string& line = w.text();
    const std::string driver = race::debug_text(d);
    // This has to stop the test on failure: the next comparison starts at driver.size() and would
    // throw if the line were shorter than that.
    ASSERT_EQ(line.compare(0, driver.size(), driver), 0);
    // 38 is the length of the expected piece, leading space included, and must change along with
    // it.
    EXPECT_EQ(line.compare(driver.size(), 38, " Collision { sps: Scratchpad { input1:"), 0);
    // The buttons close the line in decimal, 0x410 being 1040.
    EXPECT_NE(line.find("door_access_flags: 0, instance_flags: [3] } 1040\n"), std::string::npos);
    EXPECT_NE(line.find("mac0: -5, mac3: 0 }"), std::string::npos);
    // The first newline found is also the last character, so the line holds exactly one, and the
    // hash below covers it too.
    EXPECT_EQ(line.find('\n'), line.size() - 1);

    race::HashWriter h;
    race::write_kart_line(h, d, c, 0x410);
    EXPECT_EQ(h.finish(), util::fnv1a64(line));
}

}  // namespace
