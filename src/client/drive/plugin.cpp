#include "client/drive/plugin.hpp"

#include <string>

#include "client/common/command.hpp"
#include "client/effects/confetti.hpp"
#include "client/drive/debug_commands.hpp"
#include "client/kart/smoke.hpp"
#include "client/effects/explosion.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/flash_step.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/hazard_lines.hpp"
#include "client/drive/overlay.hpp"
#include "client/drive/particles.hpp"
#include "client/drive/split_toasts.hpp"
#include "client/drive/systems.hpp"
#include "client/common/scene.hpp"
#include "client/effects/fire.hpp"
#include "client/effects/flash.hpp"
#include "client/effects/fx.hpp"
#include "client/hud/names.hpp"
#include "client/kart/assembly.hpp"
#include "client/kart/upkeep.hpp"
#include "client/common/lobby.hpp"
#include "client/learned/stages.hpp"
#include "client/effects/projectile.hpp"
#include "client/common/toast.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/layout.hpp"

namespace client::drive {

namespace {

constexpr const char* FIXED_NAMES[] = {"tick", "flash", "bodies"};
constexpr const char* UPDATE_NAMES[] = {
    "kart_entities", "kart_rig",  "kart_transforms", "submersion",     "follow",     "debug_commands",
    "object_transforms", "rain_streaks", "weather_width", "weather", "confetti", "spider_threads",
    "spider_shadows", "flash_overlay", "debug_hud", "pomrus", "split_toasts", "reserves", "reward",
};
static_assert(std::size(FIXED_NAMES) == std::size_t(FixedSlot::Count));
static_assert(std::size(UPDATE_NAMES) == std::size_t(UpdateSlot::Count));

// Every kart entity with its motion record, in the order the world keeps them.
std::vector<kart::MotionEntry> motion_entries(engine::Ctx& ctx) {
    std::vector<kart::MotionEntry> out;
    for (auto [motion, slot, own] : ctx.query<kart::KartMotion, kart::KartSlot, engine::Opt<const Kart>>())
        out.push_back(kart::MotionEntry{&motion, &slot, own != nullptr});
    return out;
}

// The smoothed ping to the lobby player in `slot`; none offline or without a measurement.
kart::PingOf ping_of(engine::Ctx& ctx) {
    const auto* lobby = ctx.try_res<lobby::Lobby>();
    if (lobby == nullptr || !lobby->race) return {};
    return [lobby](std::uint64_t slot) -> std::optional<std::chrono::nanoseconds> {
        const auto& keys = lobby->race->keys;
        if (slot >= keys.size()) return std::nullopt;
        const auto it = lobby->ping_smoothed.find(keys[slot]);
        if (it == lobby->ping_smoothed.end()) return std::nullopt;
        return it->second;
    };
}

engine::Condition drive_condition() {
    return [](engine::World& w) { return drive_exists(w); };
}

}  // namespace

void add_presentation(DriveStages& stages) {
    stages.present.emplace_back([](engine::Ctx& ctx, const SteppedFrame& f) {
        auto* drive = ctx.try_res_mut<Drive>();
        const auto* session = ctx.try_res<RaceSession>();
        const auto* loaded = ctx.try_res<scene::LoadedLevel>();
        if (!drive || !session || !session->rollback || !loaded) return;
        const RaceRollback& rb = *session->rollback;
        present::StageFrame frame;
        frame.race = &rb.race();
        frame.karts = f.karts;
        frame.frame = rb.frame() - 1;
        frame.local = rb.local_slot();
        frame.followed = f.followed_slot;
        frame.followed_changed = f.followed_changed;
        frame.camera_step = f.camera_step;
        if (const auto* fx = ctx.try_res<fx::Effects>()) frame.confetti = fx->confetti;
        // The tick's race set-up shows here as the first stepped frame of a new session.
        if (frame.frame == 0) present::race_setup(*drive, loaded->level);
        present::present_frame(*drive, frame, loaded->level);
    });
    stages.freeze.emplace_back([](engine::Ctx& ctx) {
        if (auto* drive = ctx.try_res_mut<Drive>()) present::freeze(*drive);
    });
    add_kart_motion(stages);
}

void add_kart_motion(DriveStages& stages) {
    stages.present.emplace_back([](engine::Ctx& ctx, const SteppedFrame&) {
        const auto* session = ctx.try_res<RaceSession>();
        if (!session || !session->rollback) return;
        const RaceRollback& rb = *session->rollback;
        auto entries = motion_entries(ctx);
        // Watching, the own kart keeps the slot it was given when the race was set up.
        const auto* smoothing = ctx.try_res<kart::Smoothing>();
        kart::update_motions(entries, rb.race(), rb.local_slot(), smoothing ? *smoothing : kart::Smoothing{}, ping_of(ctx));
    });
    // Every kart starts afresh from the new race at once: an online race waits for its start
    // signal with nothing stepped, and its karts must stand where it starts them meanwhile.
    stages.set_up.emplace_back([](engine::Ctx& ctx, const RaceRollback& rb) {
        const auto* session = ctx.try_res<RaceSession>();
        std::optional<std::uint64_t> own = rb.local_slot();
        if (!own && session) own = session->viewed_slot;
        auto entries = motion_entries(ctx);
        kart::start_motions(entries, rb.race(), own);
    });
    // A held offline race shows a still picture: the karts too, not only the camera and the rain.
    stages.freeze.emplace_back([](engine::Ctx& ctx) {
        for (auto [motion] : ctx.query<kart::KartMotion>()) kart::freeze_motion(motion);
    });
    stages.correction.emplace_back([](engine::Ctx& ctx, const std::vector<race::KartSim>& before, std::uint32_t frames) {
        const auto* session = ctx.try_res<RaceSession>();
        if (!session || !session->rollback) return;
        auto entries = motion_entries(ctx);
        kart::correct_motions(entries, session->rollback->race(), before, frames);
    });
}

bool drive_exists(const engine::World& world) { return world.contains_resource<Drive>(); }

engine::SystemSet slot(FixedSlot s) {
    return engine::SystemSet(std::string("client::drive::fixed::") + FIXED_NAMES[std::size_t(s)]);
}

engine::SystemSet slot(UpdateSlot s) {
    return engine::SystemSet(std::string("client::drive::update::") + UPDATE_NAMES[std::size_t(s)]);
}

void DrivePlugin::build(engine::App& app) {
    app.init_resource<flash::Flash>();
    app.init_resource<DriveStages>();
    add_presentation(app.world().resource_mut<DriveStages>());
    app.init_resource<Particles>();
    add_particles(app.world().resource_mut<DriveStages>());
    learned::add_stages(app);
    app.add_message<toast::Toast>();
    // Each place runs after every place before it, so that an empty place keeps the order.
    const auto places = [&app](engine::Schedule schedule, std::size_t count, auto slot_of) {
        for (std::size_t i = 0; i < count; ++i) {
            engine::SetConfig set(slot_of(i));
            set.conditions.push_back(drive_condition());
            for (std::size_t j = 0; j < i; ++j) set.afters.emplace_back(slot_of(j));
            app.configure_sets(schedule, std::move(set));
        }
    };
    places(engine::Schedule::FixedUpdate, std::size_t(FixedSlot::Count), [](std::size_t i) { return slot(FixedSlot(i)); });
    places(engine::Schedule::Update, std::size_t(UpdateSlot::Count), [](std::size_t i) { return slot(UpdateSlot(i)); });
    app.configure_sets(engine::Schedule::Update, engine::SetConfig(KART_GROUP)
                                                     .after(slot(UpdateSlot::KartTransforms))
                                                     .after(slot(UpdateSlot::Follow))
                                                     .run_if(drive_condition()));
    app.configure_sets(engine::Schedule::PostUpdate,
                       engine::SetConfig(SMOKE_PAIR).before(engine::transform_propagate).run_if(drive_condition()));
    app.add_systems(engine::Schedule::FixedUpdate, engine::system(tick).in_set(slot(FixedSlot::Tick)));
    app.add_systems(engine::Schedule::FixedUpdate, engine::system(step_flash).in_set(slot(FixedSlot::Flash)));
    app.add_systems(engine::Schedule::FixedUpdate,
                    engine::system(&projectile::update_objects).in_set(slot(FixedSlot::Bodies)));
    app.add_systems(engine::Schedule::FixedUpdate,
                    engine::systems(&explosion::spawn_explosions, &explosion::animate_explosions).chain().in_set(slot(FixedSlot::Bodies)));
    app.add_systems(engine::Schedule::Update,
                    engine::system(&projectile::place_objects).in_set(slot(UpdateSlot::ObjectTransforms)));
    app.add_systems(engine::Schedule::Update,
                    engine::system(static_cast<void (*)(engine::Ctx&)>(&rain_streaks))
                        .run_if([](engine::World& w) { return fx::effects_rain(w); })
                        .in_set(slot(UpdateSlot::RainStreaks)));
    app.add_systems(engine::Schedule::Update, engine::system(spider_threads).in_set(slot(UpdateSlot::SpiderThreads)));
    app.add_systems(engine::Schedule::Update, engine::system(follow::follow).in_set(slot(UpdateSlot::Follow)));
    app.add_systems(engine::Schedule::Update, engine::system(split_toasts).in_set(slot(UpdateSlot::SplitToasts)));
    app.add_message<command::Action>();
    app.add_systems(engine::Schedule::Update, engine::system(hud_toggle));
    app.add_systems(engine::Schedule::Update, engine::system(debug_commands).in_set(slot(UpdateSlot::DebugCommands)));
    app.add_systems(engine::Schedule::Startup, overlay::spawn_overlay);
    // The tags read the karts where this frame draws them: after propagation, before the text and
    // the layout take in what they set.
    app.add_systems(engine::Schedule::PostUpdate, engine::system(names::show_names)
                                                      .after(engine::transform_propagate)
                                                      .before(engine::ui::UiSystems::Prepare)
                                                      .run_if(drive_condition()));
    app.add_systems(engine::Schedule::Update, engine::system(&fire::update_sprites).in_set(KART_GROUP));
    app.add_systems(engine::Schedule::Update, engine::system(&confetti::show_confetti).in_set(slot(UpdateSlot::Confetti)));
    app.add_systems(engine::Schedule::Update, engine::system(flash::show_flash).in_set(slot(UpdateSlot::FlashOverlay)));
    app.add_systems(engine::Schedule::PostUpdate, engine::system(&exhaust::update_smoke).in_set(SMOKE_PAIR));
    app.add_systems(engine::Schedule::PostUpdate, engine::system(&exhaust::update_spark_lines).in_set(SMOKE_PAIR));
    app.add_systems(engine::Schedule::Update, engine::system(overlay::show_debug_hud).in_set(slot(UpdateSlot::DebugHud)));
    app.add_systems(engine::Schedule::Update, engine::system(overlay::show_pomrus).in_set(slot(UpdateSlot::Pomrus)));
    app.add_systems(engine::Schedule::Update, engine::system(overlay::show_reserves).in_set(slot(UpdateSlot::Reserves)));
    app.add_systems(engine::Schedule::Update, engine::system(overlay::show_reward).in_set(slot(UpdateSlot::Reward)));
    if (!app.has_plugin<kart::KartPlugin>()) app.add_plugin(kart::KartPlugin{});
    if (!app.has_plugin<fx::FxPlugin>()) app.add_plugin(fx::FxPlugin{});
}

}  // namespace client::drive
