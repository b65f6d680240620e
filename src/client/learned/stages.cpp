/*
 * Connects the brain bots to the driving code by creating the `Brains` resource and filling the
 * hooks in `DriveStages`. One hook builds the bots for a new race, another turns the rollback's
 * current race into pads, and both pass on the loaded level and its id. The reward display and its
 * reset both look up the autopilot's bot by slot and work on the total kept in it. `DriveStages`
 * has to exist before the plugin is built, since it is fetched here and not created.
 */
#include "client/learned/stages.hpp"

#include <fmt/format.h>

#include "client/drive/overlay.hpp"
#include "client/drive/plugin.hpp"
#include "client/drive/systems.hpp"
#include "client/common/scene.hpp"

namespace client::learned {

util::Result<drive::BrainsSetUp> setup_stage(Brains& brains, const loader::level::Level& level, TrackId track,
                                      const race::Race& race, std::span<const std::uint32_t> slots) {
    // A race without catch-up settings passes difficulty 0.
    const std::uint32_t difficulty = race.catch_up ? race.catch_up->strength : 0;
    return setup_race(brains, level, track, race, slots, difficulty);
}

std::vector<std::pair<std::uint32_t, race::Pad>> bot_stage(Brains& brains, const loader::level::Level& level, TrackId track,
                                                           const drive::RaceRollback& rb) {
    // The list is synced first so that the step below runs on bots that match the current track
    // and autopilot setting.
    sync_list(brains, level, track, rb.race(), rb.local_slot());
    return step_bots(brains, StepWorld{level, rb.race()});
}

void add_stages(engine::App& app) {
    app.init_resource<Brains>();
    auto& stages = app.world().resource_mut<drive::DriveStages>();
    stages.brains_setup = [](engine::Ctx& ctx, const race::Race& race,
                             std::span<const std::uint32_t> slots) -> util::Result<drive::BrainsSetUp> {
        const auto& loaded = ctx.res<scene::LoadedLevel>();
        return setup_stage(ctx.res_mut<Brains>(), loaded.level, loaded.id, race, slots);
    };
    stages.bot_stage = [](engine::Ctx& ctx, const drive::RaceRollback& rb, std::uint32_t) {
        const auto& loaded = ctx.res<scene::LoadedLevel>();
        return bot_stage(ctx.res_mut<Brains>(), loaded.level, loaded.id, rb);
    };
}

void reset_reward(engine::World& world) {
    // A world without `Brains` is left alone; the check has to come before `resource_mut`, which
    // expects the resource to be there.
    if (world.try_resource<Brains>() == nullptr) return;
    auto& b = world.resource_mut<Brains>();
    if (!b.autopilot_slot) return;
    for (auto& bot : b.bots)
        if (bot.slot == *b.autopilot_slot) bot.reward = 0.0f;
}

void LearnedPlugin::build(engine::App& app) {
    add_stages(app);
    app.world().resource_mut<drive::DriveStages>().reset_reward = reset_reward;
    app.add_systems(engine::Schedule::Update,
                    engine::system(drive::overlay::show_reward).in_set(drive::slot(drive::UpdateSlot::Reward)));
}

}  // namespace client::learned

namespace client::drive::overlay {

// Shows the first bot whose slot is the autopilot's, with one decimal: a reward of 12.34 reads
// 12.3.
void show_reward(engine::Ctx& ctx) {
    std::string text;
    if (const auto* b = ctx.try_res<learned::Brains>(); b != nullptr && debug_on(ctx) && b->autopilot_slot)
        for (const auto& bot : b->bots)
            if (bot.slot == *b->autopilot_slot) {
                text = fmt::format("Brain reward: {:.1f} (click to reset)", bot.reward);
                break;
            }
    // Written on every run, also when `text` is empty, so that an old figure does not linger once
    // debug display or the autopilot is off.
    write_reward(ctx, text);
}

}  // namespace client::drive::overlay
