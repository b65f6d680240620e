/*
 * Chooses the clock's rate and largest step from the lobby and the effects speed alone, with no
 * memory between frames; pace_clock applies the answer.
 */
#include "client/lobby/pace.hpp"

#include <algorithm>
#include <cmath>

namespace client::lobby {

Pace pace(const Lobby& l, std::optional<float> effects_speed) {
    using namespace std::chrono_literals;
    const LobbyRace* r = l.race ? &*l.race : nullptr;
    const bool online = r != nullptr && r->running;
    Pace p;
    p.max_step = online ? std::chrono::nanoseconds(3s) : std::chrono::nanoseconds(250ms);
    // The effects speed counts only while there is no race record; a race that is not yet running
    // keeps speed 1.
    if (effects_speed && r == nullptr) {
        p.speed = *effects_speed;
        return p;
    }
    if (!online) return p;
    const std::size_t humans = r->characters.size() - std::min<std::size_t>(r->brain_bots, r->characters.size());
    const bool watching = r->own_slot >= humans;
    const bool finished = r->own_slot < r->finished.size() && r->finished[r->own_slot];
    if (watching || finished) {
        // A buffer of 3 gives normal speed and 5 gives 1.08, so a long buffer drains and a short
        // one refills.
        p.speed = std::clamp(1.0f + 0.04f * (r->buffer - 3.0f), 0.9f, 1.2f);
        return p;
    }
    float lead = 0.0f;
    for (std::size_t s = 0; s < r->lag.size(); ++s) {
        if (s == r->own_slot) continue;
        if (s < r->finished.size() && r->finished[s]) continue;
        if (std::isnan(r->lag[s])) continue;
        lead = std::max(lead, r->lag[s]);
    }
    // A lead of up to 1 costs nothing; 3 gives 1 - 0.03 * 2 = 0.94, and the floor of 0.9 holds
    // from about 4.3.
    p.speed = std::max(1.0f - 0.03f * std::max(lead - 1.0f, 0.0f), 0.9f);
    return p;
}

bool speed_changes(float chosen, double current) {
    const auto cur = static_cast<float>(current);
    return std::isnan(chosen) || std::isnan(cur) || chosen != cur;
}

}  // namespace client::lobby
