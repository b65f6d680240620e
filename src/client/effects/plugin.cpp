#include "client/effects/plugin.hpp"

#include "client/drive/plugin.hpp"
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
    app.add_systems(Schedule::FixedUpdate,
                    engine::systems(&explosion::spawn_explosions, &explosion::animate_explosions).chain().in_set(slot(FixedSlot::Bodies)));
    app.add_systems(Schedule::Update, engine::system(&projectile::place_objects).in_set(slot(UpdateSlot::ObjectTransforms)));
    app.add_systems(Schedule::Update, engine::system(&fire::update_sprites).in_set(drive::KART_GROUP));
    app.add_systems(Schedule::Update, engine::system(&confetti::show_confetti).in_set(slot(UpdateSlot::Confetti)));
    app.add_systems(Schedule::Update, engine::system(flash::show_flash).in_set(slot(UpdateSlot::FlashOverlay)));
    app.add_systems(Schedule::Update, engine::system(&weather::set_rain_width).in_set(slot(UpdateSlot::WeatherWidth)));
    app.add_systems(Schedule::Update, engine::system(&weather::draw_rain)
                                          .run_if([](engine::World& w) { return fx::effects_weather(w); })
                                          .in_set(slot(UpdateSlot::Weather)));
}

}  // namespace client::effects
