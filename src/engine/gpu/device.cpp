/*
 * Opens Vulkan and makes the buffers and images that are drawn with. Device::create starts an
 * instance, has the caller make a surface if one is wanted, picks a physical device and queue
 * family, then opens the logical device; the limits and memory types found on the way are kept for
 * samples_for, memory_type and the two makers. Start-up failures come back as a failed Result,
 * while a driver error in a maker panics through check. Buffer and Texture are plain handle
 * structs without destructors, so they must be passed to destroy before the Device itself goes.
 */
#include "engine/gpu/device.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/panic.hpp"

namespace engine::gpu {

// Anything but VK_SUCCESS panics, including positive status codes such as VK_INCOMPLETE or
// VK_SUBOPTIMAL_KHR, so a call that may return those needs its own handling.
void check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) util::panic(fmt::format("{} failed: VkResult {}", what, int(result)));
}

namespace {

// A higher rank wins in create. An unlisted type gets 0, which still beats the starting best_rank
// of -1, so it is taken when nothing better qualifies.
int device_rank(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 1;
        default: return 0;
    }
}

// Makes one driver allocation per resource, which is why the callers bind at offset 0. Drivers cap
// the number of live allocations, so this suits few, long-lived resources.
VkDeviceMemory allocate(VkDevice device, VkDeviceSize size, std::uint32_t type) {
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = size;
    mai.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    check(vkAllocateMemory(device, &mai, nullptr, &memory), "vkAllocateMemory");
    return memory;
}

}  // namespace

util::Result<std::unique_ptr<Device>> Device::create(const DeviceOptions& options) {
    // The pointer owns the half-built device: an early return below runs ~Device, which skips the
    // handles that are still null.
    std::unique_ptr<Device> d(new Device());

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "brumak";
    app.pEngineName = "brumak";
    app.apiVersion = VK_API_VERSION_1_3;
    std::vector<const char*> extensions;
    for (const auto& e : options.instance_extensions) extensions.push_back(e.c_str());
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = std::uint32_t(extensions.size());
    ici.ppEnabledExtensionNames = extensions.data();
    if (VkResult r = vkCreateInstance(&ici, nullptr, &d->instance_); r != VK_SUCCESS)
        return util::fail("no Vulkan driver could be started (VkResult {})", int(r));

    // The surface must exist before a device is chosen, because present support is asked per
    // surface. From here on the Device owns it.
    if (options.make_surface) {
        d->surface_ = options.make_surface(d->instance_);
        if (d->surface_ == VK_NULL_HANDLE) return util::fail("the window has no Vulkan surface");
    }

    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(d->instance_, &count, nullptr);
    std::vector<VkPhysicalDevice> physicals(count);
    vkEnumeratePhysicalDevices(d->instance_, &count, physicals.data());
    int best_rank = -1;
    for (VkPhysicalDevice p : physicals) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(p, &props);
        // The Vulkan 1.3 feature struct may be queried only on a device of that version, so this
        // test comes before it.
        if (props.apiVersion < VK_API_VERSION_1_3) continue;
        VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13};
        vkGetPhysicalDeviceFeatures2(p, &f2);
        if (!f13.dynamicRendering || !f13.synchronization2) continue;
        std::uint32_t nq = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(p, &nq, nullptr);
        std::vector<VkQueueFamilyProperties> queues(nq);
        vkGetPhysicalDeviceQueueFamilyProperties(p, &nq, queues.data());
        // Only the first family that can draw, and present when there is a surface, is considered
        // for a device; the break below then moves on to the next device.
        for (std::uint32_t q = 0; q < nq; ++q) {
            if (!(queues[q].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
            if (d->surface_ != VK_NULL_HANDLE) {
                VkBool32 present = VK_FALSE;
                vkGetPhysicalDeviceSurfaceSupportKHR(p, q, d->surface_, &present);
                if (!present) continue;
            }
            // Strictly greater, so the first device listed wins a tie: an integrated GPU (3) gives
            // way to a discrete one (4), but a second discrete one changes nothing.
            if (device_rank(props.deviceType) > best_rank) {
                best_rank = device_rank(props.deviceType);
                d->physical_ = p;
                d->queue_family_ = q;
                d->name_ = props.deviceName;
                d->max_image_side_ = props.limits.maxImageDimension2D;
                // Colour and depth are drawn with the same sample count, so only counts in both
                // masks are kept: colour 1|2|4|8 and depth 1|4 leave 1|4.
                d->sample_counts_ = props.limits.framebufferColorSampleCounts &
                                    props.limits.framebufferDepthSampleCounts;
            }
            break;
        }
    }
    if (d->physical_ == VK_NULL_HANDLE)
        return util::fail("no Vulkan 1.3 device with dynamic rendering{} was found",
                          d->surface_ != VK_NULL_HANDLE ? " that can show the window" : "");
    vkGetPhysicalDeviceMemoryProperties(d->physical_, &d->memory_);

    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = d->queue_family_;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    // Finding the features supported is not enough; they must be switched on here. The struct is
    // chained into the create info, so it has to outlive vkCreateDevice.
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    f13.dynamicRendering = VK_TRUE;
    f13.synchronization2 = VK_TRUE;
    std::vector<const char*> device_extensions;
    if (d->surface_ != VK_NULL_HANDLE) {
        device_extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
        // A pass that reads the window's stored values can then read the picture itself instead
        // of a copy of it.
        std::uint32_t n = 0;
        vkEnumerateDeviceExtensionProperties(d->physical_, nullptr, &n, nullptr);
        std::vector<VkExtensionProperties> offered(n);
        vkEnumerateDeviceExtensionProperties(d->physical_, nullptr, &n, offered.data());
        // The second call writes back how many entries it filled, which may be fewer than were
        // allocated.
        offered.resize(n);
        d->mutable_swapchain_ = std::any_of(offered.begin(), offered.end(), [](const VkExtensionProperties& e) {
            return std::strcmp(e.extensionName, VK_KHR_SWAPCHAIN_MUTABLE_FORMAT_EXTENSION_NAME) == 0;
        });
        // Asking for an extension the device does not offer would make vkCreateDevice fail, so it
        // is added only when found.
        if (d->mutable_swapchain_) device_extensions.push_back(VK_KHR_SWAPCHAIN_MUTABLE_FORMAT_EXTENSION_NAME);
    }
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &f13};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = static_cast<std::uint32_t>(device_extensions.size());
    dci.ppEnabledExtensionNames = device_extensions.data();
    if (VkResult r = vkCreateDevice(d->physical_, &dci, nullptr, &d->device_); r != VK_SUCCESS)
        return util::fail("the Vulkan device {} could not be opened (VkResult {})", d->name_, int(r));
    vkGetDeviceQueue(d->device_, d->queue_family_, 0, &d->queue_);
    util::log::get("engine::gpu").info("drawing with {}", d->name_);
    return d;
}

// Waits for submitted work, then destroys children before parents: the device, the surface, and
// last the instance that both came from.
Device::~Device() {
    if (device_ != VK_NULL_HANDLE) {
        vkDeviceWaitIdle(device_);
        vkDestroyDevice(device_, nullptr);
    }
    if (surface_ != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance_, surface_, nullptr);
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
}

// Looks upwards first, then downwards. With 1|4 supported, a request for 2 gives 4, and a request
// for 8 finds nothing at or above it and falls back to 4.
VkSampleCountFlagBits Device::samples_for(std::uint32_t requested) const {
    static constexpr VkSampleCountFlagBits counts[] = {
        VK_SAMPLE_COUNT_1_BIT, VK_SAMPLE_COUNT_2_BIT, VK_SAMPLE_COUNT_4_BIT, VK_SAMPLE_COUNT_8_BIT};
    if (requested <= 1) return VK_SAMPLE_COUNT_1_BIT;
    // Each flag's value equals its sample count (VK_SAMPLE_COUNT_4_BIT is 4), so flags compare
    // directly with the request.
    for (VkSampleCountFlagBits c : counts)
        if (std::uint32_t(c) >= requested && (sample_counts_ & c)) return c;
    for (int i = 3; i >= 0; --i)
        if (std::uint32_t(counts[i]) < requested && (sample_counts_ & counts[i])) return counts[i];
    return VK_SAMPLE_COUNT_1_BIT;
}

// Bit i of `bits` says that the resource may live in memory type i. The first allowed type with
// all the wanted properties is taken; bits 0b0110 skips type 0 and tries 1, then 2.
std::uint32_t Device::memory_type(std::uint32_t bits, VkMemoryPropertyFlags want) const {
    for (std::uint32_t i = 0; i < memory_.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & want) == want) return i;
    util::panic(fmt::format("no Vulkan memory type with properties {:#x}", want));
}

Buffer Device::create_buffer(VkDeviceSize size, VkBufferUsageFlags usage, bool host_visible) {
    Buffer b;
    b.size = size;
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = usage;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    check(vkCreateBuffer(device_, &bci, nullptr, &b.buffer), "vkCreateBuffer");
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device_, b.buffer, &req);
    // The driver may need more than was asked for, so req.size is allocated while b.size keeps the
    // requested size.
    b.memory = allocate(device_, req.size,
                        memory_type(req.memoryTypeBits,
                                    host_visible ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
                                                 : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT));
    check(vkBindBufferMemory(device_, b.buffer, b.memory, 0), "vkBindBufferMemory");
    // The mapping stays for the buffer's whole life, and freeing the memory ends it. The memory is
    // host-coherent, so writes need no flush.
    if (host_visible) check(vkMapMemory(device_, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped), "vkMapMemory");
    ++live_buffers_;
    return b;
}

// Frees at once, so the GPU must have finished with the buffer. Resetting the struct makes a
// second call on it harmless, but other copies of the struct keep dead handles.
void Device::destroy(Buffer& b) {
    if (b.buffer != VK_NULL_HANDLE) --live_buffers_;
    if (b.buffer != VK_NULL_HANDLE) vkDestroyBuffer(device_, b.buffer, nullptr);
    if (b.memory != VK_NULL_HANDLE) vkFreeMemory(device_, b.memory, nullptr);
    b = Buffer{};
}

VkFormat raw_format(VkFormat format) {
    switch (format) {
        case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_UNORM;
        case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_UNORM;
        default: return format;
    }
}

Texture Device::create_texture(VkExtent2D extent, VkFormat format, VkImageUsageFlags usage,
                               VkSampleCountFlagBits samples, bool raw) {
    // A format without an sRGB twin needs no second view, so the request is dropped and raw_view
    // stays null.
    raw = raw && raw_format(format) != format;
    Texture t;
    t.format = format;
    t.extent = extent;
    t.samples = samples;
    t.aspect = format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = format;
    ici.extent = {extent.width, extent.height, 1};
    ici.mipLevels = 1;
    ici.arrayLayers = 1;
    ici.samples = samples;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = usage;
    ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    const VkFormat formats[2] = {format, raw_format(format)};
    VkImageFormatListCreateInfo list{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
    // A view in another format needs the mutable flag; the list promises that only these two
    // formats are used, so the driver can still optimise. `list` and `formats` sit outside this
    // block because vkCreateImage reads them later.
    if (raw) {
        ici.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        list.viewFormatCount = 2;
        list.pViewFormats = formats;
        ici.pNext = &list;
    }
    check(vkCreateImage(device_, &ici, nullptr, &t.image), "vkCreateImage");
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device_, t.image, &req);
    t.memory = allocate(device_, req.size, memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT));
    check(vkBindImageMemory(device_, t.image, t.memory, 0), "vkBindImageMemory");
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = t.image;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = format;
    vci.subresourceRange = {t.aspect, 0, 1, 0, 1};
    check(vkCreateImageView(device_, &vci, nullptr, &t.view), "vkCreateImageView");
    if (raw) {
        vci.format = raw_format(format);
        check(vkCreateImageView(device_, &vci, nullptr, &t.raw_view), "vkCreateImageView");
    }
    ++live_textures_;
    return t;
}

void Device::destroy(Texture& t) {
    if (t.view != VK_NULL_HANDLE) vkDestroyImageView(device_, t.view, nullptr);
    if (t.raw_view != VK_NULL_HANDLE) vkDestroyImageView(device_, t.raw_view, nullptr);
    // An image without memory did not come from create_texture: it is neither destroyed nor
    // counted here, though its views are.
    if (t.image != VK_NULL_HANDLE && t.memory != VK_NULL_HANDLE) {
        vkDestroyImage(device_, t.image, nullptr);
        --live_textures_;
    }
    if (t.memory != VK_NULL_HANDLE) vkFreeMemory(device_, t.memory, nullptr);
    t = Texture{};
}

}  // namespace engine::gpu
