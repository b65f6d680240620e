#pragma once
// UI materials: one quad over a node drawn by a fragment shader of its own. Every UI material
// shares the vertex stage, which hands the fragment stage
//     layout(location = 0) in vec4 color;   // white
//     layout(location = 1) in vec2 uv;      // 0,0 at the node's top-left corner, 1,1 at the bottom-right
// and binds, in descriptor set 1,
//     binding 0: a uniform block (std140) with the material's `uniform` bytes,
//     binding 1: a combined image sampler with `texture` (white when empty) and its sampler.
// The fragment stage writes `layout(location = 0) out vec4` in linear light. Shaders are GLSL
// compiled by glslc at build time; `fragment` holds the SPIR-V words.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/assets/assets.hpp"
#include "engine/render/image.hpp"

namespace engine {

enum class UiBlend : std::uint8_t {
    Alpha,          // colour x alpha + target x (1 - alpha)
    Premultiplied,  // colour + target x (1 - alpha)
};

struct UiMaterial {
    // Shared between materials of one kind, so that they share one pipeline.
    std::shared_ptr<const std::vector<std::uint32_t>> fragment;
    std::vector<std::byte> uniform;  // std140; at most 64 KiB
    Handle<Image> texture;
    UiBlend blend = UiBlend::Alpha;
};

}  // namespace engine
