#include "client/effects/plugin.hpp"

#include "client/drive/drive.hpp"
#include "client/drive/plugin.hpp"
#include "client/drive/systems.hpp"
#include "client/effects/confetti.hpp"
#include "client/effects/explosion.hpp"
#include "client/effects/fire.hpp"
#include "client/effects/flash.hpp"
#include "client/effects/fx.hpp"
#include "client/effects/projectile.hpp"
#include "client/effects/weather.hpp"

namespace client::effects {

void RaceEffectsPlugin::build(engine::App& app) {
    using drive::FixedSlot;
    using drive::slot;
    using drive::UpdateSlot;
    using engine::Schedule;
    app.add_systems(Schedule::FixedUpdate, engine::system(&projectile::update_objects).in_set(slot(FixedSlot::Bodies)));
    app.world().resource_mut<drive::DriveStages>().freeze.emplace_back(&projectile::hold_objects);
    app.add_systems(Schedule::FixedUpdate,
                    engine::systems(&explosion::spawn_explosions, &explosion::animate_explosions).chain().in_set(slot(FixedSlot::Bodies)));
    app.add_systems(Schedule::Update, engine::system(&projectile::place_objects).in_set(slot(UpdateSlot::ObjectTransforms)));
    app.add_systems(Schedule::Update, engine::system(&fire::update_sprites).in_set(drive::KART_GROUP));
    app.add_systems(Schedule::Update, engine::system(&confetti::show_confetti).in_set(slot(UpdateSlot::Confetti)));
    // The flash is tried from the effects panel, so it shows wherever the panel works, the viewer
    // too, where it fades by itself. The drive's places run only in a race, so it stands outside
    // them, after every place before its own and before every one after (a place may be empty).
    engine::SystemConfigs overlay = engine::system(flash::show_flash).run_if([](engine::World& w) { return fx::panel_works(w); });
    for (std::size_t i = 0; i < std::size_t(UpdateSlot::Count); ++i) {
        if (i < std::size_t(UpdateSlot::FlashOverlay)) overlay = engine::system(std::move(overlay).after(slot(UpdateSlot(i))));
        if (i > std::size_t(UpdateSlot::FlashOverlay)) overlay = engine::system(std::move(overlay).before(slot(UpdateSlot(i))));
    }
    app.add_systems(Schedule::Update, std::move(overlay));
    app.add_systems(Schedule::FixedUpdate, engine::system(flash::fade_without_race).run_if([](engine::World& w) {
        return !drive::drive_exists(w) && fx::panel_works(w);
    }));
    app.add_systems(Schedule::Update, engine::system(&weather::set_rain_width).in_set(slot(UpdateSlot::WeatherWidth)));
    app.add_systems(Schedule::Update, engine::system(&weather::draw_rain)
                                          .run_if([](engine::World& w) { return fx::effects_weather(w); })
                                          .in_set(slot(UpdateSlot::Weather)));
}

}  // namespace client::effects
