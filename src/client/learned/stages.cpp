#include "client/learned/stages.hpp"

#include "client/drive/systems.hpp"
#include "client/learned/brains.hpp"
#include "client/common/scene.hpp"

namespace client::learned {

void add_stages(engine::App& app) {
    app.init_resource<Brains>();
    auto& stages = app.world().resource_mut<drive::DriveStages>();
    stages.brains_setup = [](engine::Ctx& ctx, const race::Race& race,
                             std::span<const std::uint32_t> slots) -> util::Result<std::string> {
        auto& brains = ctx.res_mut<Brains>();
        const auto& loaded = ctx.res<scene::LoadedLevel>();
        // The race keeps the lobby's bot difficulty as the strength of its catch-up rule.
        const std::uint32_t difficulty = race.catch_up ? race.catch_up->strength : 0;
        return setup_race(brains, loaded.level, loaded.id, race, slots, difficulty);
    };
    stages.bot_stage = [](engine::Ctx& ctx, const drive::RaceRollback& rb, std::uint32_t) {
        auto& brains = ctx.res_mut<Brains>();
        const auto& loaded = ctx.res<scene::LoadedLevel>();
        sync_list(brains, loaded.level, loaded.id, rb.race(), rb.local_slot());
        return step_bots(brains, StepWorld{loaded.level, rb.race()});
    };
}

}  // namespace client::learned
