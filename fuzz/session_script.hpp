#pragma once
// The script the session target plays: what a hostile lobby member sends, over which link, and
// how much simulated time passes before each step. Its byte form:
//
//   net byte                       the simulated links' faults
//   then per step: link byte, delay byte, length (two bytes, little-endian), that many bytes
//
// A step cut short ends the script, and steps past MAX_STEPS are not read, so every input is a
// script and nothing is allocated for steps that are not there.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz::session_script {

enum class Link : std::uint8_t {
    LobbyStream,        // the member's lobby connection to the host: one message on a stream
    LobbyDatagram,      // ... as a datagram
    HostMeshStream,     // the member's race link with the host (dialled on first use)
    HostMeshDatagram,
    GuestMeshStream,    // the member's race link with the honest guest
    GuestMeshDatagram,
    PacketToHost,       // raw UDP from the member's address, beside its connections
    PacketToGuest,
    SpoofedToHost,      // raw UDP to the host as if from the guest's address
    StartRace,          // the host starts a race (the bytes are not used)
    NewLobby,           // the member opens another lobby connection to the host
    CloseLobby,         // the member closes its lobby connection; the first byte is the close code
    Count
};

inline constexpr std::size_t MAX_STEPS = 48;
// Each step's delay byte is this many milliseconds of simulated time: up to about two seconds.
inline constexpr std::uint32_t DELAY_UNIT_MS = 8;

struct Step {
    Link link = Link::LobbyStream;
    std::uint8_t delay = 0;
    std::vector<std::uint8_t> bytes;
};

struct Script {
    std::uint8_t net = 0;
    std::vector<Step> steps;
};

inline Script read(std::span<const std::uint8_t> in) {
    Script s;
    if (in.empty()) return s;
    s.net = in[0];
    std::size_t at = 1;
    while (s.steps.size() < MAX_STEPS && in.size() - at >= 4) {
        const std::size_t length = in[at + 2] | std::size_t{in[at + 3]} << 8;
        if (in.size() - at - 4 < length) break;
        Step step;
        step.link = static_cast<Link>(in[at] % static_cast<std::uint8_t>(Link::Count));
        step.delay = in[at + 1];
        step.bytes.assign(in.begin() + static_cast<std::ptrdiff_t>(at + 4),
                          in.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        s.steps.push_back(std::move(step));
        at += 4 + length;
    }
    return s;
}

inline std::vector<std::uint8_t> write(const Script& s) {
    std::vector<std::uint8_t> out{s.net};
    for (const Step& step : s.steps) {
        const std::size_t length = std::min<std::size_t>(step.bytes.size(), 0xFFFF);
        out.push_back(static_cast<std::uint8_t>(step.link));
        out.push_back(step.delay);
        out.push_back(static_cast<std::uint8_t>(length));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.insert(out.end(), step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return out;
}

}  // namespace fuzz::session_script
