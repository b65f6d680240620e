#pragma once
// The source address of a server's client, as the servers' bounds per source count it.
#include <asio.hpp>

namespace net {

// The block of addresses that one machine may use at will: an IPv4 address alone (an IPv4 address
// mapped into IPv6 as that address), an IPv6 address by its /64, which hosts fill on their own.
asio::ip::address source_block(const asio::ip::address& address);

}  // namespace net
