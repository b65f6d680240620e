/*
 * Shows the viewed racer's weapon with its quantity, and two glints behind it. Both systems spawn
 * their entities on a run that finds none and refresh them on later runs, taking what to show from
 * weapon_view and shine_view. The weapon system makes the images and stores them as WeaponImages;
 * the shine system does nothing until that resource exists, so the two need no fixed order. Each
 * advances its own clock, which stops while the race is held.
 */
#include "client/hud/weapon.hpp"

#include "client/common/figures.hpp"
#include "client/common/racer_pack.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/race_view.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/pixel.hpp"
#include "client/common/scene.hpp"
#include "engine/render/camera.hpp"
#include "render/weapons.hpp"

namespace client::weapon {

namespace {

using engine::ui::px;

// The game time of the engine, but standing while the race is held, so that the roulette and the
// glints stand with the race as the karts do. Each system keeps its own.
struct ShownClock {
    engine::Duration elapsed{0};
};

// Each call adds the frame's delta to the calling system's clock, so a system may call it only
// once per run.
float elapsed_seconds(engine::Ctx& ctx) {
    auto& clock = ctx.local<ShownClock>();
    const auto* t = ctx.try_res<engine::VirtualTime>();
    if (t != nullptr && !drive::race_held(ctx.try_res<drive::Drive>())) clock.elapsed += t->delta;
    return engine::seconds_f32(clock.elapsed);
}

// The left edge sits at half the parent's width, so a margin of minus half the node's width
// centres it: 86.4 wide takes -43.2. Another margin shifts the node sideways, as the second glint
// does.
engine::ui::Node centred(float top, float w, float h, float margin_left) {
    engine::ui::Node n = hud::absolute(engine::ui::percent(50), px(top));
    n.width = px(w);
    n.height = px(h);
    n.margin.left = px(margin_left);
    return n;
}

}  // namespace

void update_weapon_hud(engine::Ctx& ctx) {
    const auto* vram = ctx.try_res<scene::LevelVram>();
    if (ctx.try_res<drive::RaceSession>() == nullptr || vram == nullptr || ctx.try_res<engine::Assets<engine::Image>>() == nullptr)
        return;
    if (ctx.query<engine::Entity, engine::With<WeaponHud>>().count() == 0) {
        WeaponImages images;
        // The images outlive the entities, so a later spawn reuses them instead of adding them
        // again.
        if (const auto* made = ctx.try_res<WeaponImages>()) {
            images = *made;
        } else {
            const auto& icons = hud::racer_pack_icons();
            images.sheet = hud::add_image(ctx, render::weapons::weapon_sheet(icons, vram->vram), engine::Sampler::nearest());
            images.glint = hud::add_image(ctx, render::weapons::glint_image(icons, vram->vram), engine::Sampler::nearest());
            ctx.commands().insert_resource(images);
        }
        auto& cmd = ctx.commands();
        const engine::Entity e = cmd.spawn(WeaponHud{}, centred(23.5f, 86.4f, 86.4f, -43.2f), engine::ui::ImageNode{images.sheet},
                                           engine::Visibility::Hidden);
        cmd.spawn(engine::ChildOf{e}, Quantity{}, hud::absolute(px(0), px(0)),
                  hud::hud_text("", font::FontKind::Small, hud::WHITE_TOP, hud::WHITE_BOTTOM));
        return;
    }
    const auto v = hud::viewed(ctx);
    if (!v) return;
    const WeaponView view = weapon_view(v->driver, v->race.records.frame, elapsed_seconds(ctx));
    for (auto [image, vis] : ctx.query<engine::Mut<engine::ui::ImageNode>, engine::Mut<engine::Visibility>, engine::With<WeaponHud>>()) {
        vis.set_if_neq(hud::shown_if(view.visible));
        // Without a cell the last picture stays. Cells are 48 by 32 and stacked downwards, so cell
        // 3 covers y from 96 to 128.
        if (view.cell) {
            const float y = 32.0f * static_cast<float>(*view.cell);
            const engine::ui::Rect rect{{0.0f, y}, {48.0f, y + 32.0f}};
            if (image.read().rect != rect) image.write().rect = rect;
        }
    }
    for (auto [text] : ctx.query<engine::Mut<font::ZkrText>, engine::With<Quantity>>()) hud::set_text(text, view.count);
}

void update_shine(engine::Ctx& ctx) {
    const auto* images = ctx.try_res<WeaponImages>();
    if (images == nullptr || ctx.try_res<drive::RaceSession>() == nullptr) return;
    if (ctx.query<engine::Entity, engine::With<Shine>>().count() == 0) {
        auto& cmd = ctx.commands();
        // This glint shares the weapon's centre: -1.3063 plus half of 136.0125 is 66.7, the same
        // as 23.5 plus half of 86.4. The negative depth puts it behind the weapon picture.
        cmd.spawn(Shine{0}, centred(-1.3063f, 137.475f, 136.0125f, -68.7375f), engine::ui::ImageNode{images->glint},
                  engine::ui::GlobalZIndex{-1}, engine::Visibility::Hidden);
        cmd.spawn(Shine{1}, centred(17.3297f, 80.1937f, 79.3406f, 95.9031f), engine::ui::ImageNode{images->glint},
                  engine::ui::GlobalZIndex{-1}, engine::Visibility::Hidden);
        return;
    }
    const auto v = hud::viewed(ctx);
    if (!v) return;
    const ShineView view = shine_view(v->driver, elapsed_seconds(ctx));
    // The first active Present camera is taken, and failing that the first perspective camera of
    // order 0. If neither is found, the glints keep the camera they have.
    std::optional<engine::Entity> target;
    for (auto [e, cam] : ctx.query<engine::Entity, const engine::Camera, engine::With<pixel::Present>>())
        if (!target && cam.active) target = e;
    if (!target)
        for (auto [e, cam] : ctx.query<engine::Entity, const engine::Camera>())
            if (!target && cam.order == 0 && std::holds_alternative<engine::Perspective>(cam.projection)) target = e;
    const float g = view.brightness;
    for (auto [e, shine, image, vis, camera] :
         ctx.query<engine::Entity, const Shine, engine::ui::ImageNode, engine::Visibility, engine::Opt<const engine::ui::UiTargetCamera>>()) {
        // The component is inserted only if it is absent or names another camera, which spares a
        // command on each run.
        if (target && (camera == nullptr || camera->camera != *target))
            ctx.commands().entity(e).insert(engine::ui::UiTargetCamera{*target});
        // The mask keeps the index at 0 or 1, whatever which holds.
        vis = hud::shown_if(view.shown[shine.which & 1]);
        image.color = hud::srgb(g, g, g);
    }
}

void WeaponPlugin::build(engine::App& app) {
    // Neither system has a run condition; each returns early by itself without a RaceSession.
    app.add_systems(engine::Schedule::Update, update_weapon_hud);
    app.add_systems(engine::Schedule::Update, update_shine);
}

}  // namespace client::weapon
