#pragma once
// What the hostile tests on the simulated network share: their outcome's shortcut, the process's
// resident memory, and the events of one kind a peer took.
#include <cstdint>
#include <vector>

#include "sim_raw.hpp"

namespace net_test::sim {

// Resident memory of this process in KiB (every peer of the test lives in it).
std::uint64_t rss_kib();

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED = true;  // its quarantine holds freed memory: resident size says nothing
#else
inline constexpr bool SANITIZED = false;
#endif

template <class T>
std::vector<T> all_of_kind(Peer& p) {
    std::vector<T> out;
    while (auto v = take<T>(p)) out.push_back(std::move(*v));
    return out;
}

}  // namespace net_test::sim

#define REQUIRE(cond, text) \
    if (!(cond)) return {text}
