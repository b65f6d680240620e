#pragma once
// The relays an endpoint uses: the built-in ones, the player's extra relays (setting "relays") and
// those of the environment variable ZKR_RELAYS; and the process-wide relay-only flag.
#include <cstdint>
#include <string>
#include <vector>

#include "net/relay_url.hpp"

namespace net {

// The port relays answer address discovery on.
inline constexpr std::uint16_t DISCOVERY_PORT = 7842;

struct RelayEntry {
    Url url;
    std::uint16_t discovery_port = DISCOVERY_PORT;
    bool operator==(const RelayEntry&) const = default;
};

// How an endpoint reaches other peers; the protocol identifiers are the caller's to add.
struct EndpointConfig {
    std::vector<RelayEntry> relays;  // each URL once, built-in relays first
    bool relay_only = false;         // no direct paths at all
    std::vector<std::string> alpns;  // protocol identifiers accepted on incoming connections
};

// The built-in relay list, a build setting (BRUMAK_DEFAULT_RELAYS; empty by default).
std::vector<Url> default_relays();

// Written by the settings system; read when an endpoint is configured.
void set_extra_relays(std::vector<Url> relays);
void set_relay_only(bool on);
bool relay_only();

// The extra relays, then those of ZKR_RELAYS, without repeats. A bad ZKR_RELAYS entry is
// reported on standard error as "ZKR_RELAYS: {entry}: {reason}" and skipped.
std::vector<Url> relays_from_env();

// The endpoint configuration of a lobby or a directory query: the built-in relays without their
// trailing dots, then relays_from_env; relay-only when the flag is set.
EndpointConfig relay_map();

}  // namespace net
