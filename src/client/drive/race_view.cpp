/*
 * Looks the race up anew on each call and hands out references and pointers into the session and
 * the lobby, so a result must not outlive the race it came from.
 */
#include "client/drive/race_view.hpp"

#include "client/drive/drive.hpp"

namespace client::hud {

engine::Condition while_driving() {
    return [](engine::World& w) { return drive::drive_exists(w); };
}

std::optional<Viewed> viewed(const engine::Ctx& ctx) {
    const auto* session = ctx.try_res<drive::RaceSession>();
    if (session == nullptr || !session->rollback) return std::nullopt;
    const race::Race& race = session->rollback->race();
    // A watcher's slot comes from the lobby's view_slot, so it is checked before it indexes the
    // karts.
    if (session->viewed_slot >= race.karts.size()) return std::nullopt;
    return Viewed{race, session->viewed_slot, race.karts[session->viewed_slot].driver};
}

const lobby::LobbyRace* current_race(const engine::Ctx& ctx) {
    const auto* l = ctx.try_res<lobby::Lobby>();
    return l != nullptr && l->race ? &*l->race : nullptr;
}

}  // namespace client::hud
