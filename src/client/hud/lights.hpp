#pragma once
// The four start lamps that slide down at the start of a lobby race, light one per second of the
// countdown and slide back up half a second after the start.
#include <cstdint>

#include "engine/assets/assets.hpp"
#include "engine/engine.hpp"
#include "engine/render/image.hpp"

namespace client::lights {

// Resource: the lamp strip once built.
struct LightStrip {
    engine::Handle<engine::Image> image;
};
struct Lights {};
struct Light {
    std::uint64_t index = 0;
};

void show_start_lights(engine::Ctx& ctx);

class LightsPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::lights
