#pragma once
// The Vulkan device: instance, one graphics queue, memory helpers. Vulkan 1.3 with dynamic
// rendering and synchronization2 is required; Mesa's software driver provides both.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "util/result.hpp"

namespace engine::gpu {

// Driver failures after start-up are not something the program can recover from.
void check(VkResult result, const char* what);

struct DeviceOptions {
    // Extensions the window layer needs for its surface.
    std::vector<std::string> instance_extensions;
    // Creates the surface that the chosen queue must present to; none for offscreen use.
    std::function<VkSurfaceKHR(VkInstance)> make_surface;
};

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void* mapped = nullptr;  // host-visible buffers only
};

struct Texture {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    // An sRGB image made with `raw`: the view that reads and writes its stored values untouched.
    VkImageView raw_view = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkExtent2D extent{0, 0};
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

// The format of the same size whose values are the stored ones (UNORM for an sRGB format); the
// format itself for any other.
VkFormat raw_format(VkFormat format);

class Device {
public:
    static util::Result<std::unique_ptr<Device>> create(const DeviceOptions& options);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    VkInstance instance() const { return instance_; }
    VkPhysicalDevice physical() const { return physical_; }
    VkDevice device() const { return device_; }
    VkQueue queue() const { return queue_; }
    std::uint32_t queue_family() const { return queue_family_; }
    VkSurfaceKHR surface() const { return surface_; }
    const std::string& name() const { return name_; }

    // The sample count used for a request: the request when the device supports it for colour and
    // depth, otherwise the nearest supported count above it, otherwise below it.
    VkSampleCountFlagBits samples_for(std::uint32_t requested) const;
    // The largest width or height of a 2-D image the device takes.
    std::uint32_t max_image_side() const { return max_image_side_; }
    // Whether the window's pictures may be made with views of other formats (a raw view of their
    // stored values beside the sRGB one).
    bool mutable_swapchain() const { return mutable_swapchain_; }

    Buffer create_buffer(VkDeviceSize size, VkBufferUsageFlags usage, bool host_visible);
    void destroy(Buffer& buffer);
    // With `raw`, an image of an sRGB format also gets `raw_view`, of the same format without the
    // sRGB conversion.
    Texture create_texture(VkExtent2D extent, VkFormat format, VkImageUsageFlags usage,
                           VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT, bool raw = false);
    void destroy(Texture& texture);

    // Buffers and textures made here and not destroyed yet: a figure that stays put while nothing
    // new is shown.
    std::uint64_t live_buffers() const { return live_buffers_; }
    std::uint64_t live_textures() const { return live_textures_; }

private:
    Device() = default;
    std::uint32_t memory_type(std::uint32_t bits, VkMemoryPropertyFlags want) const;

    VkInstance instance_ = VK_NULL_HANDLE;
    VkSurfaceKHR surface_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    std::uint32_t queue_family_ = 0;
    VkPhysicalDeviceMemoryProperties memory_{};
    VkSampleCountFlags sample_counts_ = VK_SAMPLE_COUNT_1_BIT;
    std::uint32_t max_image_side_ = 4096;
    bool mutable_swapchain_ = false;
    std::string name_;
    std::uint64_t live_buffers_ = 0, live_textures_ = 0;
};

}  // namespace engine::gpu
