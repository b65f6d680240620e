#include <gtest/gtest.h>

#include "net/names.hpp"

namespace {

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
