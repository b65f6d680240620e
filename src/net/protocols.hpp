#pragma once
// The protocol identifiers (ALPN) of this program's QUIC connections.
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace net {

inline constexpr const char* LOBBY_ALPN = "brumak/lobby/18";  // a guest's connection to its host
inline constexpr const char* MESH_ALPN = "brumak/mesh/2";     // racers among themselves
inline constexpr const char* REALM_ALPN = "brumak/realm/2";   // the lobby directory

// "brumak/lobby/18 sim 11": what a listed lobby runs; equal texts can play together.
inline std::string version_text(std::uint32_t sim_version) { return fmt::format("{} sim {}", LOBBY_ALPN, sim_version); }

}  // namespace net
