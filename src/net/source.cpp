/*
 * Maps an address to one representative of its block, for equality checks.
 */
#include "net/source.hpp"

#include <algorithm>

namespace net {

asio::ip::address source_block(const asio::ip::address& address) {
    if (address.is_v4()) return address;
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    // Rebuilding from the bytes alone also drops a scope id.
    return asio::ip::address_v6(bytes);
}

}  // namespace net
