#include "client/effects/flash.hpp"

#include "client/drive/flash_step.hpp"

#include "engine/ecs/query.hpp"
#include "engine/ecs/system.hpp"
#include "engine/time/time.hpp"
#include "engine/ui/node.hpp"

namespace client::flash {

float flash_alpha(const Flash& flash, float f) {
    const float p = static_cast<float>((flash.previous >> 4) & 255) / 255.0f;
    const float c = static_cast<float>((flash.current >> 4) & 255) / 255.0f;
    return p * (1.0f - f) + c * f;
}

void show_flash(engine::Ctx& ctx) {
    const auto* flash = ctx.try_res<Flash>();
    const auto* fixed = ctx.try_res<engine::FixedTime>();
    if (!flash || !fixed) return;
    bool found = false;
    for (auto [bg] : ctx.query<engine::ui::BackgroundColor, engine::With<Overlay>>()) {
        // Written every frame, also at 0, so the node always shows this frame's value.
        bg.color = engine::LinearRgba{1.0f, 1.0f, 1.0f, flash_alpha(*flash, fixed->overstep_fraction())};
        found = true;
        break;
    }
    if (found) return;
    engine::ui::Node node;
    node.width = engine::ui::percent(100.0f);
    node.height = engine::ui::percent(100.0f);
    // Under the HUD's roots at z 0; no picking marker, so the pointer passes through.
    ctx.commands().spawn(Overlay{}, node, engine::ui::BackgroundColor{engine::LinearRgba{1.0f, 1.0f, 1.0f, 0.0f}},
                         engine::ui::GlobalZIndex{-2});
}

void fade_without_race(engine::Ctx& ctx) {
    if (auto* flash = ctx.try_res_mut<Flash>()) drive::fade_flash(*flash);
}

}  // namespace client::flash
