#include "client/scene/control.hpp"

#include <algorithm>

namespace client::scene {

ControlDecision decide_scene(const ControlInputs& in) {
    ControlDecision d;
    const bool in_lobby_race = in.lobby_track.has_value();
    const bool picked_offline = in.picked_track.has_value() && !in_lobby_race;
    std::optional<TrackId> before = picked_offline ? std::nullopt : in.before;

    // While a lobby race exists or a lobby is connected the level keys wait, and the track shown
    // before the first lobby race is kept to return to once the lobby is left.
    bool restore_before = false;
    std::int32_t level_step = 0;
    if (in_lobby_race) {
        d.before = *in.lobby_track == in.current ? before : (before ? before : std::optional<TrackId>(in.current));
    } else if (in.connected) {
        d.before = before;
    } else {
        restore_before = before.has_value();
        level_step = in.level_step;
    }

    const std::int64_t racer_step =
        in.picked_racer && !in_lobby_race ? std::int64_t{*in.picked_racer} - std::int64_t{in.racer} : 0;
    const bool to_lobby = in.have_map && in_lobby_race && *in.lobby_track != in.current;
    const bool restore = restore_before && *before != in.current;
    const bool pick = picked_offline && *in.picked_track != in.current;
    if (!to_lobby && !restore && !pick && racer_step == 0 && level_step == 0) {
        d.racer = in.racer;
        return d;
    }
    d.act = true;
    if (to_lobby) {
        d.target = *in.lobby_track;
    } else if (restore) {
        d.target = *before;
    } else if (pick) {
        d.target = *in.picked_track;
    } else {
        const auto it = std::find(in.tracks.begin(), in.tracks.end(), in.current);
        const std::int64_t i = it == in.tracks.end() ? 0 : it - in.tracks.begin();
        const auto n = static_cast<std::int64_t>(in.tracks.size());
        d.target = in.tracks[static_cast<std::size_t>((((i + level_step) % n) + n) % n)];
    }
    d.racer = static_cast<std::uint32_t>((std::int64_t{in.racer} + racer_step) & 15);
    d.racer_changed = racer_step != 0;
    return d;
}

}  // namespace client::scene
