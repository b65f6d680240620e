#pragma once
// Helpers the backend's source files share.
#include <cstddef>
#include <cstdint>

#include "engine/gpu/device.hpp"

namespace engine::gpu {

VkShaderModule make_module(VkDevice device, const std::uint32_t* words, std::size_t bytes);

// One barrier that orders everything before it against everything after it, with a layout change.
void transition(VkCommandBuffer cmd, Texture& t, VkImageLayout to);

}  // namespace engine::gpu
