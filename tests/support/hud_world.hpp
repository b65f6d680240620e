/*
 * Sets up an application with the resources and entities the HUD reads, then lets a test advance
 * it one frame at a time and look up HUD nodes by marker type. The constructor paints the VRAM,
 * builds a level that points into it, fills the race and lobby for the same eight karts and adds
 * the HUD plugins last. After that a test changes the race through race(), calls frame() and reads
 * the outcome with visibility(), count() or text().
 */
#pragma once
// A headless application with the whole HUD over a synthetic eight-kart lobby race: a level with
// a map view and map icons, the racer pack's HUD icons, the chase camera, the karts and a lobby
// record. Header-only: its users link the client library.
#include "client/drive/drive.hpp"
#include "client/common/font.hpp"
#include "client/common/figures.hpp"
#include "client/startup/hud_plugins.hpp"
#include "client/common/racer_pack.hpp"
#include "client/hud/laps.hpp"
#include "client/common/lobby.hpp"
#include "client/hud/lights.hpp"
#include "client/hud/minimap.hpp"
#include "client/drive/follow.hpp"
#include "client/common/pose.hpp"
#include "client/hud/leaderboard.hpp"
#include "client/hud/names.hpp"
#include "client/common/pixel.hpp"
#include "client/hud/pomru_icon.hpp"
#include "client/hud/tracker.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"
#include "engine/text/plugin.hpp"
#include "engine/window/window.hpp"
#include "client/menus/pause/menu.hpp"
#include "client/hud/place.hpp"
#include "client/common/scene.hpp"
#include "client/hud/slide_meter.hpp"
#include "client/hud/speedometer.hpp"
#include "client/common/toast.hpp"
#include "client/hud/weapon.hpp"
#include "client/hud/wrong_way.hpp"
#include "engine/render/ui_material.hpp"
#include "engine/transform/transform.hpp"
#include "support/hud_vram.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/model_builder.hpp"


namespace support {

using engine::Entity;


using engine::Entity;

// A level payload with a map view and, at the end, an icon table of icons 3 and 4 (word 60).
inline std::vector<std::uint8_t> level_with_map(const support::HudVram&) {
    // The HudVram argument is not read: the icons use its fixed CLUT and page values, and the
    // caller paints the texels they cover.
    support::LevSpec desc = support::drivable_lev_spec();
    desc.map_view = std::array<std::int16_t, 10>{1000, 1000, -1000, -1000, 100, 50, 300, 120, 0, 0};
    support::ByteWriter out;
    // The level may end on any byte; the table has to start on a word boundary.
    out.bytes = support::build_lev(desc).bytes;
    while (out.size() % 4 != 0) out.u8(0);
    const auto icon = [](std::uint32_t id, std::uint8_t u, std::uint8_t w, std::uint8_t h) {
        support::IconSpec s;
        s.id = id;
        s.name = "map" + std::to_string(id);
        // Corners in the order top left, top right, bottom left, bottom right, as HudVram::icon
        // gives them.
        s.placement.uv = {{{u, 0}, {std::uint8_t(u + w), 0}, {u, h}, {std::uint8_t(u + w), h}}};
        s.placement.clut = support::HudVram::CLUT;
        s.placement.tpage = support::HudVram::tpage(3);
        return s;
    };
    const std::uint32_t table = support::write_icon_table(out, {icon(3, 0, 20, 10), icon(4, 32, 30, 20)});
    // The table's offset is known only now, so it is patched into the finished header, low byte
    // first.
    for (int k = 0; k < 4; ++k) out.bytes[60 + k] = static_cast<std::uint8_t>(table >> (8 * k));
    return out.bytes;
}

struct HudWorld {
    engine::App app;
    support::HudVram vram;

    HudWorld() {
        // Painting comes first: the level's VRAM below is copied from this one, and texels painted
        // after that copy would not reach it.
        auto icons = support::hud_icons(vram);
        // One green block under both map icons: icon 3 covers columns 0 to 20 and icon 4 columns
        // 32 to 62, at most 20 rows high. The HUD cells end on page 2 and the digit strip starts
        // at row 192, so nothing is overpainted.
        vram.paint(3, 0, 0, 62, 20, support::GREEN);
        loader::icon::IconGroup dots{"dots", 5, {}};
        for (std::uint32_t i = 0; i < 51; ++i) dots.icons.push_back(support::HudVram::icon(i, "", 0, 0, 0, 4, 3));
        loader::icon::IconGroup fruit{"fruit", 11, {support::HudVram::icon(1, "", 0, 0, 0, 12, 9)}};
        client::hud::use_racer_pack_icons(icons, {dots, fruit});

        auto& w = app.world();
        // The asset stores must exist before the digit images are added further down.
        w.init_resource<engine::Assets<engine::Image>>();
        w.init_resource<engine::Assets<engine::UiMaterial>>();
        w.init_resource<engine::Assets<engine::Mesh>>();
        w.init_resource<engine::Assets<engine::Material>>();
        engine::Window window;
        window.physical_width = 1280;
        window.physical_height = 720;
        w.insert_resource(window);
        w.insert_resource(client::pixel::TargetSize{640, 360, 1280, 720, 1, 2});
        // The chase camera 10 units behind the origin, and the viewed kart there.
        const engine::Transform eye = engine::Transform::from_xyz(0, 2, 10);
        // The global transform is given along with the local one, so the camera's place is right
        // before any update has run.
        w.spawn(engine::Camera{}, client::drive::follow::ChaseCamera{}, eye, engine::GlobalTransform{eye.matrix()});
        w.spawn(client::drive::Kart{}, engine::Transform{}, engine::GlobalTransform{});
        const auto payload = level_with_map(vram);
        w.insert_resource(client::scene::LoadedLevel{support::parse_lev(payload), 0});
        client::scene::LevelVram lv;
        // The raw bytes go in beside the parsed level, both from one payload, so offsets found in
        // the one hold in the other.
        lv.dram.payload = payload;
        lv.vram = vram.vram;
        w.insert_resource(std::move(lv));

        race::Race race;
        race.karts.resize(8);
        race.records = vehicle::LapRecords(8, 3);
        // frame() takes 32 off each time, so the countdown reaches 0 on the 120th frame.
        race.countdown = 3840;
        for (std::size_t i = 0; i < 8; ++i) {
            // The karts are spread so that no two coincide: kart 3 stands at x = -1, z = -9.
            const auto at = engine::Transform::from_xyz(static_cast<float>(i) - 4.0f, 0, -static_cast<float>(i) * 3);
            w.spawn(client::kart::KartSlot{i}, at, engine::GlobalTransform{at.matrix()});
            auto& d = race.karts[i].driver;
            d.character = static_cast<std::uint8_t>(i);
            // Ranks run against the slots: kart 0 has rank 7 and kart 7 rank 0, so a mix-up of
            // slot and rank shows.
            d.driver_rank = static_cast<std::int16_t>(7 - i);
            // The race position has 8 fractional bits and is set apart from the transform above:
            // kart 3 gets 300 << 8 = 76800.
            d.pos_curr = {static_cast<std::int32_t>(i) * 100 << 8, 0, 0};
            d.held_item_id = 15;
        }
        client::drive::RaceSession session;
        // The race is moved into the session; from here on it is reached through race().
        session.rollback.emplace(std::move(race), 8, 0, false);
        w.insert_resource(std::move(session));

        client::lobby::Lobby lobby;
        client::lobby::LobbyRace lr;
        // The same character numbers as the drivers above, slot by slot.
        lr.characters = {0, 1, 2, 3, 4, 5, 6, 7};
        lr.names = {"a", "b", "c", "d", "e", "f", "g", "h"};
        lr.keys = lr.names;
        lr.loaded = true;
        lobby.race = lr;
        w.insert_resource(std::move(lobby));
        w.insert_resource(client::pause::PauseMenu{});
        w.insert_resource(client::drive::Drive{});

        client::place::BigDigits digits;
        auto& images = w.resource_mut<engine::Assets<engine::Image>>();
        for (int i = 0; i < 8; ++i) digits.digits.push_back({images.add(engine::Image::solid(40, 60, 255, 0, 0, 255)), 25, 45});
        w.insert_resource(std::move(digits));

        app.add_plugin(client::hud::HudPlugins{});
        app.add_systems(engine::Schedule::Update, client::names::show_names);
        // A fixed step of a thirtieth of a second in place of the real clock, so runs repeat.
        w.resource_mut<engine::TimeUpdate>().manual = std::chrono::nanoseconds(33'333'333);
    }
    // A reference into the session resource, not a copy: writes to it change what the next update
    // sees.
    race::Race& race() { return app.world().resource_mut<client::drive::RaceSession>().rollback->race_mut(); }
    // One displayed frame after one race frame.
    void frame() {
        // The race moves on before the update, so the HUD draws this frame's values. The countdown
        // stops at -960, after 150 frames, and race time starts with the frame that brings it to
        // 0, which already counts 32.
        race::Race& r = race();
        ++r.records.frame;
        if (r.countdown > -960) r.countdown -= 32;
        if (r.countdown <= 0) r.records.race_time += 32;
        app.update();
    }
    // The first entity with the marker decides; further ones are not looked at.
    template <class Marker>
    engine::Visibility visibility() {
        auto& w = app.world();
        for (auto [v] : engine::Query<const engine::Visibility, engine::With<Marker>>(w)) return v;
        return engine::Visibility::Visible;  // no such entity: a value no HUD node is given
    }
    template <class Marker>
    std::size_t count() {
        return engine::Query<Entity, engine::With<Marker>>(app.world()).count();
    }
    template <class Marker>
    std::string text() {
        for (auto [t] : engine::Query<const client::font::ZkrText, engine::With<Marker>>(app.world())) return t.text;
        return "<none>";
    }
};

}  // namespace support
