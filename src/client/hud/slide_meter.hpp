#pragma once
// The drift-boost bar in the lower right corner: it fills leftwards as the viewed racer's turbo
// room runs down, green while plenty is left and red from the kart's warning level on.
#include "engine/engine.hpp"

namespace client::slide_meter {

struct SlideMeter {};
struct Fill {};

void update_slide_meter(engine::Ctx& ctx);

class SlideMeterPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::slide_meter
