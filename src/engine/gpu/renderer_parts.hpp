/*
 * Translates the engine's material and sampler settings into Vulkan values and records a catch-all
 * barrier between GPU passes. The translators are pure functions with no shared state, so they can
 * be called in any order; only the barrier touches a command buffer. The unnamed namespace gives
 * every source file that includes this header its own copy.
 */
#pragma once
// What the renderer's two files share: the push constants of its draws and lines, its formats,
// and the barrier, blend, cull and address helpers.
#include <glm/matrix.hpp>

#include "engine/gpu/internal.hpp"
#include "engine/gpu/renderer.hpp"

namespace engine::gpu {

namespace {

// 64 + 8 + 4 + 4 = 80 bytes: pad rounds the block up to a multiple of 16. The field order is the
// byte layout the shader reads, so change both together.
struct LineConstants {
    glm::mat4 clip_from_world;
    glm::vec2 viewport;
    float width;
    float pad;
};
// Material uniforms larger than this are cut (the limit every device offers).
constexpr VkDeviceSize max_ui_uniform = 16384;

constexpr VkFormat image_format = VK_FORMAT_R8G8B8A8_SRGB;
constexpr VkFormat depth_format = VK_FORMAT_D32_SFLOAT;
// The pipeline of the copy into a multisampled target is keyed beside the blend modes.
constexpr int copy_mode = 100;

struct DrawConstants {
    glm::mat4 clip_from_local;
    glm::vec4 base_color;
};

// Makes all earlier writes visible to all later reads and writes, at the cost of stalling every
// stage. It names no image, so it cannot change an image layout.
inline void memory_barrier(VkCommandBuffer cmd) {
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
}

inline VkPipelineColorBlendAttachmentState blend_state(BlendMode mode) {
    VkPipelineColorBlendAttachmentState s{};
    s.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                       VK_COLOR_COMPONENT_A_BIT;
    // Alpha always uses ADD; only the colour operation varies by mode.
    auto set = [&](VkBlendFactor cs, VkBlendFactor cd, VkBlendOp cop, VkBlendFactor as, VkBlendFactor ad) {
        s.blendEnable = VK_TRUE;
        s.srcColorBlendFactor = cs;
        s.dstColorBlendFactor = cd;
        s.colorBlendOp = cop;
        s.srcAlphaBlendFactor = as;
        s.dstAlphaBlendFactor = ad;
        s.alphaBlendOp = VK_BLEND_OP_ADD;
    };
    switch (mode) {
        // Both leave blending off, so the source overwrites the target.
        case BlendMode::Opaque:
        case BlendMode::Mask: break;
        case BlendMode::Blend:
            set(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD,
                VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
            break;
        // Source 0.8 at alpha 0.5 over 0.4 gives 0.4 + 0.4 = 0.8; target alpha is kept.
        case BlendMode::Add:
            set(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ZERO,
                VK_BLEND_FACTOR_ONE);
            break;
        // Reverse subtract takes the source from the target: 0.9 - 0.8 * 0.5 = 0.5.
        case BlendMode::Subtract:
            set(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_REVERSE_SUBTRACT,
                VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
            break;
    }
    return s;
}

inline VkCullModeFlags cull_flags(CullMode c) {
    switch (c) {
        case CullMode::None: return VK_CULL_MODE_NONE;
        case CullMode::Back: return VK_CULL_MODE_BACK_BIT;
        case CullMode::Front: return VK_CULL_MODE_FRONT_BIT;
    }
    // Reached only by a value outside the enum; draws both faces.
    return VK_CULL_MODE_NONE;
}

inline VkFilter filter(Filter f) { return f == Filter::Nearest ? VK_FILTER_NEAREST : VK_FILTER_LINEAR; }
inline VkSamplerAddressMode address(AddressMode a) {
    return a == AddressMode::Repeat ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}

}  // namespace

}  // namespace engine::gpu
