#pragma once
// Relay host names may end in "." (fully qualified); the endpoint keys relays by their text, so
// every relay URL that enters it loses the trailing dots.
#include <optional>
#include <vector>

#include "net/peer.hpp"
#include "net/relay_url.hpp"

namespace net::dotless {

// The URL with its host's trailing dots removed; unchanged when the host has none, or when the
// host is made of dots only (there is no dotless form of it).
Url strip_trailing_dot(const Url& url);

// A looked-up peer's addresses with every relay URL made dotless. Relays whose host is dots only
// are left out (a peer's published record must not stop the lookup); repeats become one.
std::vector<TransportAddr> fix_answer(std::vector<TransportAddr> addrs);

}  // namespace net::dotless
