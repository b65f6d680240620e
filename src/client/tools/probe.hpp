#pragma once
// The collision probe of the viewer: one segment a frame from the camera into the level's
// collision data, with the search the karts use, drawn with the tools' line group and described in
// an overlay text. Runs only while no race is set up.
#include <cstdint>
#include <string>

#include <glm/vec3.hpp>

#include "coll/records.hpp"
#include "engine/app/app.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/render/lines.hpp"
#include "loader/level.hpp"

namespace client::probe {

// Resource.
struct ProbeState {
    coll::Collision search{};
    bool look = false;      // along the view, else straight down
    bool anything = false;  // every quad block counts, else only ground or surface
};

// Marker of the overlay text.
struct ProbeText {};

// World units to level units: x100, halves away from zero, held to the i16 range.
math::SVec3 level_units(glm::vec3 world);

// The names of the set flags that have one, in bit order, joined by single spaces.
std::string flag_names(std::uint16_t flags);

// One probe: searches from `camera` (down, or along `forward` when looking), draws into `gizmos`
// when given one, and returns the overlay text.
std::string run_probe(ProbeState& state, const loader::level::Level& level, glm::vec3 camera, glm::vec3 forward,
                      engine::LineGroup* gizmos);

// F flips look, T flips anything.
void apply_keys(ProbeState& state, const engine::input::Keyboard& keys);

void probe_keys(engine::Ctx& ctx);
void update_probe(engine::Ctx& ctx);
// The overlay: an empty text 8 pixels from the window's left and top edges.
void spawn_probe_text(engine::Ctx& ctx);

class ProbePlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::probe
