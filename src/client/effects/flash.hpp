#pragma once
// The screen flash: its intensity in the previous and the current step (4095 = full white), which
// the overlay blends by the fixed clock's overstep.
#include "client/common/flash.hpp"

namespace client::flash {

// Marks the flash's full-window node.
struct Overlay {};

// The node's opacity `f` (0..1) of the way from the previous to the current race frame.
float flash_alpha(const Flash& flash, float f);

}  // namespace client::flash

namespace engine {
class Ctx;
}

namespace client::flash {

// System: spawns the white node on its first run, then sets its opacity every frame.
void show_flash(engine::Ctx& ctx);
// Fixed-step system of the viewer, where no race steps the flash: it fades by fixed steps.
void fade_without_race(engine::Ctx& ctx);

}  // namespace client::flash
