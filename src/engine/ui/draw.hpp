#pragma once
// The UI's part of the frame packet: every shown node's shadow, background, border, image, text
// and material as quads in drawing order, clipped on the CPU, in physical pixels of its target,
// batched while consecutive quads sample the same thing.
#include <vector>

#include "engine/ecs/world.hpp"
#include "engine/render/packet.hpp"

namespace engine::ui {

// A node drawn by a UI material (see render/ui_material.hpp) over its border box.
struct MaterialNode {
    Handle<UiMaterial> material;
};

// One pass per UI camera (and one of its own for the window when no camera draws UI).
std::vector<render::UiPass> build_ui_passes(const World& world);

}  // namespace engine::ui
