/*
 * Pins how net::parse_relay_url turns typed text into one normal form or refuses it with an exact
 * message. Both tests walk a table of literal cases. Accepted text is parsed twice, since the
 * output must come back unchanged; refused text must match its error in full, prefix included.
 */
#include <gtest/gtest.h>

#include "net/relay_url.hpp"

namespace {

TEST(RelayUrl, NormalisesWhatItAccepts) {
    struct Case {
        std::string in, out;
    };
    // In 0x7f.1 the hex part is 127 and the last part fills the other three bytes, giving
    // 127.0.0.1. 2001:DB8:0:0:1:0:0:1 has two equally long runs of zeros, and the first becomes
    // the double colon.
    const Case cases[] = {
        {"relay.example.org", "https://relay.example.org/"},
        {"  Relay.Example.ORG:443\t", "https://relay.example.org/"},  // default port dropped
        {"\u3000relay.example.org\u00a0", "https://relay.example.org/"},
        {"HTTP://relay.example.org:8080/a/./b/../c", "http://relay.example.org:8080/a/c"},
        {"https://relay.example.org/a b?q r#f g", "https://relay.example.org/a%20b?q%20r#f%20g"},
        {"https://relay.example.org\\x\\y", "https://relay.example.org/x/y"},
        {"https://user:pw@relay.example.org", "https://user:pw@relay.example.org/"},
        {"relay.example.org.", "https://relay.example.org./"},
        {"0x7f.1", "https://127.0.0.1/"},
        {"[0:0:0:0:0:0:0:1]:7842", "https://[::1]:7842/"},
        {"https://[2001:DB8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]/"},
        {"https://[::ffff:192.168.0.1]", "https://[::ffff:c0a8:1]/"},
        {"b\u00fccher.example", "https://xn--bcher-kva.example/"},
        {"quic://Relay.Example:99", "quic://Relay.Example:99"},  // other schemes keep their host as written
        {"https://relay.example.org:/", "https://relay.example.org/"},
    };
    for (const auto& c : cases) {
        auto got = net::parse_relay_url(c.in);
        // ASSERT leaves the test at the first refused case, so *got below is read only when it
        // holds a value.
        ASSERT_TRUE(got) << c.in << ": " << got.error();
        EXPECT_EQ(*got, c.out) << c.in;
        // The normalised text is a fixed point.
        EXPECT_EQ(net::parse_relay_url(*got), got) << c.in;
    }
}

TEST(RelayUrl, RejectsWithTheParsersMessage) {
    struct Case {
        std::string in, error;
    };
    // 65536 is one past the largest 16-bit port, and 256 does not fit the last byte of an IPv4
    // address.
    const Case cases[] = {
        {"::", "Not a relay URL: empty host"},
        {"", "Not a relay URL: empty host"},
        {"://relay.example.org", "Not a relay URL: relative URL without a base"},
        {"relay.example.org:65536", "Not a relay URL: invalid port number"},
        {"relay.example.org:4x", "Not a relay URL: invalid port number"},
        {"relay example.org", "Not a relay URL: invalid domain character"},
        {"1.2.3.256", "Not a relay URL: invalid IPv4 address"},
        {"[1::2::3]", "Not a relay URL: invalid IPv6 address"},
        {"https://user@/", "Not a relay URL: empty host"},
        // Without a host the text loses its "://" and would change when it is read again.
        {"mailto:relay@example.org?via=://", "Not a relay URL: no host"},
        {"x:/a/..//b://c", "Not a relay URL: no host"},
        {"file:///relay", "Not a relay URL: no host"},
    };
    for (const auto& c : cases) {
        auto got = net::parse_relay_url(c.in);
        // The streamed *got is evaluated only if the assertion fails, which is when a value
        // exists.
        ASSERT_FALSE(got) << c.in << " gave " << *got;
        EXPECT_EQ(got.error(), c.error) << c.in;
    }
}

}  // namespace
