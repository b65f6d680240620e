#include "engine/gpu/renderer.hpp"
#include "engine/gpu/internal.hpp"

#include <algorithm>
#include <cstring>

#include <glm/matrix.hpp>

#include "util/log.hpp"
#include "util/panic.hpp"

namespace engine::gpu {

namespace {

const std::uint32_t standard_vert_spv[] = {
#include "shaders/standard.vert.spv.inc"
};
const std::uint32_t standard_frag_spv[] = {
#include "shaders/standard.frag.spv.inc"
};
const std::uint32_t fullscreen_vert_spv[] = {
#include "shaders/fullscreen.vert.spv.inc"
};
const std::uint32_t copy_frag_spv[] = {
#include "shaders/copy.frag.spv.inc"
};
const std::uint32_t ui_vert_spv[] = {
#include "shaders/ui.vert.spv.inc"
};
const std::uint32_t ui_frag_spv[] = {
#include "shaders/ui.frag.spv.inc"
};
const std::uint32_t lines_vert_spv[] = {
#include "shaders/lines.vert.spv.inc"
};
const std::uint32_t lines_frag_spv[] = {
#include "shaders/lines.frag.spv.inc"
};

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

void memory_barrier(VkCommandBuffer cmd) {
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

VkPipelineColorBlendAttachmentState blend_state(BlendMode mode) {
    VkPipelineColorBlendAttachmentState s{};
    s.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                       VK_COLOR_COMPONENT_A_BIT;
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
        case BlendMode::Opaque:
        case BlendMode::Mask: break;
        case BlendMode::Blend:
            set(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD,
                VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
            break;
        case BlendMode::Add:
            set(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ZERO,
                VK_BLEND_FACTOR_ONE);
            break;
        case BlendMode::Subtract:
            set(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_REVERSE_SUBTRACT,
                VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
            break;
    }
    return s;
}

VkCullModeFlags cull_flags(CullMode c) {
    switch (c) {
        case CullMode::None: return VK_CULL_MODE_NONE;
        case CullMode::Back: return VK_CULL_MODE_BACK_BIT;
        case CullMode::Front: return VK_CULL_MODE_FRONT_BIT;
    }
    return VK_CULL_MODE_NONE;
}

VkFilter filter(Filter f) { return f == Filter::Nearest ? VK_FILTER_NEAREST : VK_FILTER_LINEAR; }
VkSamplerAddressMode address(AddressMode a) {
    return a == AddressMode::Repeat ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}

}  // namespace

VkShaderModule make_module(VkDevice device, const std::uint32_t* words, std::size_t bytes) {
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = bytes;
    ci.pCode = words;
    VkShaderModule module;
    check(vkCreateShaderModule(device, &ci, nullptr, &module), "vkCreateShaderModule");
    return module;
}

VkPipeline make_pipeline(VkDevice device, const PipelineDesc& desc) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = desc.vertex;
    stages[0].pName = "main";
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = desc.fragment;
    stages[1].pName = "main";
    stages[1].pSpecializationInfo = desc.fragment_specialization;
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    // The projection flips y, so a triangle wound counter-clockwise in view space stays so on screen.
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.depthBiasEnable = desc.depth_bias ? VK_TRUE : VK_FALSE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = desc.samples;
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &desc.blend;
    VkPipelineDynamicStateCreateInfo dyn{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dyn.dynamicStateCount = static_cast<std::uint32_t>(desc.dynamic.size());
    dyn.pDynamicStates = desc.dynamic.data();
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &desc.color_format;
    ri.depthAttachmentFormat = desc.depth_format;
    VkGraphicsPipelineCreateInfo gci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &ri};
    gci.stageCount = 2;
    gci.pStages = stages;
    gci.pVertexInputState = &desc.vertex_input;
    gci.pInputAssemblyState = &ia;
    gci.pViewportState = &vp;
    gci.pRasterizationState = &rs;
    gci.pMultisampleState = &ms;
    gci.pDepthStencilState = &desc.depth;
    gci.pColorBlendState = &cb;
    gci.pDynamicState = &dyn;
    gci.layout = desc.layout;
    VkPipeline p;
    check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &gci, nullptr, &p), "vkCreateGraphicsPipelines");
    return p;
}

// One barrier that orders everything before it against everything after it, with a layout
// change. The frame's work is small enough that finer stages buy nothing measurable.
void transition(VkCommandBuffer cmd, Texture& t, VkImageLayout to) {
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = t.layout;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t.image;
    b.subresourceRange = {t.aspect, 0, 1, 0, 1};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
    t.layout = to;
}

Renderer::Renderer(Device& device) : device_(device), vk_(device.device()) {
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = device.queue_family();
    check(vkCreateCommandPool(vk_, &pci, nullptr, &pool_), "vkCreateCommandPool");

    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4096};
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dpi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    dpi.maxSets = 4096;
    dpi.poolSizeCount = 1;
    dpi.pPoolSizes = &size;
    check(vkCreateDescriptorPool(vk_, &dpi, nullptr, &descriptors_), "vkCreateDescriptorPool");

    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                         VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo sli{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    sli.bindingCount = 1;
    sli.pBindings = &binding;
    check(vkCreateDescriptorSetLayout(vk_, &sli, nullptr, &set_layout_), "vkCreateDescriptorSetLayout");
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                             sizeof(DrawConstants)};
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &set_layout_;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &push;
    check(vkCreatePipelineLayout(vk_, &pli, nullptr, &layout_), "vkCreatePipelineLayout");

    standard_vert_ = make_module(vk_, standard_vert_spv, sizeof(standard_vert_spv));
    standard_frag_ = make_module(vk_, standard_frag_spv, sizeof(standard_frag_spv));
    fullscreen_vert_ = make_module(vk_, fullscreen_vert_spv, sizeof(fullscreen_vert_spv));
    copy_frag_ = make_module(vk_, copy_frag_spv, sizeof(copy_frag_spv));
    ui_vert_ = make_module(vk_, ui_vert_spv, sizeof(ui_vert_spv));
    ui_frag_ = make_module(vk_, ui_frag_spv, sizeof(ui_frag_spv));
    lines_vert_ = make_module(vk_, lines_vert_spv, sizeof(lines_vert_spv));
    lines_frag_ = make_module(vk_, lines_frag_spv, sizeof(lines_frag_spv));
    {
        VkPushConstantRange lp{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(LineConstants)};
        VkPipelineLayoutCreateInfo lli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        lli.pushConstantRangeCount = 1;
        lli.pPushConstantRanges = &lp;
        check(vkCreatePipelineLayout(vk_, &lli, nullptr, &lines_layout_), "vkCreatePipelineLayout");
    }
    {
        VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1024},
                                         {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1024}};
        VkDescriptorPoolCreateInfo upi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        upi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        upi.maxSets = 1024;
        upi.poolSizeCount = 2;
        upi.pPoolSizes = sizes;
        check(vkCreateDescriptorPool(vk_, &upi, nullptr, &ui_descriptors_), "vkCreateDescriptorPool");
        VkDescriptorSetLayoutBinding mb[2] = {
            {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
            {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
        VkDescriptorSetLayoutCreateInfo mli{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        mli.bindingCount = 2;
        mli.pBindings = mb;
        check(vkCreateDescriptorSetLayout(vk_, &mli, nullptr, &ui_material_layout_), "vkCreateDescriptorSetLayout");
        VkPushConstantRange ui_push{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(glm::vec2)};
        VkPipelineLayoutCreateInfo uli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        uli.setLayoutCount = 1;
        uli.pSetLayouts = &set_layout_;
        uli.pushConstantRangeCount = 1;
        uli.pPushConstantRanges = &ui_push;
        check(vkCreatePipelineLayout(vk_, &uli, nullptr, &ui_layout_), "vkCreatePipelineLayout");
        VkDescriptorSetLayout both[2] = {set_layout_, ui_material_layout_};
        uli.setLayoutCount = 2;
        uli.pSetLayouts = both;
        check(vkCreatePipelineLayout(vk_, &uli, nullptr, &ui_material_pipeline_layout_), "vkCreatePipelineLayout");
    }

    for (Frame& f : frames_) {
        VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        cai.commandPool = pool_;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        check(vkAllocateCommandBuffers(vk_, &cai, &f.cmd), "vkAllocateCommandBuffers");
        VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        check(vkCreateFence(vk_, &fci, nullptr, &f.fence), "vkCreateFence");
        VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        check(vkCreateSemaphore(vk_, &sci, nullptr, &f.acquired), "vkCreateSemaphore");
    }

    init_posts();

    // Materials without a texture sample this white texel.
    white_.texture = device_.create_texture(
        {1, 1}, image_format, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    white_.set = make_set(white_.texture.view, sampler(Sampler::nearest()));
    begin_frame();
    Staged s = stage(4);
    std::memset(s.data, 0xff, 4);
    VkCommandBuffer cmd = frames_[frame_index_].cmd;
    transition(cmd, white_.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy region{};
    region.bufferOffset = s.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {1, 1, 1};
    vkCmdCopyBufferToImage(cmd, s.buffer, white_.texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
    transition(cmd, white_.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    check(vkQueueSubmit(device_.queue(), 1, &si, frames_[frame_index_].fence), "vkQueueSubmit");
    frame_index_ = (frame_index_ + 1) % frames_.size();
}

Renderer::~Renderer() {
    vkDeviceWaitIdle(vk_);
    for (Frame& f : frames_) {
        for (auto& fn : f.deletions) fn();
        device_.destroy(f.staging);
        vkDestroyFence(vk_, f.fence, nullptr);
        vkDestroySemaphore(vk_, f.acquired, nullptr);
    }
    destroy_swapchain();
    for (auto& [id, img] : images_) device_.destroy(img.texture);
    for (auto& [id, mesh] : meshes_) device_.destroy(mesh.buffer);
    destroy_posts();
    for (ScratchCache* cache : {&depth_, &msaa_, &copies_, &post_msaa_, &post_depth_, &post_read_})
        for (auto& [k, sc] : *cache) device_.destroy(sc.texture);
    device_.destroy(white_.texture);
    for (auto& [k, p] : pipelines_) vkDestroyPipeline(vk_, p, nullptr);
    for (auto& [k, p] : ui_pipelines_) vkDestroyPipeline(vk_, p, nullptr);
    for (auto& [k, m] : ui_modules_) vkDestroyShaderModule(vk_, m, nullptr);
    for (auto& [k, m] : ui_materials_)
        for (Buffer& b : m.uniform) device_.destroy(b);
    for (Buffer& b : ui_buffers_) device_.destroy(b);
    for (Buffer& b : line_buffers_) device_.destroy(b);
    for (auto& [k, p] : line_pipelines_) vkDestroyPipeline(vk_, p, nullptr);
    for (VkShaderModule m : {lines_vert_, lines_frag_}) vkDestroyShaderModule(vk_, m, nullptr);
    vkDestroyPipelineLayout(vk_, lines_layout_, nullptr);
    for (VkShaderModule m : {ui_vert_, ui_frag_}) vkDestroyShaderModule(vk_, m, nullptr);
    vkDestroyPipelineLayout(vk_, ui_layout_, nullptr);
    vkDestroyPipelineLayout(vk_, ui_material_pipeline_layout_, nullptr);
    vkDestroyDescriptorSetLayout(vk_, ui_material_layout_, nullptr);
    vkDestroyDescriptorPool(vk_, ui_descriptors_, nullptr);
    for (auto& [k, s] : samplers_) vkDestroySampler(vk_, s, nullptr);
    for (VkShaderModule m : {standard_vert_, standard_frag_, fullscreen_vert_, copy_frag_})
        vkDestroyShaderModule(vk_, m, nullptr);
    vkDestroyPipelineLayout(vk_, layout_, nullptr);
    vkDestroyDescriptorSetLayout(vk_, set_layout_, nullptr);
    vkDestroyDescriptorPool(vk_, descriptors_, nullptr);
    vkDestroyCommandPool(vk_, pool_, nullptr);
}

void Renderer::begin_frame() {
    Frame& f = frames_[frame_index_];
    check(vkWaitForFences(vk_, 1, &f.fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    check(vkResetFences(vk_, 1, &f.fence), "vkResetFences");
    for (auto& fn : f.deletions) fn();
    f.deletions.clear();
    f.staging_used = 0;
    f.post_used = 0;
    if (f.post_pool != VK_NULL_HANDLE) check(vkResetDescriptorPool(vk_, f.post_pool, 0), "vkResetDescriptorPool");
    check(vkResetCommandBuffer(f.cmd, 0), "vkResetCommandBuffer");
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(f.cmd, &bi), "vkBeginCommandBuffer");
}

Renderer::LiveCounts Renderer::live_counts() const {
    LiveCounts c;
    c.images = images_.size();
    c.meshes = meshes_.size();
    c.ui_materials = ui_materials_.size();
    c.pipelines = pipelines_.size() + ui_pipelines_.size() + line_pipelines_.size() + post_pipelines_.size();
    c.buffers = device_.live_buffers();
    c.textures = device_.live_textures();
    return c;
}

Renderer::LiveIds Renderer::live_ids() const {
    LiveIds ids;
    for (const auto& [id, image] : images_) ids.images.push_back(id);
    for (const auto& [id, mesh] : meshes_) ids.meshes.push_back(id);
    for (const auto& [id, material] : ui_materials_) ids.ui_materials.push_back(id);
    return ids;
}

void Renderer::set_staging_budget(VkDeviceSize bytes) {
    staging_budget_ = std::max<VkDeviceSize>((bytes + 15) & ~VkDeviceSize{15}, VkDeviceSize{64} << 10);
    // Buffers over the new budget go; they are made again within it when next needed.
    bool idle = false;
    for (Frame& f : frames_) {
        if (f.staging.buffer == VK_NULL_HANDLE || f.staging.size <= staging_budget_) continue;
        if (!idle) {
            check(vkDeviceWaitIdle(vk_), "vkDeviceWaitIdle");
            idle = true;
        }
        device_.destroy(f.staging);
        f.staging = Buffer{};
        f.staging_used = 0;
    }
}

VkDeviceSize Renderer::staging_capacity() const {
    VkDeviceSize most = 0;
    for (const Frame& f : frames_) most = std::max(most, f.staging.size);
    return most;
}

void Renderer::flush_uploads() {
    Frame& f = frames_[frame_index_];
    check(vkEndCommandBuffer(f.cmd), "vkEndCommandBuffer");
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &f.cmd;
    check(vkQueueSubmit(device_.queue(), 1, &si, VK_NULL_HANDLE), "vkQueueSubmit");
    check(vkQueueWaitIdle(device_.queue()), "vkQueueWaitIdle");
    check(vkResetCommandBuffer(f.cmd, 0), "vkResetCommandBuffer");
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(f.cmd, &bi), "vkBeginCommandBuffer");
    f.staging_used = 0;
    ++staging_flushes_;
}

Renderer::Staged Renderer::stage(VkDeviceSize size) {
    util::check(size <= staging_budget_, "a staged piece fits the staging budget");
    Frame& f = frames_[frame_index_];
    VkDeviceSize offset = (f.staging_used + 15) & ~VkDeviceSize{15};
    if (offset + size > staging_budget_) {
        // Uploads are recorded before any drawing, so what was recorded so far can go now.
        flush_uploads();
        offset = 0;
    }
    if (f.staging.buffer == VK_NULL_HANDLE || offset + size > f.staging.size) {
        // Copies recorded earlier in this frame still read the old buffer: they go first, so that
        // the old and the new buffer never live side by side.
        if (offset > 0) {
            flush_uploads();
            offset = 0;
        }
        if (f.staging.buffer != VK_NULL_HANDLE) device_.destroy(f.staging);
        const VkDeviceSize want = std::min<VkDeviceSize>(
            std::max<VkDeviceSize>({size, f.staging.size * 2, VkDeviceSize{1} << 20}), staging_budget_);
        f.staging = device_.create_buffer(want, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    }
    f.staging_used = offset + size;
    return {f.staging.buffer, offset, static_cast<std::uint8_t*>(f.staging.mapped) + offset};
}

void Renderer::upload_buffer(VkBuffer dst, VkDeviceSize dst_offset, VkDeviceSize bytes,
                             const std::function<void(std::uint8_t*, VkDeviceSize, VkDeviceSize)>& fill,
                             VkCommandBuffer cmd) {
    for (VkDeviceSize from = 0; from < bytes;) {
        const VkDeviceSize n = std::min(bytes - from, staging_budget_);
        Staged st = stage(n);
        fill(st.data, from, n);
        const VkBufferCopy region{st.offset, dst_offset + from, n};
        // A flush inside stage() began the command buffer anew; it is still `cmd`.
        vkCmdCopyBuffer(cmd, st.buffer, dst, 1, &region);
        from += n;
    }
}

VkSampler Renderer::sampler(const Sampler& desc) {
    auto key = std::make_tuple(int(desc.mag), int(desc.min), int(desc.address_u), int(desc.address_v));
    auto it = samplers_.find(key);
    if (it != samplers_.end()) return it->second;
    VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    ci.magFilter = filter(desc.mag);
    ci.minFilter = filter(desc.min);
    ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    ci.addressModeU = address(desc.address_u);
    ci.addressModeV = address(desc.address_v);
    ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    ci.minLod = 0.0f;
    ci.maxLod = 32.0f;
    VkSampler s;
    check(vkCreateSampler(vk_, &ci, nullptr, &s), "vkCreateSampler");
    samplers_.emplace(key, s);
    return s;
}

VkDescriptorSet Renderer::make_set(VkImageView view, VkSampler sampler) {
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = descriptors_;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &set_layout_;
    VkDescriptorSet set;
    check(vkAllocateDescriptorSets(vk_, &ai, &set), "vkAllocateDescriptorSets");
    VkDescriptorImageInfo info{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &info;
    vkUpdateDescriptorSets(vk_, 1, &w, 0, nullptr);
    return set;
}

void Renderer::free_image(GpuImage& image) {
    GpuImage old = image;
    image = GpuImage{};
    defer([this, old]() mutable {
        if (old.set != VK_NULL_HANDLE) vkFreeDescriptorSets(vk_, descriptors_, 1, &old.set);
        device_.destroy(old.texture);
    });
}

void Renderer::sync_image(std::uint64_t id, const Image& image, std::uint64_t version,
                          VkCommandBuffer cmd) {
    GpuImage& gpu = images_[id];
    if (gpu.version == version && gpu.texture.image != VK_NULL_HANDLE) return;
    const VkExtent2D extent{std::max(image.width, 1u), std::max(image.height, 1u)};
    const bool pixels_ok = image.render_target ||
                           image.pixels.size() == std::size_t{extent.width} * extent.height * 4;
    if (!pixels_ok) {
        util::log::get("engine::gpu").warn("image {} of {} x {} has {} bytes of pixels; it is drawn white", id, image.width,
                     image.height, image.pixels.size());
    }
    // Same size: upload in place (the barrier in `transition` orders it after earlier frames'
    // reads); otherwise a new texture.
    if (gpu.texture.image != VK_NULL_HANDLE &&
        (gpu.texture.extent.width != extent.width || gpu.texture.extent.height != extent.height ||
         gpu.render_target != image.render_target)) {
        free_image(gpu);
    }
    VkSampler s = sampler(image.sampler);
    if (gpu.texture.image == VK_NULL_HANDLE) {
        VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        if (image.render_target) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        gpu.texture = device_.create_texture(extent, image_format, usage);
        gpu.set = make_set(gpu.texture.view, s);
        gpu.render_target = image.render_target;
    } else {
        // The sampler may have changed; a set in use by a frame in flight must not be rewritten.
        VkDescriptorSet old = gpu.set;
        defer([this, old]() mutable { vkFreeDescriptorSets(vk_, descriptors_, 1, &old); });
        gpu.set = make_set(gpu.texture.view, s);
    }
    gpu.version = version;
    if (image.render_target) {
        if (gpu.texture.layout == VK_IMAGE_LAYOUT_UNDEFINED) {
            // A new target may be sampled before any camera draws into it: it shows nothing then,
            // not whatever the memory held before.
            transition(cmd, gpu.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            const VkClearColorValue none{{0.0f, 0.0f, 0.0f, 0.0f}};
            const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(cmd, gpu.texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &none, 1, &range);
        }
        return;
    }
    transition(cmd, gpu.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // In bands of whole rows that fit the staging budget.
    const VkDeviceSize row_bytes = VkDeviceSize{extent.width} * 4;
    const auto band = static_cast<std::uint32_t>(std::max<VkDeviceSize>(staging_budget_ / row_bytes, 1));
    for (std::uint32_t y = 0; y < extent.height; y += band) {
        const std::uint32_t rows = std::min(band, extent.height - y);
        Staged st = stage(row_bytes * rows);
        if (pixels_ok)
            std::memcpy(st.data, image.pixels.data() + row_bytes * y, row_bytes * rows);
        else
            std::memset(st.data, 0xff, row_bytes * rows);
        VkBufferImageCopy region{};
        region.bufferOffset = st.offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageOffset = {0, static_cast<std::int32_t>(y), 0};
        region.imageExtent = {extent.width, rows, 1};
        vkCmdCopyBufferToImage(cmd, st.buffer, gpu.texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                               &region);
    }
    transition(cmd, gpu.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    gpu.drawn = true;
}

bool Renderer::sync_mesh_changes(GpuMesh& gpu, const Mesh& mesh, std::uint64_t version, VkCommandBuffer cmd) {
    const auto& c = mesh.changes;
    if (!gpu.valid || !c || c->version != version || c->base != gpu.version) return false;
    const std::uint64_t n = mesh.positions.size();
    if (n != gpu.vertex_count || mesh.indices.size() != gpu.index_count) return false;
    if ((c->colors.any() && mesh.colors.size() != n) || (c->uvs.any() && mesh.uvs.size() != n)) return false;
    if ((c->positions.any() && c->positions.end > n) || (c->colors.any() && c->colors.end > n) || (c->uvs.any() && c->uvs.end > n)) {
        return false;
    }
    auto copy = [&](VertexRange r, const void* data, std::size_t stride, VkDeviceSize stream) {
        if (!r.any()) return;
        const VkDeviceSize bytes = VkDeviceSize{r.end - r.first} * stride;
        const auto* src = static_cast<const std::uint8_t*>(data) + std::size_t{r.first} * stride;
        upload_buffer(gpu.buffer.buffer, stream + VkDeviceSize{r.first} * stride, bytes,
                      [&](std::uint8_t* out, VkDeviceSize from, VkDeviceSize n) { std::memcpy(out, src + from, n); }, cmd);
    };
    copy(c->positions, mesh.positions.data(), sizeof(glm::vec3), 0);
    copy(c->colors, mesh.colors.data(), sizeof(glm::vec4), gpu.color_offset);
    copy(c->uvs, mesh.uvs.data(), sizeof(glm::vec2), gpu.uv_offset);
    gpu.version = version;
    return true;
}

void Renderer::sync_mesh(std::uint64_t id, const Mesh& mesh, std::uint64_t version,
                         VkCommandBuffer cmd) {
    GpuMesh& gpu = meshes_[id];
    if (gpu.version == version) return;
    if (sync_mesh_changes(gpu, mesh, version, cmd)) return;
    gpu.version = version;
    gpu.valid = false;
    if (auto ok = mesh.validate(); !ok) {
        util::log::get("engine::gpu").warn("mesh {} is not drawn: {}", id, ok.error());
        return;
    }
    const VkDeviceSize n = mesh.positions.size();
    const VkDeviceSize pos_bytes = n * sizeof(glm::vec3);
    const VkDeviceSize color_bytes = n * sizeof(glm::vec4);
    const VkDeviceSize uv_bytes = n * sizeof(glm::vec2);
    const VkDeviceSize index_bytes = mesh.indices.size() * sizeof(std::uint32_t);
    const VkDeviceSize total = pos_bytes + color_bytes + uv_bytes + index_bytes;
    if (total == 0 || mesh.indices.empty()) return;
    if (gpu.buffer.size < total) {
        if (gpu.buffer.buffer != VK_NULL_HANDLE) {
            Buffer old = gpu.buffer;
            defer([this, old]() mutable { device_.destroy(old); });
        }
        // Room to grow: effect meshes are rewritten often with slowly changing sizes.
        gpu.buffer = device_.create_buffer(total + total / 2,
                                           VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                                               VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                           false);
    }
    gpu.color_offset = pos_bytes;
    gpu.uv_offset = pos_bytes + color_bytes;
    gpu.index_offset = pos_bytes + color_bytes + uv_bytes;
    gpu.index_count = std::uint32_t(mesh.indices.size());
    gpu.vertex_count = n;
    const auto bytes_of = [](const auto& v) {
        return [p = reinterpret_cast<const std::uint8_t*>(v.data())](std::uint8_t* out, VkDeviceSize from, VkDeviceSize n) {
            std::memcpy(out, p + from, n);
        };
    };
    upload_buffer(gpu.buffer.buffer, 0, pos_bytes, bytes_of(mesh.positions), cmd);
    if (mesh.colors.empty()) {
        // White; pieces are whole colours (the budget and the offsets are multiples of 16).
        upload_buffer(gpu.buffer.buffer, gpu.color_offset, color_bytes, [](std::uint8_t* out, VkDeviceSize, VkDeviceSize count) {
            auto* c = reinterpret_cast<glm::vec4*>(out);
            std::fill(c, c + count / sizeof(glm::vec4), glm::vec4(1.0f));
        }, cmd);
    } else {
        upload_buffer(gpu.buffer.buffer, gpu.color_offset, color_bytes, bytes_of(mesh.colors), cmd);
    }
    if (mesh.uvs.empty()) {
        upload_buffer(gpu.buffer.buffer, gpu.uv_offset, uv_bytes,
                      [](std::uint8_t* out, VkDeviceSize, VkDeviceSize count) { std::memset(out, 0, count); }, cmd);
    } else {
        upload_buffer(gpu.buffer.buffer, gpu.uv_offset, uv_bytes, bytes_of(mesh.uvs), cmd);
    }
    upload_buffer(gpu.buffer.buffer, gpu.index_offset, index_bytes, bytes_of(mesh.indices), cmd);
    gpu.valid = true;
}

VkPipeline Renderer::pipeline(int mode, VkFormat format, VkSampleCountFlagBits samples) {
    PipelineKey key{mode, format, samples};
    auto it = pipelines_.find(key);
    if (it != pipelines_.end()) return it->second;
    const bool copy = mode == copy_mode;
    const BlendMode blend = copy ? BlendMode::Opaque : BlendMode(mode);

    std::uint32_t shader_mode = blend == BlendMode::Opaque ? 0 : blend == BlendMode::Mask ? 1 : 2;
    VkSpecializationMapEntry entry{0, 0, sizeof(std::uint32_t)};
    VkSpecializationInfo specialization{1, &entry, sizeof(shader_mode), &shader_mode};
    VkVertexInputBindingDescription bindings[3] = {
        {0, sizeof(glm::vec3), VK_VERTEX_INPUT_RATE_VERTEX},
        {1, sizeof(glm::vec4), VK_VERTEX_INPUT_RATE_VERTEX},
        {2, sizeof(glm::vec2), VK_VERTEX_INPUT_RATE_VERTEX},
    };
    VkVertexInputAttributeDescription attributes[3] = {
        {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
        {1, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
        {2, 2, VK_FORMAT_R32G32_SFLOAT, 0},
    };
    const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                      VK_DYNAMIC_STATE_CULL_MODE, VK_DYNAMIC_STATE_DEPTH_BIAS};
    PipelineDesc desc;
    desc.vertex = copy ? fullscreen_vert_ : standard_vert_;
    desc.fragment = copy ? copy_frag_ : standard_frag_;
    desc.fragment_specialization = copy ? nullptr : &specialization;
    if (!copy) {
        desc.vertex_input.vertexBindingDescriptionCount = 3;
        desc.vertex_input.pVertexBindingDescriptions = bindings;
        desc.vertex_input.vertexAttributeDescriptionCount = 3;
        desc.vertex_input.pVertexAttributeDescriptions = attributes;
    }
    desc.depth_bias = !copy;
    desc.depth.depthTestEnable = copy ? VK_FALSE : VK_TRUE;
    desc.depth.depthWriteEnable = (copy || is_transparent(blend)) ? VK_FALSE : VK_TRUE;
    // Reverse-Z: nearer is greater. Equal passes, so a later coplanar surface draws over an earlier one.
    desc.depth.depthCompareOp = VK_COMPARE_OP_GREATER_OR_EQUAL;
    desc.blend = blend_state(blend);
    desc.dynamic = dynamic;
    desc.color_format = format;
    desc.depth_format = depth_format;
    desc.samples = samples;
    desc.layout = layout_;
    const VkPipeline p = make_pipeline(vk_, desc);
    pipelines_.emplace(key, p);
    return p;
}

Renderer::Scratch& Renderer::scratch(ScratchCache& cache, VkExtent2D extent, VkFormat format,
                                     VkSampleCountFlagBits samples, VkImageUsageFlags usage) {
    Scratch& sc = cache[AttachmentKey{extent.width, extent.height, format, samples}];
    if (sc.texture.image == VK_NULL_HANDLE) {
        sc.texture = device_.create_texture(extent, format, usage, samples);
        if (usage & VK_IMAGE_USAGE_SAMPLED_BIT) sc.set = make_set(sc.texture.view, sampler(Sampler::nearest()));
    }
    sc.used = frame_number_;
    return sc;
}

void Renderer::evict_unused(ScratchCache& cache) {
    // A size no camera drew at for a few frames (the window was resized, a capture ended) goes.
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->second.used + 3 < frame_number_) {
            Scratch old = it->second;
            defer([this, old]() mutable {
                if (old.set != VK_NULL_HANDLE) vkFreeDescriptorSets(vk_, descriptors_, 1, &old.set);
                device_.destroy(old.texture);
            });
            it = cache.erase(it);
        } else {
            ++it;
        }
    }
}

void Renderer::configure_surface(std::uint32_t width, std::uint32_t height, bool vsync) {
    if (width != surface_width_ || height != surface_height_ || vsync != vsync_) swapchain_dirty_ = true;
    surface_width_ = width;
    surface_height_ = height;
    vsync_ = vsync;
}

void Renderer::destroy_swapchain() {
    for (Texture& t : swapchain_.images) vkDestroyImageView(vk_, t.view, nullptr);
    for (VkSemaphore s : swapchain_.rendered) vkDestroySemaphore(vk_, s, nullptr);
    if (swapchain_.handle != VK_NULL_HANDLE) vkDestroySwapchainKHR(vk_, swapchain_.handle, nullptr);
    swapchain_ = Swapchain{};
}

void Renderer::rebuild_swapchain() {
    swapchain_dirty_ = false;
    VkSurfaceKHR surface = device_.surface();
    if (surface == VK_NULL_HANDLE) return;
    check(vkDeviceWaitIdle(vk_), "vkDeviceWaitIdle");
    VkSurfaceCapabilitiesKHR caps;
    check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device_.physical(), surface, &caps),
          "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
    VkExtent2D extent = caps.currentExtent;
    if (extent.width == 0xFFFFFFFFu) {
        extent.width = std::clamp(surface_width_, caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height = std::clamp(surface_height_, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    VkSwapchainKHR old = swapchain_.handle;
    swapchain_.handle = VK_NULL_HANDLE;
    for (Texture& t : swapchain_.images) vkDestroyImageView(vk_, t.view, nullptr);
    for (VkSemaphore s : swapchain_.rendered) vkDestroySemaphore(vk_, s, nullptr);
    swapchain_.images.clear();
    swapchain_.rendered.clear();
    if (extent.width == 0 || extent.height == 0 || surface_width_ == 0 || surface_height_ == 0) {
        if (old != VK_NULL_HANDLE) vkDestroySwapchainKHR(vk_, old, nullptr);
        // A minimised window has no extent. Its reported size need not change when it comes back,
        // so look again at the next frame rather than wait for a new size.
        swapchain_dirty_ = true;
        return;
    }

    std::uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(device_.physical(), surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(device_.physical(), surface, &n, formats.data());
    VkSurfaceFormatKHR chosen = formats.empty() ? VkSurfaceFormatKHR{} : formats[0];
    for (VkFormat want : {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB}) {
        auto it = std::find_if(formats.begin(), formats.end(), [&](const VkSurfaceFormatKHR& f) {
            return f.format == want && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        });
        if (it != formats.end()) {
            chosen = *it;
            break;
        }
    }
    vkGetPhysicalDeviceSurfacePresentModesKHR(device_.physical(), surface, &n, nullptr);
    std::vector<VkPresentModeKHR> modes(n);
    vkGetPhysicalDeviceSurfacePresentModesKHR(device_.physical(), surface, &n, modes.data());
    auto has = [&](VkPresentModeKHR m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;  // always available
    if (vsync_) {
        if (has(VK_PRESENT_MODE_FIFO_RELAXED_KHR)) mode = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    } else if (has(VK_PRESENT_MODE_IMMEDIATE_KHR)) {
        mode = VK_PRESENT_MODE_IMMEDIATE_KHR;
    } else if (has(VK_PRESENT_MODE_MAILBOX_KHR)) {
        mode = VK_PRESENT_MODE_MAILBOX_KHR;
    }

    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = surface;
    ci.minImageCount = caps.minImageCount + 1;
    if (caps.maxImageCount != 0) ci.minImageCount = std::min(ci.minImageCount, caps.maxImageCount);
    ci.imageFormat = chosen.format;
    ci.imageColorSpace = chosen.colorSpace;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                    (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : VkCompositeAlphaFlagBitsKHR(caps.supportedCompositeAlpha &
                                                          -caps.supportedCompositeAlpha);
    ci.presentMode = mode;
    ci.clipped = VK_TRUE;
    ci.oldSwapchain = old;
    check(vkCreateSwapchainKHR(vk_, &ci, nullptr, &swapchain_.handle), "vkCreateSwapchainKHR");
    if (old != VK_NULL_HANDLE) vkDestroySwapchainKHR(vk_, old, nullptr);
    swapchain_.extent = extent;
    swapchain_.can_copy = (ci.imageUsage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;

    vkGetSwapchainImagesKHR(vk_, swapchain_.handle, &n, nullptr);
    std::vector<VkImage> images(n);
    vkGetSwapchainImagesKHR(vk_, swapchain_.handle, &n, images.data());
    for (VkImage image : images) {
        Texture t;
        t.image = image;
        t.format = chosen.format;
        t.extent = extent;
        VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vci.image = image;
        vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vci.format = chosen.format;
        vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        check(vkCreateImageView(vk_, &vci, nullptr, &t.view), "vkCreateImageView");
        swapchain_.images.push_back(t);
        VkSemaphore s;
        VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        check(vkCreateSemaphore(vk_, &sci, nullptr, &s), "vkCreateSemaphore");
        swapchain_.rendered.push_back(s);
    }
}

bool Renderer::acquire() {
    if (acquired_) return true;
    if (acquire_failed_) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (swapchain_dirty_) rebuild_swapchain();
        if (swapchain_.handle == VK_NULL_HANDLE) break;
        VkResult r = vkAcquireNextImageKHR(vk_, swapchain_.handle, UINT64_MAX, frames_[frame_index_].acquired,
                                           VK_NULL_HANDLE, &acquired_index_);
        if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
            if (r == VK_SUBOPTIMAL_KHR) swapchain_dirty_ = true;
            acquired_ = true;
            return true;
        }
        if (r != VK_ERROR_OUT_OF_DATE_KHR) check(r, "vkAcquireNextImageKHR");
        swapchain_dirty_ = true;
    }
    acquire_failed_ = true;
    return false;
}

void Renderer::draw_camera(const render::FramePacket& packet, const render::CameraView& camera,
                           VkCommandBuffer cmd) {
    Texture* target = nullptr;
    float scale_factor = 1.0f;
    if (std::holds_alternative<WindowTarget>(camera.target)) {
        if (!acquire()) return;
        target = &swapchain_.images[acquired_index_];
        scale_factor = packet.window.scale_factor;
    } else {
        auto it = images_.find(std::get<ImageTarget>(camera.target).image.id());
        if (it == images_.end() || it->second.texture.image == VK_NULL_HANDLE) return;
        if (!(packet.images && packet.images->get(it->first) && packet.images->get(it->first)->render_target))
            return;
        target = &it->second.texture;
        it->second.drawn = true;
    }
    const VkExtent2D extent = target->extent;
    VkSampleCountFlagBits samples = device_.samples_for(camera.msaa);
    // Keeping what the window holds with more samples needs a copy of it; without that, one sample.
    if (std::holds_alternative<WindowTarget>(camera.target) && !swapchain_.can_copy && !camera.clear.has_value())
        samples = VK_SAMPLE_COUNT_1_BIT;
    const std::vector<render::PlannedDraw> plan = render::plan_camera(packet, camera);
    // Passes read a copy of the target: the window's only when its images can be copied.
    const bool posts_ok = !camera.posts.empty() && (!std::holds_alternative<WindowTarget>(camera.target) || swapchain_.can_copy);
    bool mid = false, mid_depth = false;
    if (posts_ok) {
        for (const PostPass& p : camera.posts) {
            if (p.stage != PostStage::BeforeTransparent || !p.fragment) continue;
            mid = true;
            mid_depth = mid_depth || (p.depth && p.run);
        }
    }
    // The meshes before the pass: the opaque and alpha-mask ones, which come first in the plan.
    std::size_t split = plan.size();
    if (mid) {
        split = static_cast<std::size_t>(
            std::find_if(plan.begin(), plan.end(), [](const render::PlannedDraw& d) { return is_transparent(d.material->blend); }) -
            plan.begin());
    }

    // Images drawn by earlier cameras may be sampled here.
    for (const render::PlannedDraw& d : plan) {
        auto it = images_.find(d.material->texture.id());
        if (it == images_.end() || &it->second.texture == target) continue;
        if (it->second.texture.layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)
            transition(cmd, it->second.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }

    for (const render::UiPass& ui : packet.ui)
        if (!ui.camera.is_null() && ui.camera == camera.entity) prepare_ui_images(ui, target, cmd);

    // A pass that reads depth gets a copy of it to sample (the first sample of each pixel at MSAA,
    // resolved first): the software driver stalls for tens of milliseconds when an attachment it
    // goes on drawing with is sampled in between.
    Texture* resolved_depth = nullptr;
    if (mid_depth) {
        resolved_depth = &scratch(post_depth_, extent, depth_format, VK_SAMPLE_COUNT_1_BIT,
                                  VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT)
                              .texture;
        resolved_depth->layout = VK_IMAGE_LAYOUT_UNDEFINED;
        transition(cmd, *resolved_depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
    }
    Texture& depth = samples == VK_SAMPLE_COUNT_1_BIT && resolved_depth != nullptr
                         ? *resolved_depth
                         : scratch(depth_, extent, depth_format, samples, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT).texture;
    depth.layout = VK_IMAGE_LAYOUT_UNDEFINED;  // every camera clears its own depth
    transition(cmd, depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
    Texture* ms_picture = nullptr;

    VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    const bool clear = camera.clear.has_value();
    if (clear) {
        const LinearRgba c = *camera.clear;
        color.clearValue.color = {{c.r, c.g, c.b, c.a}};
    }
    Scratch* copy_source = nullptr;
    if (samples == VK_SAMPLE_COUNT_1_BIT) {
        transition(cmd, *target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        color.imageView = target->view;
        color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        color.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    } else {
        // Kept across a pass between the meshes, so not transient then.
        Texture& ms = mid ? scratch(post_msaa_, extent, target->format, samples, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT).texture
                          : scratch(msaa_, extent, target->format, samples,
                                    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT)
                                .texture;
        ms_picture = &ms;
        ms.layout = VK_IMAGE_LAYOUT_UNDEFINED;
        transition(cmd, ms, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        if (!clear) {
            // The samples start from what the target holds: copy it aside and draw it in first.
            Scratch& copy = scratch(copies_, extent, target->format, VK_SAMPLE_COUNT_1_BIT,
                                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
            transition(cmd, *target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            transition(cmd, copy.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkImageCopy region{};
            region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.extent = {extent.width, extent.height, 1};
            vkCmdCopyImage(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copy.texture.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
            transition(cmd, copy.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            copy_source = &copy;
        }
        transition(cmd, *target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        color.imageView = ms.view;
        color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        color.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        color.storeOp = mid ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        color.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
        color.resolveImageView = target->view;
        color.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    }
    VkRenderingAttachmentInfo depth_info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth_info.imageView = depth.view;
    depth_info.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    depth_info.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    depth_info.storeOp = mid ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    depth_info.clearValue.depthStencil = {0.0f, 0};
    if (resolved_depth != nullptr && &depth != resolved_depth) {
        depth_info.resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
        depth_info.resolveImageView = resolved_depth->view;
        depth_info.resolveImageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    }

    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, extent};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &color;
    ri.pDepthAttachment = &depth_info;
    vkCmdBeginRendering(cmd, &ri);
    VkViewport viewport{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
    VkRect2D scissor{{0, 0}, extent};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);

    if (copy_source != nullptr) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline(copy_mode, target->format, samples));
        vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &copy_source->set, 0,
                                nullptr);
        vkCmdDraw(cmd, 3, 1, 0, 0);
    }

    const glm::mat4 clip_from_world =
        clip_from_view(camera.projection, TargetInfo{{extent.width, extent.height}, scale_factor}) *
        glm::inverse(camera.world_from_view);
    VkPipeline bound = VK_NULL_HANDLE;
    const auto draw_meshes = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const render::PlannedDraw& d = plan[i];
        auto mit = meshes_.find(d.item->mesh);
        if (mit == meshes_.end() || !mit->second.valid) continue;
        const GpuMesh& mesh = mit->second;
        VkDescriptorSet set = white_.set;
        if (d.material->texture) {
            auto it = images_.find(d.material->texture.id());
            if (it != images_.end() && it->second.set != VK_NULL_HANDLE && &it->second.texture != target)
                set = it->second.set;
        }
        VkPipeline p = pipeline(int(d.material->blend), target->format, samples);
        if (p != bound) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
            bound = p;
        }
        vkCmdSetCullMode(cmd, cull_flags(d.material->cull));
        vkCmdSetDepthBias(cmd, d.material->depth_bias, 0.0f, 0.0f);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set, 0, nullptr);
        VkBuffer buffers[3] = {mesh.buffer.buffer, mesh.buffer.buffer, mesh.buffer.buffer};
        VkDeviceSize offsets[3] = {0, mesh.color_offset, mesh.uv_offset};
        vkCmdBindVertexBuffers(cmd, 0, 3, buffers, offsets);
        vkCmdBindIndexBuffer(cmd, mesh.buffer.buffer, mesh.index_offset, VK_INDEX_TYPE_UINT32);
        const LinearRgba& bc = d.material->base_color;
        DrawConstants constants{clip_from_world * d.item->world_from_local, glm::vec4(bc.r, bc.g, bc.b, bc.a)};
        vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           sizeof(constants), &constants);
        vkCmdDrawIndexed(cmd, mesh.index_count, 1, 0, 0, 0);
    }
    };
    draw_meshes(0, split);
    if (mid) {
        // The pass between the meshes: end the drawing, run it over the picture (and every sample
        // of a multisampled one), then go on drawing onto what it left.
        vkCmdEndRendering(cmd);
        Texture* readable_depth = nullptr;
        if (resolved_depth != nullptr) {
            readable_depth = &scratch(post_read_, extent, depth_format, VK_SAMPLE_COUNT_1_BIT,
                                      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT)
                                  .texture;
            transition(cmd, *resolved_depth, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            transition(cmd, *readable_depth, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkImageCopy region{};
            region.srcSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
            region.dstSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
            region.extent = {extent.width, extent.height, 1};
            vkCmdCopyImage(cmd, resolved_depth->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readable_depth->image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        }
        run_posts(camera, PostStage::BeforeTransparent, *target, ms_picture, readable_depth, cmd);
        transition(cmd, *target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        if (ms_picture != nullptr) transition(cmd, *ms_picture, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        transition(cmd, depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
        color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        color.storeOp = ms_picture != nullptr ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_STORE;
        depth_info.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        depth_info.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        depth_info.resolveMode = VK_RESOLVE_MODE_NONE;
        depth_info.resolveImageView = VK_NULL_HANDLE;
        vkCmdBeginRendering(cmd, &ri);
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        bound = VK_NULL_HANDLE;
    }
    draw_meshes(split, plan.size());
    draw_lines(packet, camera, clip_from_world, extent, scale_factor, target->format, samples, cmd);
    for (std::size_t u = 0; u < packet.ui.size(); ++u)
        if (!packet.ui[u].camera.is_null() && packet.ui[u].camera == camera.entity)
            draw_ui(packet, u, target, extent, target->format, samples, cmd);
    vkCmdEndRendering(cmd);
    if (posts_ok) run_posts(camera, PostStage::AfterCamera, *target, nullptr, nullptr, cmd);
}

void Renderer::draw(const render::FramePacket& packet) {
    begin_frame();
    ++frame_number_;
    for (ScratchCache* cache : {&depth_, &msaa_, &copies_, &post_msaa_, &post_depth_, &post_read_}) evict_unused(*cache);
    evict_histories();
    Frame& frame = frames_[frame_index_];
    VkCommandBuffer cmd = frame.cmd;
    acquired_ = false;
    acquire_failed_ = false;

    for (std::uint64_t id : packet.removed_images) {
        auto it = images_.find(id);
        if (it == images_.end()) continue;
        free_image(it->second);
        images_.erase(it);
    }
    for (std::uint64_t id : packet.removed_meshes) {
        auto it = meshes_.find(id);
        if (it == meshes_.end()) continue;
        Buffer old = it->second.buffer;
        defer([this, old]() mutable { device_.destroy(old); });
        meshes_.erase(it);
    }
    for (std::uint64_t id : packet.removed_ui_materials) {
        auto it = ui_materials_.find(id);
        if (it == ui_materials_.end()) continue;
        UiMaterialGpu old = it->second;
        defer([this, old]() mutable {
            for (VkDescriptorSet set : old.sets)
                if (set != VK_NULL_HANDLE) vkFreeDescriptorSets(vk_, ui_descriptors_, 1, &set);
            for (Buffer& b : old.uniform) device_.destroy(b);
        });
        ui_materials_.erase(it);
    }

    // Upload what this frame uses and has changed since it was last uploaded.
    memory_barrier(cmd);
    for (const render::CameraView& c : packet.cameras) {
        if (const auto* t = std::get_if<ImageTarget>(&c.target); t && packet.images) {
            if (const Image* img = packet.images->get(t->image))
                sync_image(t->image.id(), *img, packet.images->version(t->image.id()), cmd);
        }
    }
    for (const render::DrawItem& d : packet.draws) {
        const Material* m = packet.materials ? packet.materials->get(d.material) : nullptr;
        if (m == nullptr) continue;
        if (m->texture && packet.images) {
            if (const Image* img = packet.images->get(m->texture))
                sync_image(m->texture.id(), *img, packet.images->version(m->texture.id()), cmd);
        }
        if (const Mesh* mesh = packet.meshes ? packet.meshes->get(d.mesh) : nullptr)
            sync_mesh(d.mesh, *mesh, packet.meshes->version(d.mesh), cmd);
    }
    upload_ui(packet, cmd);
    upload_lines(packet);
    memory_barrier(cmd);

    for (const render::CameraView& c : packet.cameras) draw_camera(packet, c, cmd);
    for (std::size_t u = 0; u < packet.ui.size(); ++u)
        if (packet.ui[u].camera.is_null()) draw_own_ui_pass(packet, u, cmd);

    if (acquired_) transition(cmd, swapchain_.images[acquired_index_], VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    if (acquired_) {
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &frame.acquired;
        si.pWaitDstStageMask = &wait_stage;
        si.signalSemaphoreCount = 1;
        si.pSignalSemaphores = &swapchain_.rendered[acquired_index_];
    }
    check(vkQueueSubmit(device_.queue(), 1, &si, frame.fence), "vkQueueSubmit");
    if (acquired_) {
        VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &swapchain_.rendered[acquired_index_];
        pi.swapchainCount = 1;
        pi.pSwapchains = &swapchain_.handle;
        pi.pImageIndices = &acquired_index_;
        VkResult r = vkQueuePresentKHR(device_.queue(), &pi);
        if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR)
            swapchain_dirty_ = true;
        else
            check(r, "vkQueuePresentKHR");
        acquired_ = false;
        // Start-up timings measure up to this line.
        if (!presented_once_) util::log::get("engine::render").debug("first frame presented");
        presented_once_ = true;
    }
    frame_index_ = (frame_index_ + 1) % frames_.size();
}

void Renderer::upload_lines(const render::FramePacket& packet) {
    line_offsets_.assign(packet.lines.size(), 0);
    VkDeviceSize total = 0;
    for (std::size_t i = 0; i < packet.lines.size(); ++i) {
        line_offsets_[i] = total;
        total += packet.lines[i].segments.size() * sizeof(LineSegment);
    }
    if (total == 0) return;
    // Host-visible and written directly: each frame in flight has its own buffer.
    Buffer& buf = line_buffers_[frame_index_];
    if (buf.size < total) {
        if (buf.buffer != VK_NULL_HANDLE) device_.destroy(buf);
        buf = device_.create_buffer(std::max<VkDeviceSize>(total + total / 2, 1 << 16), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                    true);
    }
    auto* base = static_cast<std::uint8_t*>(buf.mapped);
    for (std::size_t i = 0; i < packet.lines.size(); ++i) {
        const auto& segs = packet.lines[i].segments;
        if (!segs.empty()) std::memcpy(base + line_offsets_[i], segs.data(), segs.size() * sizeof(LineSegment));
    }
}

VkPipeline Renderer::line_pipeline(VkFormat format, VkSampleCountFlagBits samples) {
    const auto key = std::make_pair(format, samples);
    auto it = line_pipelines_.find(key);
    if (it != line_pipelines_.end()) return it->second;
    VkVertexInputBindingDescription binding{0, sizeof(LineSegment), VK_VERTEX_INPUT_RATE_INSTANCE};
    VkVertexInputAttributeDescription attributes[4] = {
        {0, 0, VK_FORMAT_R32G32B32_SFLOAT, offsetof(LineSegment, a)},
        {1, 0, VK_FORMAT_R32G32B32_SFLOAT, offsetof(LineSegment, b)},
        {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(LineSegment, color_a)},
        {3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(LineSegment, color_b)},
    };
    const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    PipelineDesc desc;
    desc.vertex = lines_vert_;
    desc.fragment = lines_frag_;
    desc.vertex_input.vertexBindingDescriptionCount = 1;
    desc.vertex_input.pVertexBindingDescriptions = &binding;
    desc.vertex_input.vertexAttributeDescriptionCount = 4;
    desc.vertex_input.pVertexAttributeDescriptions = attributes;
    desc.depth.depthTestEnable = VK_TRUE;
    desc.depth.depthWriteEnable = VK_FALSE;
    desc.depth.depthCompareOp = VK_COMPARE_OP_GREATER_OR_EQUAL;
    desc.blend = blend_state(BlendMode::Blend);
    desc.dynamic = dynamic;
    desc.color_format = format;
    desc.depth_format = depth_format;
    desc.samples = samples;
    desc.layout = lines_layout_;
    const VkPipeline p = make_pipeline(vk_, desc);
    line_pipelines_.emplace(key, p);
    return p;
}

void Renderer::draw_lines(const render::FramePacket& packet, const render::CameraView& camera,
                          const glm::mat4& clip_from_world, VkExtent2D extent, float scale_factor, VkFormat format,
                          VkSampleCountFlagBits samples, VkCommandBuffer cmd) {
    const Buffer& buf = line_buffers_[frame_index_];
    bool bound = false;
    for (std::size_t i = 0; i < packet.lines.size(); ++i) {
        const render::LineBatch& batch = packet.lines[i];
        if (batch.segments.empty() || buf.buffer == VK_NULL_HANDLE) continue;
        if (batch.layers ? !batch.layers->intersects(camera.layers)
                         : !std::holds_alternative<Perspective>(camera.projection))
            continue;
        if (!bound) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, line_pipeline(format, samples));
            bound = true;
        }
        LineConstants c{clip_from_world, glm::vec2(float(extent.width), float(extent.height)),
                        batch.width * scale_factor, 0.0f};
        vkCmdPushConstants(cmd, lines_layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(c), &c);
        const VkDeviceSize offset = line_offsets_[i];
        vkCmdBindVertexBuffers(cmd, 0, 1, &buf.buffer, &offset);
        vkCmdDraw(cmd, 6, static_cast<std::uint32_t>(batch.segments.size()), 0, 0);
    }
}

void Renderer::upload_ui(const render::FramePacket& packet, VkCommandBuffer cmd) {
    ui_uploads_.assign(packet.ui.size(), UiUpload{});
    VkDeviceSize total = 0;
    for (std::size_t u = 0; u < packet.ui.size(); ++u) {
        const render::UiPass& pass = packet.ui[u];
        ui_uploads_[u].vertex_offset = total;
        total += pass.vertices.size() * sizeof(render::UiVertex);
        total = (total + 15) & ~VkDeviceSize{15};
        ui_uploads_[u].index_offset = total;
        total += pass.indices.size() * sizeof(std::uint32_t);
        total = (total + 15) & ~VkDeviceSize{15};
        // What the batches sample.
        for (const render::UiBatch& b : pass.batches) {
            std::uint64_t image = b.image;
            if (b.material != 0 && packet.ui_materials) {
                if (const UiMaterial* m = packet.ui_materials->get(b.material)) image = m->texture ? m->texture.id() : 0;
            }
            if (image != 0 && packet.images)
                if (const Image* img = packet.images->get(image)) sync_image(image, *img, packet.images->version(image), cmd);
        }
    }
    if (total == 0) return;
    // Host-visible and written directly: each frame in flight has its own buffer.
    Buffer& buf = ui_buffers_[frame_index_];
    if (buf.size < total) {
        if (buf.buffer != VK_NULL_HANDLE) device_.destroy(buf);
        buf = device_.create_buffer(std::max<VkDeviceSize>(total + total / 2, 1 << 16),
                                    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT, true);
    }
    auto* base = static_cast<std::uint8_t*>(buf.mapped);
    for (std::size_t u = 0; u < packet.ui.size(); ++u) {
        const render::UiPass& pass = packet.ui[u];
        if (!pass.vertices.empty())
            std::memcpy(base + ui_uploads_[u].vertex_offset, pass.vertices.data(), pass.vertices.size() * sizeof(render::UiVertex));
        if (!pass.indices.empty())
            std::memcpy(base + ui_uploads_[u].index_offset, pass.indices.data(), pass.indices.size() * sizeof(std::uint32_t));
    }
}

void Renderer::prepare_ui_images(const render::UiPass& pass, const Texture* target, VkCommandBuffer cmd) {
    for (const render::UiBatch& b : pass.batches) {
        auto it = images_.find(b.image);
        if (it == images_.end() || &it->second.texture == target || it->second.texture.image == VK_NULL_HANDLE) continue;
        if (it->second.texture.layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)
            transition(cmd, it->second.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
}

VkPipeline Renderer::ui_pipeline(const std::vector<std::uint32_t>* fragment, UiBlend blend, VkFormat format,
                                 VkSampleCountFlagBits samples) {
    auto key = std::make_tuple(static_cast<const void*>(fragment), int(blend), format, samples);
    if (auto it = ui_pipelines_.find(key); it != ui_pipelines_.end()) return it->second;
    VkShaderModule frag = ui_frag_;
    if (fragment) {
        auto [mit, fresh] = ui_modules_.try_emplace(fragment, VK_NULL_HANDLE);
        if (fresh) mit->second = make_module(vk_, fragment->data(), fragment->size() * sizeof(std::uint32_t));
        frag = mit->second;
    }
    VkVertexInputBindingDescription binding{0, sizeof(render::UiVertex), VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attributes[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(render::UiVertex, position)},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(render::UiVertex, uv)},
        {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(render::UiVertex, color)},
    };
    const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    PipelineDesc desc;
    desc.vertex = ui_vert_;
    desc.fragment = frag;
    desc.vertex_input.vertexBindingDescriptionCount = 1;
    desc.vertex_input.pVertexBindingDescriptions = &binding;
    desc.vertex_input.vertexAttributeDescriptionCount = 3;
    desc.vertex_input.pVertexAttributeDescriptions = attributes;
    desc.blend.blendEnable = VK_TRUE;
    desc.blend.srcColorBlendFactor = blend == UiBlend::Premultiplied ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_SRC_ALPHA;
    desc.blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    desc.blend.colorBlendOp = VK_BLEND_OP_ADD;
    desc.blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    desc.blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    desc.blend.alphaBlendOp = VK_BLEND_OP_ADD;
    desc.blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                                VK_COLOR_COMPONENT_A_BIT;
    desc.dynamic = dynamic;
    desc.color_format = format;
    desc.depth_format = depth_format;
    desc.samples = samples;
    desc.layout = fragment ? ui_material_pipeline_layout_ : ui_layout_;
    const VkPipeline p = make_pipeline(vk_, desc);
    ui_pipelines_.emplace(key, p);
    return p;
}

VkDescriptorSet Renderer::ui_material_set(std::uint64_t id, const UiMaterial& material,
                                          const render::FramePacket& packet) {
    UiMaterialGpu& gpu = ui_materials_[id];
    gpu.used = frame_number_;
    const std::uint32_t f = frame_index_;
    const VkDeviceSize bytes = std::min<VkDeviceSize>(std::max<std::size_t>(material.uniform.size(), 16), max_ui_uniform);
    std::uint64_t image = material.texture ? material.texture.id() : 0;
    const GpuImage* gi = nullptr;
    if (image != 0) {
        auto it = images_.find(image);
        if (it != images_.end() && it->second.texture.image != VK_NULL_HANDLE && packet.images &&
            packet.images->get(image))
            gi = &it->second;
        else
            image = 0;
    }
    bool rewrite = gpu.sets[f] == VK_NULL_HANDLE || gpu.image[f] != image;
    if (gpu.capacity[f] < bytes) {
        if (gpu.uniform[f].buffer != VK_NULL_HANDLE) {
            Buffer old = gpu.uniform[f];
            defer([this, old]() mutable { device_.destroy(old); });
        }
        gpu.uniform[f] = device_.create_buffer(bytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
        gpu.capacity[f] = bytes;
        rewrite = true;
    }
    std::memset(gpu.uniform[f].mapped, 0, bytes);
    std::memcpy(gpu.uniform[f].mapped, material.uniform.data(), std::min<VkDeviceSize>(material.uniform.size(), bytes));
    if (gpu.sets[f] == VK_NULL_HANDLE) {
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = ui_descriptors_;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &ui_material_layout_;
        check(vkAllocateDescriptorSets(vk_, &ai, &gpu.sets[f]), "vkAllocateDescriptorSets");
    }
    if (rewrite) {
        VkDescriptorBufferInfo bi{gpu.uniform[f].buffer, 0, bytes};
        const Image* img = image != 0 ? packet.images->get(image) : nullptr;
        VkDescriptorImageInfo ii{sampler(img ? img->sampler : Sampler::nearest()), gi ? gi->texture.view : white_.texture.view,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet w[2]{{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
        w[0].dstSet = gpu.sets[f];
        w[0].dstBinding = 0;
        w[0].descriptorCount = 1;
        w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w[0].pBufferInfo = &bi;
        w[1].dstSet = gpu.sets[f];
        w[1].dstBinding = 1;
        w[1].descriptorCount = 1;
        w[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[1].pImageInfo = &ii;
        vkUpdateDescriptorSets(vk_, 2, w, 0, nullptr);
        gpu.image[f] = image;
    }
    return gpu.sets[f];
}

void Renderer::draw_ui(const render::FramePacket& packet, std::size_t u, const Texture* target, VkExtent2D extent,
                       VkFormat format, VkSampleCountFlagBits samples, VkCommandBuffer cmd) {
    const render::UiPass& pass = packet.ui[u];
    if (pass.indices.empty() || u >= ui_uploads_.size()) return;
    const Buffer& buf = ui_buffers_[frame_index_];
    VkDeviceSize voff = ui_uploads_[u].vertex_offset;
    vkCmdBindVertexBuffers(cmd, 0, 1, &buf.buffer, &voff);
    vkCmdBindIndexBuffer(cmd, buf.buffer, ui_uploads_[u].index_offset, VK_INDEX_TYPE_UINT32);
    const glm::vec2 size{static_cast<float>(extent.width), static_cast<float>(extent.height)};
    VkPipeline bound = VK_NULL_HANDLE;
    for (const render::UiBatch& b : pass.batches) {
        const UiMaterial* material = nullptr;
        if (b.material != 0) {
            material = packet.ui_materials ? packet.ui_materials->get(b.material) : nullptr;
            if (!material || !material->fragment || material->fragment->empty()) continue;
        }
        VkPipeline p = ui_pipeline(material ? material->fragment.get() : nullptr, b.blend, format, samples);
        VkPipelineLayout layout = material ? ui_material_pipeline_layout_ : ui_layout_;
        if (p != bound) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
            vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(size), &size);
            bound = p;
        }
        VkDescriptorSet set = white_.set;
        if (!material && b.image != 0) {
            auto it = images_.find(b.image);
            if (it != images_.end() && it->second.set != VK_NULL_HANDLE && &it->second.texture != target)
                set = it->second.set;
        }
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        if (material) {
            VkDescriptorSet mset = ui_material_set(b.material, *material, packet);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 1, 1, &mset, 0, nullptr);
        }
        vkCmdDrawIndexed(cmd, b.index_count, 1, b.first_index, 0, 0);
    }
}

void Renderer::draw_own_ui_pass(const render::FramePacket& packet, std::size_t u, VkCommandBuffer cmd) {
    if (packet.ui[u].indices.empty() || !acquire()) return;
    Texture* target = &swapchain_.images[acquired_index_];
    const VkExtent2D extent = target->extent;
    prepare_ui_images(packet.ui[u], target, cmd);
    Texture& depth =
        scratch(depth_, extent, depth_format, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT).texture;
    depth.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    transition(cmd, depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
    // A window nothing drew into this frame starts black.
    const bool fresh = target->layout == VK_IMAGE_LAYOUT_UNDEFINED || target->layout == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    transition(cmd, *target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    color.imageView = target->view;
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.loadOp = fresh ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    color.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderingAttachmentInfo depth_info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth_info.imageView = depth.view;
    depth_info.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    depth_info.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    depth_info.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, extent};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &color;
    ri.pDepthAttachment = &depth_info;
    vkCmdBeginRendering(cmd, &ri);
    VkViewport viewport{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
    VkRect2D scissor{{0, 0}, extent};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    draw_ui(packet, u, target, extent, target->format, VK_SAMPLE_COUNT_1_BIT, cmd);
    vkCmdEndRendering(cmd);
}

std::vector<std::uint8_t> Renderer::read_image(std::uint64_t image_id) {
    auto it = images_.find(image_id);
    if (it == images_.end() || it->second.texture.image == VK_NULL_HANDLE || !it->second.drawn) return {};
    check(vkDeviceWaitIdle(vk_), "vkDeviceWaitIdle");
    Texture& t = it->second.texture;
    const VkDeviceSize bytes = VkDeviceSize{t.extent.width} * t.extent.height * 4;
    Buffer host = device_.create_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = pool_;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cmd;
    check(vkAllocateCommandBuffers(vk_, &cai, &cmd), "vkAllocateCommandBuffers");
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(cmd, &bi), "vkBeginCommandBuffer");
    transition(cmd, t, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {t.extent.width, t.extent.height, 1};
    vkCmdCopyImageToBuffer(cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1, &region);
    memory_barrier(cmd);
    check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    check(vkQueueSubmit(device_.queue(), 1, &si, VK_NULL_HANDLE), "vkQueueSubmit");
    check(vkQueueWaitIdle(device_.queue()), "vkQueueWaitIdle");
    vkFreeCommandBuffers(vk_, pool_, 1, &cmd);
    std::vector<std::uint8_t> out(bytes);
    std::memcpy(out.data(), host.mapped, bytes);
    device_.destroy(host);
    return out;
}

}  // namespace engine::gpu
