// The renderer: its set-up and teardown, shader modules and pipelines, staging and uploads of
// images and meshes, samplers, and the swapchain's teardown.
#include "engine/gpu/renderer.hpp"
#include "engine/gpu/internal.hpp"
#include "engine/gpu/renderer_parts.hpp"

#include <algorithm>
#include <cstring>

#include <glm/matrix.hpp>

#include "util/log.hpp"
#include "util/panic.hpp"

namespace engine::gpu {

namespace {

// Sets up and tears down a Vulkan renderer, builds its shader modules, pipelines and samplers, and
// moves images and meshes to the GPU. Frame slots take turns: begin_frame waits for a slot's
// fence, runs the deletions queued on it and opens its command buffer. The sync methods then
// compare versions and record uploads into that command buffer through stage, which hands out
// pieces of the slot's staging buffer and submits early when the budget is full. Resources that
// get replaced while earlier frames may still read them go through defer. Pipelines, samplers and
// scratch textures are made on first use and kept in keyed maps.
const std::uint32_t standard_vert_spv[] = {
#include "shaders/standard.vert.spv.inc"
};
// Words rather than bytes give the array the four-byte alignment that Vulkan asks of shader code.
// These must stay true arrays: the constructor passes sizeof of each one as its length in bytes.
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

}  // namespace


// The length is in bytes, as codeSize expects, not in words. The caller owns the module; the
// renderer keeps its modules until teardown because pipelines are built from them on first use.
VkShaderModule make_module(VkDevice device, const std::uint32_t* words, std::size_t bytes) {
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = bytes;
    ci.pCode = words;
    VkShaderModule module;
    check(vkCreateShaderModule(device, &ci, nullptr, &module), "vkCreateShaderModule");
    return module;
}

// Builds a pipeline for dynamic rendering: no render pass is given, so the formats in the
// description must match the attachments in use when it is bound. The create infos point into each
// other, into locals and into the description, so all of it has to stay alive until the create
// call returns.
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
    // Null is valid here and leaves the fragment shader's constants at their defaults; the copy
    // pipeline relies on that.
    stages[1].pSpecializationInfo = desc.fragment_specialization;
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // Only the counts are fixed, with no viewport or scissor rectangles given. The description's
    // dynamic list must therefore name both states.
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // Where the dynamic list holds the cull mode, as in the pipelines made by Renderer::pipeline,
    // this value is ignored and the command buffer sets it.
    rs.cullMode = VK_CULL_MODE_NONE;
    // The projection flips y, so a triangle wound counter-clockwise in view space stays so on screen.
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    // This only enables the bias. Its amounts stay zero here, so they take effect only through the
    // dynamic depth bias state.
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
    // The rendering info with the attachment formats hangs on the pNext chain, which stands in for
    // a render pass.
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
    // Only writes need to be made available; earlier reads are ordered by the stage masks alone.
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    // The old layout is the one tracked at record time, so transitions of one texture must be
    // recorded in the order in which they will run. When it is still undefined, the driver may
    // discard the contents, which suits a texture that is about to be filled whole.
    b.oldLayout = t.layout;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t.image;
    // One mip level and one array layer are covered, which is what the single tracked layout can
    // describe.
    b.subresourceRange = {t.aspect, 0, 1, 0, 1};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
    // The barrier is issued even when the layout stays the same, because the ordering of memory
    // accesses is still needed.
    t.layout = to;
}

// Copies rectangles between two textures at the same position in both, so each one must lie within
// both images. No rectangles means the whole of the source. Both textures are left in transfer
// layouts, and the caller must transition them before sampling or drawing.
void copy_rects(VkCommandBuffer cmd, Texture& from, Texture& to, std::span<const PixelRect> rects) {
    transition(cmd, from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    transition(cmd, to, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Declared outside the if because the span made on the next line points at it until the
    // regions are built.
    const PixelRect whole{0, 0, from.extent.width, from.extent.height};
    if (rects.empty()) rects = std::span<const PixelRect>(&whole, 1);
    std::vector<VkImageCopy> regions(rects.size());
    for (std::size_t i = 0; i < rects.size(); ++i) {
        VkImageCopy& c = regions[i];
        c.srcSubresource = {from.aspect, 0, 0, 1};
        c.dstSubresource = {to.aspect, 0, 0, 1};
        // One offset serves both sides: a rectangle at (16, 8) of 32 x 32 lands at (16, 8) in the
        // destination.
        c.srcOffset = c.dstOffset = {static_cast<std::int32_t>(rects[i].x), static_cast<std::int32_t>(rects[i].y), 0};
        c.extent = {rects[i].width, rects[i].height, 1};
    }
    vkCmdCopyImage(cmd, from.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   static_cast<std::uint32_t>(regions.size()), regions.data());
}

// Creates the shared objects in order of dependence: pools and set layouts, pipeline layouts,
// shader modules, then the frame slots. It ends by using the first slot as a small frame of its
// own to upload the white texel, so everything begin_frame and stage need must exist by then.
Renderer::Renderer(Device& device) : device_(device), vk_(device.device()) {
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // begin_frame and flush_uploads reset command buffers one at a time, which Vulkan allows only
    // for pools made with this flag.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = device.queue_family();
    check(vkCreateCommandPool(vk_, &pci, nullptr, &pool_), "vkCreateCommandPool");

    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4096};
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Sets are freed one by one when an image is replaced or a scratch texture is evicted, which
    // needs this flag.
    dpi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    // Each set holds one combined image sampler, so the 4096 descriptors and the 4096 sets run out
    // together.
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
    // One range is visible to both stages, so a push through this layout must name both stage
    // flags.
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
        // Line pipelines use no descriptor sets, only push constants for the vertex stage.
        VkPushConstantRange lp{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(LineConstants)};
        VkPipelineLayoutCreateInfo lli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        lli.pushConstantRangeCount = 1;
        lli.pPushConstantRanges = &lp;
        check(vkCreatePipelineLayout(vk_, &lli, nullptr, &lines_layout_), "vkCreatePipelineLayout");
    }
    {
        // A material set takes one uniform buffer and one image, so 1024 of each type serve
        // exactly the 1024 sets allowed below.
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
        // Set 0 and the push constants match the plain UI layout, since the same create info is
        // reused. The two layouts are thus compatible for set 0, and an image set bound there
        // stays valid when switching between them.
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
        // Fences start signalled because the first begin_frame on each slot waits before anything
        // has been submitted; unsignalled, that wait would not end.
        fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        check(vkCreateFence(vk_, &fci, nullptr, &f.fence), "vkCreateFence");
        VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        check(vkCreateSemaphore(vk_, &sci, nullptr, &f.acquired), "vkCreateSemaphore");
    }

    init_posts();

    // Materials without a texture sample this white texel.
    white_.texture = device_.create_texture(
        {1, 1}, image_format, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    // The set can be written before the texel is uploaded: it only records the layout that the
    // image must have once it is sampled.
    white_.set = make_set(white_.texture.view, sampler(Sampler::nearest()));
    // stage writes to the current slot, so a frame must be open: this call supplies the recording
    // command buffer and resets the slot's staging use.
    begin_frame();
    Staged s = stage(4);
    // Four bytes of 0xff make one opaque white texel at four bytes per pixel.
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
    // begin_frame has reset this fence, so this submit must signal it again, or the next turn of
    // the slot would wait without end.
    check(vkQueueSubmit(device_.queue(), 1, &si, frames_[frame_index_].fence), "vkQueueSubmit");
    // Moving on lets the first real frame take the next slot instead of waiting at once for this
    // upload.
    frame_index_ = (frame_index_ + 1) % frames_.size();
}

// Waits for the GPU to finish everything and then destroys directly, without defer. The queued
// deletions run first because they still use the descriptor pools and the device.
Renderer::~Renderer() {
    vkDeviceWaitIdle(vk_);
    for (Frame& f : frames_) {
        // These callbacks free sets from the descriptor pool, so they have to run before the pool
        // is destroyed further down.
        for (auto& fn : f.deletions) fn();
        device_.destroy(f.staging);
        vkDestroyFence(vk_, f.fence, nullptr);
        vkDestroySemaphore(vk_, f.acquired, nullptr);
    }
    destroy_swapchain();
    // The images' descriptor sets are not freed singly here; destroying their pool below releases
    // them. The same holds for the scratch textures.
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
    // Destroying the pool also frees the command buffer of each slot.
    vkDestroyCommandPool(vk_, pool_, nullptr);
}

// Opens the current slot for recording. Once the wait returns, the GPU is done with the slot's
// last submitted work, so its deletions can run and its staging space can be used again from the
// start. Each call must be followed by a submit that signals the slot's fence, because the fence
// is reset here and the next turn waits on it.
void Renderer::begin_frame() {
    Frame& f = frames_[frame_index_];
    check(vkWaitForFences(vk_, 1, &f.fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    check(vkResetFences(vk_, 1, &f.fence), "vkResetFences");
    for (auto& fn : f.deletions) fn();
    f.deletions.clear();
    f.staging_used = 0;
    f.post_used = 0;
    // A pool reset returns all its sets at once, which is allowed here because the fence shows
    // that the work using them has finished. A slot without such a pool skips it.
    if (f.post_pool != VK_NULL_HANDLE) check(vkResetDescriptorPool(vk_, f.post_pool, 0), "vkResetDescriptorPool");
    check(vkResetCommandBuffer(f.cmd, 0), "vkResetCommandBuffer");
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(f.cmd, &bi), "vkBeginCommandBuffer");
}

// Counts come from two places: the renderer's own maps, and the device's tallies of buffers and
// textures, which can include those still waiting for a deferred deletion. Pipelines are the sum
// over four maps.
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

// Lists the keys of the same three maps whose sizes live_counts reports for images, meshes and UI
// materials.
Renderer::LiveIds Renderer::live_ids() const {
    LiveIds ids;
    for (const auto& [id, image] : images_) ids.images.push_back(id);
    for (const auto& [id, mesh] : meshes_) ids.meshes.push_back(id);
    for (const auto& [id, material] : ui_materials_) ids.ui_materials.push_back(id);
    return ids;
}

// Rounds the budget up to a multiple of 16 and keeps it at 64 KiB or more: 100001 becomes 100016,
// and 1000 becomes 65536. The multiple of 16 keeps full pieces aligned with the offsets from
// stage. The lower bound leaves room for one row of 16384 pixels at four bytes each, since
// sync_image cannot split a row.
void Renderer::set_staging_budget(VkDeviceSize bytes) {
    staging_budget_ = std::max<VkDeviceSize>((bytes + 15) & ~VkDeviceSize{15}, VkDeviceSize{64} << 10);
    // Buffers over the new budget go; they are made again within it when next needed.
    bool idle = false;
    // The device is waited on at most once, and only if some buffer is too large, so raising the
    // budget costs no stall.
    for (Frame& f : frames_) {
        if (f.staging.buffer == VK_NULL_HANDLE || f.staging.size <= staging_budget_) continue;
        if (!idle) {
            check(vkDeviceWaitIdle(vk_), "vkDeviceWaitIdle");
            idle = true;
        }
        device_.destroy(f.staging);
        // The empty handle makes stage create a new buffer on the next request.
        f.staging = Buffer{};
        f.staging_used = 0;
    }
}

// The size of the largest slot's buffer, not the sum over the slots; zero when none has been made.
VkDeviceSize Renderer::staging_capacity() const {
    VkDeviceSize most = 0;
    for (const Frame& f : frames_) most = std::max(most, f.staging.size);
    return most;
}

// Submits what the current frame has recorded, waits for the queue to drain and opens the same
// command buffer again. The staging space can then be reused from the start. State bound earlier
// in the command buffer is lost, and each flush stalls the CPU until the GPU is idle.
void Renderer::flush_uploads() {
    Frame& f = frames_[frame_index_];
    check(vkEndCommandBuffer(f.cmd), "vkEndCommandBuffer");
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &f.cmd;
    // No fence is passed: the slot's fence has to stay unsignalled for the submit that ends the
    // frame.
    check(vkQueueSubmit(device_.queue(), 1, &si, VK_NULL_HANDLE), "vkQueueSubmit");
    check(vkQueueWaitIdle(device_.queue()), "vkQueueWaitIdle");
    check(vkResetCommandBuffer(f.cmd, 0), "vkResetCommandBuffer");
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(f.cmd, &bi), "vkBeginCommandBuffer");
    f.staging_used = 0;
    ++staging_flushes_;
}

// Reserves space in the current slot's staging buffer and returns the buffer, the offset and a
// pointer to write through. The piece must be filled and its copy recorded before the next call,
// since that call may flush and replace the buffer. Requests above the budget fail the check, so
// callers split their data first.
Renderer::Staged Renderer::stage(VkDeviceSize size) {
    util::check(size <= staging_budget_, "a staged piece fits the staging budget");
    Frame& f = frames_[frame_index_];
    // Offsets are rounded up to 16: after 20 bytes in use, the next piece starts at 32.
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
        // The offset is zero by now, so the new buffer only has to hold this piece. Doubling
        // avoids frequent replacement, and 1 MiB is the usual minimum, but the budget caps both.
        // The piece still fits, because its size was checked against the budget above.
        const VkDeviceSize want = std::min<VkDeviceSize>(
            std::max<VkDeviceSize>({size, f.staging.size * 2, VkDeviceSize{1} << 20}), staging_budget_);
        f.staging = device_.create_buffer(want, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    }
    f.staging_used = offset + size;
    return {f.staging.buffer, offset, static_cast<std::uint8_t*>(f.staging.mapped) + offset};
}

// Splits an upload into pieces no larger than the staging budget. The callback gets the place to
// write, the offset within the source and the piece's length, and it runs before this method
// returns, so it may refer to the caller's locals. The command buffer must be the current slot's,
// since a flush in stage submits that one.
void Renderer::upload_buffer(VkBuffer dst, VkDeviceSize dst_offset, VkDeviceSize bytes,
                             const std::function<void(std::uint8_t*, VkDeviceSize, VkDeviceSize)>& fill,
                             VkCommandBuffer cmd) {
    for (VkDeviceSize from = 0; from < bytes;) {
        // With a budget of 65536, an upload of 150000 bytes goes as 65536, 65536 and 18928. A full
        // piece fills the budget, so the one after it makes stage flush.
        const VkDeviceSize n = std::min(bytes - from, staging_budget_);
        Staged st = stage(n);
        fill(st.data, from, n);
        const VkBufferCopy region{st.offset, dst_offset + from, n};
        // A flush inside stage() began the command buffer anew; it is still `cmd`.
        vkCmdCopyBuffer(cmd, st.buffer, dst, 1, &region);
        from += n;
    }
}

// Returns the cached sampler for these settings, making it on first use. Callers must not destroy
// it: the map owns it until teardown. A setting added to the description must also join the key,
// or samplers that differ in it would be shared.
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
    // The third address mode has no effect on two-dimensional images.
    ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    ci.minLod = 0.0f;
    ci.maxLod = 32.0f;
    VkSampler s;
    check(vkCreateSampler(vk_, &ci, nullptr, &s), "vkCreateSampler");
    samplers_.emplace(key, s);
    return s;
}

// Allocates a set that pairs one view with one sampler. The image must be in the shader-read
// layout when a draw samples it, not yet when the set is written. The caller frees the set, or
// leaves it to the pool's destruction.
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
    // The handles are copied out and the entry is cleared at once, so the caller can put a new
    // texture there while the old one waits for its deletion.
    GpuImage old = image;
    image = GpuImage{};
    defer([this, old]() mutable {
        if (old.set != VK_NULL_HANDLE) vkFreeDescriptorSets(vk_, descriptors_, 1, &old.set);
        device_.destroy(old.texture);
    });
}

// Brings the GPU copy of an image up to the given version, recording into the current frame's
// command buffer. Pixel data of the wrong size is replaced by white instead of failing. Render
// targets get storage but no pixel upload, since cameras draw their contents.
void Renderer::sync_image(std::uint64_t id, const Image& image, std::uint64_t version,
                          VkCommandBuffer cmd) {
    GpuImage& gpu = images_[id];
    // The texture test matters for a new entry, whose initial version could equal the one asked
    // for.
    if (gpu.version == version && gpu.texture.image != VK_NULL_HANDLE) return;
    // A zero side becomes one, because Vulkan does not allow empty images. A 0 x 0 image without
    // pixels thus needs 4 bytes, has 0, and shows as one white texel.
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
        // A target's stored values can be read and written as they are, by passes that blend them.
        gpu.texture = device_.create_texture(extent, image_format, usage, VK_SAMPLE_COUNT_1_BIT, image.render_target);
        gpu.set = make_set(gpu.texture.view, s);
        gpu.render_target = image.render_target;
    } else {
        // The sampler may have changed; a set in use by a frame in flight must not be rewritten.
        VkDescriptorSet old = gpu.set;
        // The old handle is captured by value, since the next line replaces the one in the entry.
        defer([this, old]() mutable { vkFreeDescriptorSets(vk_, descriptors_, 1, &old); });
        gpu.set = make_set(gpu.texture.view, s);
    }
    // Recorded for bad pixel data too, so the warning comes once per version and not on every
    // frame.
    gpu.version = version;
    if (image.render_target) {
        // A target that was kept has a known layout and skips the clear, so a new version does not
        // wipe what was drawn into it.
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
    // With a budget of 65536, a 1024-pixel row takes 4096 bytes and a band is 16 rows, so 1024
    // rows go in 64 bands. The lower limit of one keeps the loop advancing if a row exceeds the
    // budget; stage then rejects that row.
    const auto band = static_cast<std::uint32_t>(std::max<VkDeviceSize>(staging_budget_ / row_bytes, 1));
    for (std::uint32_t y = 0; y < extent.height; y += band) {
        const std::uint32_t rows = std::min(band, extent.height - y);
        // A flush here may submit the transition recorded above ahead of the copies. That keeps
        // the order, since the same command buffer goes on recording and the same queue runs it
        // later.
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

// Tries to upload only the vertex ranges that changed. It returns false when the change record
// does not apply, and all the tests come before the first copy, so a false result has recorded
// nothing and sync_mesh can do a full upload.
bool Renderer::sync_mesh_changes(GpuMesh& gpu, const Mesh& mesh, std::uint64_t version, VkCommandBuffer cmd) {
    const auto& c = mesh.changes;
    // The change record must lead from exactly the version on the GPU to the one wanted. With
    // version 7 uploaded, a record from 7 to 8 applies, but one from 6 to 8 or from 7 to 9 does
    // not when 8 is asked for.
    if (!gpu.valid || !c || c->version != version || c->base != gpu.version) return false;
    const std::uint64_t n = mesh.positions.size();
    // The streams lie one after another, so a different vertex count would move every offset after
    // the positions.
    if (n != gpu.vertex_count || mesh.indices.size() != gpu.index_count) return false;
    // An absent stream was filled with a default in the last full upload; a range into it would
    // read past the end of an empty vector.
    if ((c->colors.any() && mesh.colors.size() != n) || (c->uvs.any() && mesh.uvs.size() != n)) return false;
    if ((c->positions.any() && c->positions.end > n) || (c->colors.any() && c->colors.end > n) || (c->uvs.any() && c->uvs.end > n)) {
        return false;
    }
    // Ranges are half open. For colours at 16 bytes each, vertices 10 up to 14 become 64 bytes,
    // written 160 bytes after the start of the colour stream.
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

// Brings a mesh's buffer up to the given version, by changed ranges if possible and otherwise as a
// whole. One buffer holds positions, colours, texture coordinates and indices, in that order. A
// mesh that fails validation or has no indices stays marked as not valid and keeps any buffer it
// had.
void Renderer::sync_mesh(std::uint64_t id, const Mesh& mesh, std::uint64_t version,
                         VkCommandBuffer cmd) {
    GpuMesh& gpu = meshes_[id];
    if (gpu.version == version) return;
    if (sync_mesh_changes(gpu, mesh, version, cmd)) return;
    // Set before validation, so a bad mesh is reported once per version. The valid flag also stops
    // later change records from being applied on top of missing data.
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
    // For 100 vertices and 150 indices: 1200 bytes of positions, 1600 of colours, 800 of texture
    // coordinates and 600 of indices make 4200. A new buffer is then requested with 6300.
    const VkDeviceSize total = pos_bytes + color_bytes + uv_bytes + index_bytes;
    if (total == 0 || mesh.indices.empty()) return;
    if (gpu.buffer.size < total) {
        if (gpu.buffer.buffer != VK_NULL_HANDLE) {
            Buffer old = gpu.buffer;
            // Frames in flight may still draw from the old buffer, so its destruction is deferred.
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
    // All strides before this are multiples of four, so the indices start at an offset that suits
    // 32-bit values.
    gpu.index_offset = pos_bytes + color_bytes + uv_bytes;
    gpu.index_count = std::uint32_t(mesh.indices.size());
    gpu.vertex_count = n;
    // Makes a fill callback that copies raw bytes from a vector. It keeps a bare pointer, so the
    // vector must not change until the upload returns.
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

// Returns the cached pipeline for a blend mode, or for the full-screen copy, with this colour
// format and sample count. A pipeline is tied to its attachments' format and sample count, so both
// are part of the key along with the mode.
VkPipeline Renderer::pipeline(int mode, VkFormat format, VkSampleCountFlagBits samples) {
    PipelineKey key{mode, format, samples};
    auto it = pipelines_.find(key);
    if (it != pipelines_.end()) return it->second;
    const bool copy = mode == copy_mode;
    const BlendMode blend = copy ? BlendMode::Opaque : BlendMode(mode);

    // The fragment shader knows three cases: opaque is 0, mask is 1, and every other blend mode is
    // 2. Differences among those others lie in the blend state below.
    std::uint32_t shader_mode = blend == BlendMode::Opaque ? 0 : blend == BlendMode::Mask ? 1 : 2;
    VkSpecializationMapEntry entry{0, 0, sizeof(std::uint32_t)};
    VkSpecializationInfo specialization{1, &entry, sizeof(shader_mode), &shader_mode};
    // One binding per stream, as sync_mesh lays them out in one buffer: a draw binds that buffer
    // three times, at offset 0, the colour offset and the texture coordinate offset.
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
    // Draws with these pipelines, the copy included, must set viewport, scissor and cull mode in
    // the command buffer first. The depth bias is needed only where it is enabled, which excludes
    // the copy.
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
    // Transparent surfaces are tested against depth but do not write it, so they do not hide what
    // is drawn after them.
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

// Returns the scratch texture for this size, format and sample count, making it on first use, and
// marks it as used in this frame so that evict_unused keeps it. Usage and the raw flag are not in
// the key: within one cache, requests with the same key should agree on them, since a later
// request gets the texture as first made.
Renderer::Scratch& Renderer::scratch(ScratchCache& cache, VkExtent2D extent, VkFormat format,
                                     VkSampleCountFlagBits samples, VkImageUsageFlags usage, bool raw) {
    Scratch& sc = cache[AttachmentKey{extent.width, extent.height, format, samples}];
    if (sc.texture.image == VK_NULL_HANDLE) {
        sc.texture = device_.create_texture(extent, format, usage, samples, raw);
        // Textures that cannot be sampled get no set, which is why eviction tests the handle
        // before freeing.
        if (usage & VK_IMAGE_USAGE_SAMPLED_BIT) sc.set = make_set(sc.texture.view, sampler(Sampler::nearest()));
    }
    sc.used = frame_number_;
    return sc;
}

void Renderer::evict_unused(ScratchCache& cache) {
    // A size no camera drew at for a few frames (the window was resized, a capture ended) goes.
    for (auto it = cache.begin(); it != cache.end();) {
        // A texture last used in frame 10 is kept through frame 13 and goes when this runs in
        // frame 14.
        if (it->second.used + 3 < frame_number_) {
            // Copied before the erase below, because the callback runs after the map entry is
            // gone.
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

// Only notes what the surface should be; a change marks the swapchain as out of date. Calling it
// again with equal values does not clear a mark set earlier.
void Renderer::configure_surface(std::uint32_t width, std::uint32_t height, bool vsync) {
    if (width != surface_width_ || height != surface_height_ || vsync != vsync_) swapchain_dirty_ = true;
    surface_width_ = width;
    surface_height_ = height;
    vsync_ = vsync;
}

// Destroys the views and semaphores, then the swapchain. The images themselves belong to the
// swapchain and go with it, so the textures are not passed to the device's destroy. The GPU must
// be done with them first, as the destructor ensures by waiting for idle.
void Renderer::destroy_swapchain() {
    for (Texture& t : swapchain_.images) {
        vkDestroyImageView(vk_, t.view, nullptr);
        if (t.raw_view != VK_NULL_HANDLE) vkDestroyImageView(vk_, t.raw_view, nullptr);
    }
    for (VkSemaphore s : swapchain_.rendered) vkDestroySemaphore(vk_, s, nullptr);
    if (swapchain_.handle != VK_NULL_HANDLE) vkDestroySwapchainKHR(vk_, swapchain_.handle, nullptr);
    // Clears the stale handles, so nothing here is destroyed twice.
    swapchain_ = Swapchain{};
}

}  // namespace engine::gpu
