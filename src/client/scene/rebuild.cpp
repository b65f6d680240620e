/*
 * Carries a viewer or level command through to a rebuilt scene. `debug_level_actions` reads and
 * checks the frame's commands and queues a world command for each accepted one;
 * `apply_level_option` then works on the whole world. It changes the setting first, because the
 * drive record and the choice of systems depend on it. After that it wipes the old entities, runs
 * the spawning systems and starts the loading screen, in that order.
 */
#include "client/scene/rebuild.hpp"
// Before the lobby's network headers, whose system headers define names the simulation uses.
#include "client/scene/race_setup.hpp"

#include <set>
#include <utility>

#include "client/common/command.hpp"
#include "client/scene/loading.hpp"
#include "client/common/lobby.hpp"
#include "client/drive/follow.hpp"
#include "client/common/pixel.hpp"
#include "client/common/scene.hpp"
#include "client/common/sky.hpp"
#include "client/common/toast.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/node.hpp"
#include "util/panic.hpp"

namespace client::scene {

namespace {

toast::Toast white(std::string text, std::uint32_t ms) { return {std::move(text), ms, {1.0f, 1.0f, 1.0f}, 28.0f}; }

// Whether this player is in a lobby or an online race, where a rebuild would leave the others
// behind.
bool in_lobby_or_online(const engine::Ctx& ctx) {
    // The `Lobby` resource alone does not count; it needs a connection or a race.
    const auto* l = ctx.try_res<lobby::Lobby>();
    return l != nullptr && (l->net || l->race);
}

}  // namespace

std::vector<engine::Entity> collect_scene_entities(engine::World& world) {
    // The loading screen covers the very rebuild that wipes the scene, so it and its letters stay.
    std::set<engine::Entity> spared;
    std::vector<engine::Entity> walk;
    for (auto [e] : engine::Query<engine::Entity, engine::With<loading::LoadingScreen>>(world)) walk.push_back(e);
    // Walks down from the loading screens with an explicit stack, gathering them and their
    // descendants.
    while (!walk.empty()) {
        const engine::Entity e = walk.back();
        walk.pop_back();
        // An entity already in the set has had its children queued, so it is not walked twice.
        if (!spared.insert(e).second) continue;
        if (const auto* children = std::as_const(world).get<engine::Children>(e))
            walk.insert(walk.end(), children->entities.begin(), children->entities.end());
    }
    std::vector<engine::Entity> out;
    for (auto [e] : engine::Query<engine::Entity, engine::With<engine::Transform>, engine::Without<pixel::Present>>(world)) {
        if (!spared.contains(e)) out.push_back(e);
    }
    // Nodes with a transform came out of the query above, so leaving them out here keeps an entity
    // from being listed twice.
    for (auto [e] : engine::Query<engine::Entity, engine::With<engine::ui::Node>, engine::Without<engine::Transform>,
                                  engine::Without<pixel::Present>>(world)) {
        if (!spared.contains(e)) out.push_back(e);
    }
    return out;
}

void despawn_entities(engine::World& world, std::vector<engine::Entity> entities) {
    for (const engine::Entity e : entities) {
        // Despawning a parent takes its children too, and they may stand later in the list, so
        // each entity is checked just before its turn.
        if (world.alive(e)) world.despawn_with_descendants(e);
    }
}

void run_scene_system(engine::World& world, bool race) {
    const SceneSystems* systems = world.try_resource<SceneSystems>();
    if (!systems) util::panic("the scene's systems are not registered");
    // A copy, so the loop below does not lean on the resource while the systems change the world.
    std::vector<engine::SystemId> order = systems->always;
    const auto& more = race ? systems->in_race : systems->in_viewer;
    order.insert(order.end(), more.begin(), more.end());
    for (const engine::SystemId id : order) world.run_system(id);
}

std::string level_status(const resources::MeshOptions& o) {
    const auto on = [](bool b) { return b ? "on" : "off"; };
    return fmt::format("Level: hidden {}, cull {}, colors {}, crate fixup {}", on(o.hidden), on(o.cull), o.colors ? "lo" : "hi",
                       on(o.crate_fixup));
}

void debug_level_actions(engine::Ctx& ctx) {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> rebuilds;
    std::vector<toast::Toast> toasts;
    for (const command::Action& action : ctx.read<command::Action>()) {
        std::uint8_t slot, value = 0;
        if (std::holds_alternative<command::Viewer>(action)) {
            // From here on `NO_OPTION` stands for the switch between race and viewer.
            slot = NO_OPTION;
        } else if (const auto* level = std::get_if<command::Level>(&action)) {
            // A level command without a usable slot asks for the status. It is answered even in a
            // lobby, because this test comes before the refusal.
            if (level->slot == NO_OPTION || level->slot > 3) {
                toasts.push_back(white(level_status(ctx.res<resources::MeshOptions>()), 3000));
                continue;
            }
            slot = level->slot;
            value = level->value;
        } else {
            continue;
        }
        if (in_lobby_or_online(ctx)) {
            toasts.push_back({REFUSED, 2500, {1.0f, 0.4f, 0.4f}, 28.0f});
            continue;
        }
        rebuilds.emplace_back(slot, value);
    }
    // Toasts are gathered first and written after the loop, so nothing is written through `ctx`
    // while its actions are being read.
    for (auto& t : toasts) ctx.write(std::move(t));
    for (const auto& [slot, value] : rebuilds) {
        // The values are captured by copy because the command runs after this function's locals
        // are gone. Two viewer commands in one frame are two switches, which end in the mode they
        // started from.
        ctx.commands().add([slot, value](engine::World& w) { apply_level_option(w, slot, value); });
    }
}

void apply_level_option(engine::World& world, std::uint8_t slot, std::uint8_t value) {
    SceneChoice& choice = world.resource_mut<SceneChoice>();
    std::string text;
    if (slot != NO_OPTION) {
        auto& o = world.resource_mut<resources::MeshOptions>();
        const bool on = value != 0;
        switch (slot) {
            case 0: o.hidden = on; break;
            case 1: o.cull = on; break;
            case 2: o.colors = on; break;
            // Slot 3 lands here; `debug_level_actions` lets no higher number through except
            // `NO_OPTION`, which was handled above.
            default: o.crate_fixup = on; break;
        }
        text = "Level rebuilt";
    } else {
        const bool was_race = choice.race;
        choice.race = !was_race;
        if (was_race) {
            // The camera's pose has to be taken before the wipe below; the first chase camera
            // found is enough.
            for (auto [global] : engine::Query<const engine::GlobalTransform, engine::With<drive::follow::ChaseCamera>>(world)) {
                const glm::mat4& m = global.matrix;
                ViewerStart start;
                start.translation = glm::vec3(m[3]);
                // The length of each of the first three columns is the scale on that axis: a third
                // column of (0, 0, 2) gives a z scale of 2.
                start.scale = {glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1])), glm::length(glm::vec3(m[2]))};
                start.rotation = sky::rotation_of(m);
                world.insert_resource(start);
                break;
            }
            text = "Viewer";
        } else {
            text = "Race";
        }
    }
    const bool race = choice.race;
    // A mesh option skips this block, so a running race keeps its drive record through the
    // rebuild.
    if (slot == NO_OPTION) {
        // The viewer has no race; back in race mode a new one starts (the old is not resumed).
        const auto* level = world.try_resource<LoadedLevel>();
        const auto* models = world.try_resource<RacerModels>();
        if (!race) world.remove_resource<drive::Drive>();
        else if (level != nullptr && models != nullptr && !models->models.empty())
            insert_drive(world, level->level, models->models[0], choice.racer, true);
    }
    // The list is made before the systems run, so it cannot hold entities of the new scene.
    despawn_entities(world, collect_scene_entities(world));
    run_scene_system(world, race);
    // Every rebuild goes behind the loading screen; a race stands still until its scene is whole.
    loading::begin_loading(world);
    world.write(white(std::move(text), 2000));
}

}  // namespace client::scene
