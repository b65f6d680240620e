#pragma once
// Helpers the backend's source files share.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/gpu/device.hpp"
#include "engine/render/post.hpp"

namespace engine::gpu {

VkShaderModule make_module(VkDevice device, const std::uint32_t* words, std::size_t bytes);

// What the renderer's graphics pipelines differ in. The rest they share: triangle lists, filled
// polygons with no culling, one viewport and scissor (always dynamic), one colour attachment.
struct PipelineDesc {
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    const VkSpecializationInfo* fragment_specialization = nullptr;
    VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    bool depth_bias = false;
    VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendAttachmentState blend{};
    std::span<const VkDynamicState> dynamic;
    VkFormat color_format = VK_FORMAT_UNDEFINED;
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineLayout layout = VK_NULL_HANDLE;
};

VkPipeline make_pipeline(VkDevice device, const PipelineDesc& desc);

// One barrier that orders everything before it against everything after it, with a layout change.
void transition(VkCommandBuffer cmd, Texture& t, VkImageLayout to);

// Copies the rectangles (all of `from` when empty) of one image into another of its size, leaving
// `from` ready to copy from and `to` ready to copy into.
void copy_rects(VkCommandBuffer cmd, Texture& from, Texture& to, std::span<const PixelRect> rects = {});

}  // namespace engine::gpu
