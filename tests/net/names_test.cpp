/*
 * Pins down the text rules of net::names by comparing inputs with exact results: what cleaning
 * removes and where it cuts, which lobby names are refused and with what message, and how players
 * with like nicknames are told apart. Lengths count characters, not bytes, so several inputs use
 * characters that take two or four bytes in UTF-8.
 */
#include <gtest/gtest.h>

#include "net/names.hpp"

namespace {

// Controls go first, then white space at the ends, then whatever follows the twelfth character.
TEST(CleanNickname, DropsControlsTrimsAndCuts) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  Ann\aie  ", "Annie"},
        {"abcdefghijklm", "abcdefghijkl"},
        {"abcdefghijk lmn", "abcdefghijk "},  // the cut is not trimmed again
        {"\x01 \t\x7f", ""},
        {"\u00a0Bob\u00a0", "Bob"},                    // no-break space is white space
        {"\u0085Bob", "Bob"},                          // a control character, gone before the trim
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},  // characters, not bytes
        {"\U0001F600x", "\U0001F600x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(net::names::clean_nickname(c.in), c.out) << c.in;
}

}  // namespace

namespace {

TEST(CleanChat, KeepsTwoHundredCharacters) {
    std::string long_line;
    for (int i = 0; i < 201; ++i) long_line += "\U0001F600";  // outside the BMP: one character each
    const std::string cleaned = net::names::clean_chat(" \x01" + long_line + " ");
    // 201 characters of four bytes go in and 200 come out, 800 bytes. The space and the control
    // character in front must go before the count, or they would take up places.
    EXPECT_EQ(cleaned.size(), 200u * 4);
    // Removing the control character leaves the spaces on both sides of it: inner white space is
    // not joined here, unlike in lobby_name().
    EXPECT_EQ(net::names::clean_chat("\t hi \x7f there \u3000"), "hi  there");
}

TEST(LobbyName, JoinsWhiteSpaceAndChecksCharacters) {
    struct Case {
        std::string in, out;
        bool ok;
    };
    const std::string bad_tail = "': it can have letters A to Z, digits, spaces and ' ! : , = - % . + ? _ /";
    const Case cases[] = {
        {"  Friday   night  race ", "Friday night race", true},
        {"Ann's race!", "Ann's race!", true},
        {"a\tb\u00a0c", "a b c", true},
        {"%+,-./:=?_", "%+,-./:=?_", true},
        {"", "", true},
        {" \t ", "", true},
        {std::string(32, 'x'), std::string(32, 'x'), true},
        {std::string(33, 'x'), "A lobby name has at most 32 characters", false},
        {"caf\u00e9", "A lobby name cannot have '\u00e9" + bad_tail, false},
        {std::string(40, 'x') + "#", "A lobby name cannot have '#" + bad_tail, false},  // the character is reported first
    };
    for (const auto& c : cases) {
        auto got = net::names::lobby_name(c.in);
        // An ASSERT, since the next line reads the value or the error according to c.ok and must
        // not run on a mismatch.
        ASSERT_EQ(got.has_value(), c.ok) << c.in;
        EXPECT_EQ(c.ok ? *got : got.error(), c.out) << c.in;
    }
}

TEST(DisplayNames, TellsEqualNicknamesApart) {
    // Keys differ only in their first byte.
    auto key = [](std::uint8_t b) {
        net::ShortKey k;
        k.bytes = {b, 0x12, 0x34, 0x56, 0x78};
        return k;
    };
    const std::vector<net::names::Player> players = {
        {key(0xab), "Ann"}, {key(0xcd), "ann"}, {key(0xef), "Bob"}, {key(0x01), ""}, {key(0x02), "\u00c9lan"},
        {key(0x03), "\u00e9lan"},
    };
    // Ann and ann match when case is ignored, so each gets the first three hex digits of its key:
    // 0xab, 0x12 gives ab1. Bob is alone and stays bare, an empty nickname becomes the whole key
    // in hex, and the last two show that case is ignored beyond ASCII too.
    const std::vector<std::string> want = {"Ann#ab1", "ann#cd1", "Bob", "0112345678", "\u00c9lan#021",
                                           "\u00e9lan#031"};
    EXPECT_EQ(net::names::display_names(players), want);
}

}  // namespace
