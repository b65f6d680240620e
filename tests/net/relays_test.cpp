/*
 * Checks how the relay list is put together from process-wide settings and the ZKR_RELAYS
 * variable, and how trailing dots are taken off relay hosts. The Relays tests write that shared
 * state first and then call relays_from_env or relay_map, which read it, so a guard object resets
 * it between tests. The Dotless tests pass their input as arguments and need no guard.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/dotless.hpp"
#include "net/relays.hpp"

namespace {

std::vector<std::string> texts(const std::vector<net::Url>& urls) {
    std::vector<std::string> out;
    for (const auto& u : urls) out.push_back(u.text());
    return out;
}

// Cleanup sits in the destructor so that it also runs when an ASSERT returns early; otherwise the
// variable, the extras and the relay-only flag would leak into later tests of the same process.
struct EnvGuard {
    EnvGuard() { net::set_extra_relays({}); }
    ~EnvGuard() {
        unsetenv("ZKR_RELAYS");
        net::set_extra_relays({});
        net::set_relay_only(false);
    }
};

TEST(Relays, FromEnvironmentAndSettings) {
    EnvGuard guard;
    struct Case {
        std::vector<std::string> extra;
        const char* env;
        std::vector<std::string> want;
        std::string errors;
    };
    // Extras come before the variable's relays and duplicates are dropped: extra b with "a b"
    // gives b, a. A piece that fails to parse is reported on stderr and the pieces after it still
    // count.
    const Case cases[] = {
        {{}, "a.example, b.example", {"https://a.example/", "https://b.example/"}, ""},
        {{"https://b.example/"}, "a.example b.example", {"https://b.example/", "https://a.example/"}, ""},
        {{}, "::,http://c.example:8080", {"http://c.example:8080/"}, "ZKR_RELAYS: ::: Not a relay URL: "},
        // A tab does not separate: one piece, in which the URL parser drops the tab.
        {{}, "a.example\tb.example", {"https://a.exampleb.example/"}, ""},
        {{}, ",,  ,", {}, ""},
        {{}, nullptr, {}, ""},
    };
    for (const auto& c : cases) {
        std::vector<net::Url> extra;
        for (const auto& e : c.extra) extra.push_back(*net::parse_url(e));
        net::set_extra_relays(extra);
        if (c.env) setenv("ZKR_RELAYS", c.env, 1);
        else unsetenv("ZKR_RELAYS");
        // Capture has to start before the call, because the parse errors go to stderr and not into
        // the result.
        testing::internal::CaptureStderr();
        auto got = texts(net::relays_from_env());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want) << (c.env ? c.env : "(unset)");
        // Only the start of the message is compared. An empty expectation matches any text here,
        // so the next check is what catches unexpected output.
        EXPECT_EQ(err.substr(0, c.errors.size()), c.errors);
        EXPECT_EQ(err.empty(), c.errors.empty()) << err;
    }
}

TEST(Relays, MapKeepsDefaultsAndAddsExtras) {
    EnvGuard guard;
    setenv("ZKR_RELAYS", "relay.example.org", 1);
    net::set_relay_only(true);
    const auto config = net::relay_map();
    // Built-in relays are a build setting, empty here: the map is exactly the extra ones.
    ASSERT_EQ(config.relays.size(), net::default_relays().size() + 1);
    // The extra relay is looked up with back() because extras follow the built-in ones.
    EXPECT_EQ(config.relays.back().url.text(), "https://relay.example.org/");
    EXPECT_EQ(config.relays.back().discovery_port, 7842);
    EXPECT_TRUE(config.relay_only);
}

TEST(Dotless, StripsTrailingDots) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"https://relay.example.org./", "https://relay.example.org/"},
        {"https://relay.example.org..:8443/p?q", "https://relay.example.org:8443/p?q"},
        {"http://relay.example.org/", "http://relay.example.org/"},
        {"https://.../", "https://.../"},  // no dotless form: unchanged
    };
    for (const auto& c : cases) {
        auto url = net::parse_url(c.in);
        ASSERT_TRUE(url) << c.in << ": " << url.error();
        EXPECT_EQ(net::dotless::strip_trailing_dot(*url).text(), c.out);
    }
}

// Four addresses become two: the IP moves to the front, the dotted and dotless r.example collapse
// into one relay, and the relay whose host is only dots is dropped.
TEST(Dotless, LookupAnswerFix) {
    using K = net::TransportAddr::Kind;
    std::vector<net::TransportAddr> in = {
        {K::Relay, "", *net::parse_url("https://r.example./")},
        {K::Relay, "", *net::parse_url("https://r.example/")},
        {K::Relay, "", *net::parse_url("https://.../")},
        {K::Ip, "10.0.0.1:5", std::nullopt},
    };
    auto out = net::dotless::fix_answer(in);
    // Stops here on a wrong size, since the lines below index both elements.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].ip, "10.0.0.1:5");
    EXPECT_EQ(out[1].relay->text(), "https://r.example/");
}

}  // namespace
