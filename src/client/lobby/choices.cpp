/*
 * Filters a frame's actions down to racer and track choices and writes those the lobby does not
 * refuse into the pending pick, where a later choice of the same kind replaces an earlier one.
 */
#include "client/lobby/choices.hpp"

namespace client::lobby {

void apply_choice(const Lobby* lobby, const command::Action& action, scene::Picked& picked) {
    if (lobby && commands::refusal(action, *lobby)) return;
    if (const auto* c = std::get_if<command::Character>(&action)) picked.racer = c->racer;
    if (const auto* t = std::get_if<command::Track>(&action)) picked.track = t->id;
}

void apply_choices(engine::Ctx& ctx) {
    const Lobby* lobby = ctx.try_res<Lobby>();
    // Stands in when there is no lobby resource.
    const Lobby none;
    for (const auto& a : ctx.read<command::Action>()) {
        if (!std::holds_alternative<command::Character>(a) && !std::holds_alternative<command::Track>(a)) continue;
        apply_choice(lobby ? lobby : &none, a, ctx.res_mut<scene::Picked>());
    }
}

}  // namespace client::lobby
