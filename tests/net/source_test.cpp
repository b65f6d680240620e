// The source blocks by which the relay and the lobby directory bound one machine.
#include <gtest/gtest.h>

#include "net/source.hpp"

namespace {

TEST(SourceBlock, AnIpv4AddressAloneAndAnIpv6AddressByItsSlash64) {
    struct Case {
        const char* address;
        const char* block;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"203.0.113.7", "203.0.113.7"},
        {"::ffff:203.0.113.7", "203.0.113.7"},  // a dual-stack socket's view of an IPv4 client
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
        {"2001:db8:1:2::1", "2001:db8:1:2::"},
        {"2001:db8:1:3::1", "2001:db8:1:3::"},
        {"::1", "::"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(net::source_block(asio::ip::make_address(c.address)), asio::ip::make_address(c.block)) << c.address;
}

}  // namespace
