#pragma once
// The optional speedometer in the lower right corner: the dial, a needle drawn by a material of
// its own from the viewed racer's speed, and the jump meter's bar and three digits. Hidden at
// start; the speedometer control or a gamepad's north button toggles it once the countdown runs.
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/assets/assets.hpp"
#include "engine/engine.hpp"
#include "engine/render/image.hpp"
#include "engine/render/ui_material.hpp"
#include "render/speedometer.hpp"

namespace client::speedometer {

// Resource.
struct ShowSpeedometer {
    bool show = false;
};

// The needle's material: the 32-byte corner block, alpha-blended.
struct NeedleMaterial {
    render::speedometer::Needle needle;
    engine::UiMaterial material() const;
};

// Resource: the pictures, made once.
struct SpeedometerAssets {
    std::vector<engine::Handle<engine::Image>> digits;  // empty without the pack's digit icon
    engine::Handle<engine::Image> dial;
    engine::Handle<engine::UiMaterial> needle;
};

// The dial and the panel above it.
struct Part {};
// 0 whole seconds, 1 tenths, 2 hundredths.
struct DigitSlot {
    std::uint8_t index = 0;
};
struct BarFill {};

void toggle_speedometer(engine::Ctx& ctx);
void update_speedometer(engine::Ctx& ctx);

class SpeedometerPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::speedometer
