#pragma once
// Handshakes that never finish, on the simulated network: dials `rate` a second from one address
// of their own (a socket address; each dial a fresh pair of connection ids) that send their
// Initial and nothing after it. Those that follow a Retry send their Initial again with its token,
// as a real client does, and go no further either.
#include <memory>

#include "flood.hpp"
#include "netsim.hpp"

namespace net_test::sim {

struct HandshakeFlood {
    std::shared_ptr<net::PacketPort> port;
    std::shared_ptr<flood::Initials> initials;
    bool follow_retry = false;
    bool on = true;
    std::uint64_t answered = 0;  // packets the target sent back

    // From now on at `target`, from the same address.
    void retarget(netsim::Network& n, const std::shared_ptr<net::Endpoint>& target);
    void stop(netsim::Network& n);
};

std::shared_ptr<HandshakeFlood> handshake_flood_at(netsim::Network& n, const std::shared_ptr<net::Endpoint>& target, bool follow_retry, int rate = 300);

}  // namespace net_test::sim
