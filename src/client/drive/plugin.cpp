/*
 * Sets up the drive in the app: registers its resources, names and orders the slots, and adds the
 * systems that run in them. The presentation of a stepped frame is not a system of its own but a
 * callback in DriveStages, which build fills with the particle and presentation stages. A held
 * race runs the freeze callbacks instead, which make previous values equal to current ones. The
 * slot functions turn an enum value into the set name by which systems are ordered.
 */
#include "client/drive/plugin.hpp"

#include <string>

#include "client/common/command.hpp"
#include "client/drive/debug_commands.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/flash_step.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/hazard_lines.hpp"
#include "client/drive/overlay.hpp"
#include "client/drive/particles.hpp"
#include "client/drive/split_toasts.hpp"
#include "client/drive/systems.hpp"
#include "client/common/scene.hpp"
#include "client/common/effects.hpp"
#include "client/common/flash.hpp"
#include "client/common/lobby.hpp"
#include "client/common/toast.hpp"
#include "engine/transform/transform.hpp"

namespace client::drive {

namespace {

// Indexed by slot number, so the order must match the enum; a swap still compiles and only gives
// two sets each other's names.
constexpr const char* FIXED_NAMES[] = {"tick", "flash", "bodies"};
constexpr const char* UPDATE_NAMES[] = {
    "kart_entities", "kart_rig",  "kart_transforms", "submersion",     "follow",     "debug_commands",
    "object_transforms", "rain_streaks", "weather_width", "weather", "confetti", "spider_threads",
    "spider_shadows", "flash_overlay", "debug_hud", "pomrus", "split_toasts", "reserves", "reward",
};
// Checks only the lengths: a slot added without a name would make slot() read past the table.
static_assert(std::size(FIXED_NAMES) == std::size_t(FixedSlot::Count));
static_assert(std::size(UPDATE_NAMES) == std::size_t(UpdateSlot::Count));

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
        // The rollback's counter has moved on by the time a stage runs: after the first step it is
        // 1 and the stepped frame is 0, which triggers the set-up below.
        frame.frame = rb.frame() - 1;
        frame.local = rb.local_slot();
        frame.followed = f.followed_slot;
        frame.followed_changed = f.followed_changed;
        frame.camera_step = f.camera_step;
        if (const auto* fx = ctx.try_res<fx::Effects>()) frame.confetti = fx->confetti;
        // The tick's race set-up shows here as the first stepped frame of a new session.
        if (frame.frame == 0) present::race_setup(*drive, loaded->level);
        // Must follow the set-up, which replaces the camera and weather that this call then
        // advances.
        present::present_frame(*drive, frame, loaded->level);
    });
    stages.freeze.emplace_back([](engine::Ctx& ctx) {
        if (auto* drive = ctx.try_res_mut<Drive>()) present::freeze(*drive);
        // The flash fades by race frames: held, it stays as the last one left it.
        if (auto* flash = ctx.try_res_mut<flash::Flash>()) flash->previous = flash->current;
    });
}

bool drive_exists(const engine::World& world) { return world.contains_resource<Drive>(); }

bool race_held(const Drive* drive) { return drive != nullptr && drive->tick.frozen; }

float shown_fraction(const engine::FixedTime& fixed, const Drive* drive) {
    // A held race returns 0 so that blends rest on the previous value, which the freeze stages
    // have made equal to the current one; with no Drive the clock's own fraction is used.
    return race_held(drive) ? 0.0f : fixed.overstep_fraction();
}

engine::SystemSet slot(FixedSlot s) {
    // The prefix keeps the fixed and update sets apart. Count is not a slot: it would index one
    // past the table.
    return engine::SystemSet(std::string("client::drive::fixed::") + FIXED_NAMES[std::size_t(s)]);
}

engine::SystemSet slot(UpdateSlot s) {
    return engine::SystemSet(std::string("client::drive::update::") + UPDATE_NAMES[std::size_t(s)]);
}

void DrivePlugin::build(engine::App& app) {
    app.init_resource<flash::Flash>();
    app.init_resource<DriveStages>();
    // DriveStages must be initialised before this line takes it. add_particles later inserts at
    // the front, so a stepped frame runs particles first, then presentation.
    add_presentation(app.world().resource_mut<DriveStages>());
    app.init_resource<Particles>();
    add_particles(app.world().resource_mut<DriveStages>());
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
    // The group waits only for the kart transforms and the camera; no order is set here against
    // the slots after Follow.
    app.configure_sets(engine::Schedule::Update, engine::SetConfig(KART_GROUP)
                                                     .after(slot(UpdateSlot::KartTransforms))
                                                     .after(slot(UpdateSlot::Follow))
                                                     .run_if(drive_condition()));
    app.configure_sets(engine::Schedule::PostUpdate,
                       engine::SetConfig(SMOKE_PAIR).before(engine::transform_propagate).run_if(drive_condition()));
    app.add_systems(engine::Schedule::FixedUpdate, engine::system(tick).in_set(slot(FixedSlot::Tick)));
    app.add_systems(engine::Schedule::FixedUpdate, engine::system(step_flash).in_set(slot(FixedSlot::Flash)));
    // Needs both conditions: the slot's Drive and effects that show rain. The cast names the
    // signature that takes only a Ctx.
    app.add_systems(engine::Schedule::Update,
                    engine::system(static_cast<void (*)(engine::Ctx&)>(&rain_streaks))
                        .run_if([](engine::World& w) { return fx::effects_rain(w); })
                        .in_set(slot(UpdateSlot::RainStreaks)));
    app.add_systems(engine::Schedule::Update, engine::system(spider_threads).in_set(slot(UpdateSlot::SpiderThreads)));
    app.add_systems(engine::Schedule::Update, engine::system(follow::follow).in_set(slot(UpdateSlot::Follow)));
    app.add_systems(engine::Schedule::Update, engine::system(split_toasts).in_set(slot(UpdateSlot::SplitToasts)));
    app.add_message<command::Action>();
    // In no slot, so it gets neither the Drive condition nor an order against the others: it also
    // runs outside a race.
    app.add_systems(engine::Schedule::Update, engine::system(hud_toggle));
    app.add_systems(engine::Schedule::Update, engine::system(debug_commands).in_set(slot(UpdateSlot::DebugCommands)));
    app.add_systems(engine::Schedule::Startup, overlay::spawn_overlay);
    app.add_systems(engine::Schedule::Update, engine::system(overlay::show_debug_hud).in_set(slot(UpdateSlot::DebugHud)));
    app.add_systems(engine::Schedule::Update, engine::system(overlay::show_pomrus).in_set(slot(UpdateSlot::Pomrus)));
    app.add_systems(engine::Schedule::Update, engine::system(overlay::show_reserves).in_set(slot(UpdateSlot::Reserves)));
}

}  // namespace client::drive
