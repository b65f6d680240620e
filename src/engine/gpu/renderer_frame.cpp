// The renderer's frames: the swapchain's rebuild and acquire, each camera's passes, the lines and
// the UI, and reading an image back.
#include "engine/gpu/renderer_parts.hpp"

#include <algorithm>
#include <cstring>

#include "util/log.hpp"
#include "util/panic.hpp"

namespace engine::gpu {

namespace {

// Drawing into one colour attachment and a depth one over the whole extent.
VkRenderingInfo rendering_info(VkExtent2D extent, const VkRenderingAttachmentInfo& color,
                               const VkRenderingAttachmentInfo& depth) {
    // The struct keeps the addresses of the two attachments, not copies, so both must outlive it.
    // draw_camera uses this: it edits the attachments later and begins a second rendering with the
    // same struct.
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, extent};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &color;
    ri.pDepthAttachment = &depth;
    return ri;
}

// Begins the drawing with the viewport and the scissor on its whole area.
void begin_rendering(VkCommandBuffer cmd, const VkRenderingInfo& ri) {
    vkCmdBeginRendering(cmd, &ri);
    const VkExtent2D extent = ri.renderArea.extent;
    // The viewport and scissor are dynamic state in the line and UI pipelines built below, so they
    // have to be set before the first draw of a rendering.
    const VkViewport viewport{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, extent};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
}

}  // namespace

// Replaces the swapchain with its views and semaphores by ones that fit the surface now. The wait
// for an idle device comes first because frames in flight may still use the old views and
// semaphores. When the window has no size the handle stays null, which acquire() takes as "no
// window this frame".
void Renderer::rebuild_swapchain() {
    swapchain_dirty_ = false;
    VkSurfaceKHR surface = device_.surface();
    if (surface == VK_NULL_HANDLE) return;
    check(vkDeviceWaitIdle(vk_), "vkDeviceWaitIdle");
    VkSurfaceCapabilitiesKHR caps;
    check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device_.physical(), surface, &caps),
          "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
    VkExtent2D extent = caps.currentExtent;
    // This width is Vulkan's way of saying that the surface takes its size from the swapchain. The
    // configured size is then used within the surface's limits: a width of 5000 with a maximum of
    // 4096 gives 4096.
    if (extent.width == 0xFFFFFFFFu) {
        extent.width = std::clamp(surface_width_, caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height = std::clamp(surface_height_, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    // The old handle is set aside because the new swapchain is created from it. The member is null
    // meanwhile, so leaving early cannot leave a stale handle behind.
    VkSwapchainKHR old = swapchain_.handle;
    swapchain_.handle = VK_NULL_HANDLE;
    for (Texture& t : swapchain_.images) {
        // The images belong to the swapchain and go with it; only the views were made here.
        vkDestroyImageView(vk_, t.view, nullptr);
        if (t.raw_view != VK_NULL_HANDLE) vkDestroyImageView(vk_, t.raw_view, nullptr);
    }
    for (VkSemaphore s : swapchain_.rendered) vkDestroySemaphore(vk_, s, nullptr);
    swapchain_.images.clear();
    swapchain_.rendered.clear();
    // The configured size is tested as well as the surface's own, since either of them can be zero
    // for a minimised window.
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
    // The first reported format is the fallback. An sRGB format is preferred, BGRA before RGBA, so
    // that linear colours are encoded by the GPU as they are written.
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
    // With vsync, the relaxed mode shows a late frame at once instead of holding it until the next
    // refresh. Without vsync, immediate comes before mailbox, and FIFO remains when neither is
    // offered.
    if (vsync_) {
        if (has(VK_PRESENT_MODE_FIFO_RELAXED_KHR)) mode = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    } else if (has(VK_PRESENT_MODE_IMMEDIATE_KHR)) {
        mode = VK_PRESENT_MODE_IMMEDIATE_KHR;
    } else if (has(VK_PRESENT_MODE_MAILBOX_KHR)) {
        mode = VK_PRESENT_MODE_MAILBOX_KHR;
    }

    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = surface;
    // One image more than the minimum leaves room to record while the others are being shown. A
    // maximum of 0 means no limit: a minimum of 2 gives 3, but a minimum of 3 with a maximum of 3
    // stays at 3.
    ci.minImageCount = caps.minImageCount + 1;
    if (caps.maxImageCount != 0) ci.minImageCount = std::min(ci.minImageCount, caps.maxImageCount);
    ci.imageFormat = chosen.format;
    ci.imageColorSpace = chosen.colorSpace;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    // Copying is asked for only as far as the surface supports it. What was granted is kept in
    // can_copy and can_copy_into, and draw_camera lowers the sample count or leaves out passes
    // accordingly.
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                    (caps.supportedUsageFlags & (VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT));
    // A pass that keeps its history reads the picture itself where it can sample it through a
    // view of its stored values, instead of a copy of it.
    const VkFormat view_formats[2] = {chosen.format, raw_format(chosen.format)};
    VkImageFormatListCreateInfo format_list{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
    // True when the stored values need a view in another format. If the format is its own raw
    // format, one view serves both uses and no mutable swapchain is needed.
    const bool raw = view_formats[1] != view_formats[0];
    const bool sampled = (caps.supportedUsageFlags & VK_IMAGE_USAGE_SAMPLED_BIT) != 0 && (!raw || device_.mutable_swapchain());
    if (sampled) {
        ci.imageUsage |= VK_IMAGE_USAGE_SAMPLED_BIT;
        // Views in a second format are only allowed on a mutable swapchain that lists the formats.
        // The list is declared outside this block because the create call further down still reads
        // it through pNext.
        if (raw) {
            ci.flags |= VK_SWAPCHAIN_CREATE_MUTABLE_FORMAT_BIT_KHR;
            format_list.viewFormatCount = 2;
            format_list.pViewFormats = view_formats;
            ci.pNext = &format_list;
        }
    }
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    // Exactly one bit must be given. When opaque is not supported, x & -x picks the lowest
    // supported bit: for 1100 in binary that is 0100.
    ci.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : VkCompositeAlphaFlagBitsKHR(caps.supportedCompositeAlpha &
                                                          -caps.supportedCompositeAlpha);
    ci.presentMode = mode;
    ci.clipped = VK_TRUE;
    // Naming the old swapchain lets the driver reuse its resources. It is retired by the creation,
    // yet still has to be destroyed afterwards.
    ci.oldSwapchain = old;
    check(vkCreateSwapchainKHR(vk_, &ci, nullptr, &swapchain_.handle), "vkCreateSwapchainKHR");
    if (old != VK_NULL_HANDLE) vkDestroySwapchainKHR(vk_, old, nullptr);
    swapchain_.extent = extent;
    // These flags are taken from the usage actually requested, so they describe the images of this
    // swapchain and change with each rebuild.
    swapchain_.can_copy = (ci.imageUsage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
    swapchain_.can_copy_into = (ci.imageUsage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) != 0;
    swapchain_.can_sample = sampled;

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
        // The second view shows the same image in the raw format, so a shader reads the stored
        // values without sRGB decoding.
        if (sampled && raw) {
            vci.format = view_formats[1];
            check(vkCreateImageView(vk_, &vci, nullptr, &t.raw_view), "vkCreateImageView");
        }
        swapchain_.images.push_back(t);
        // There is one such semaphore per image, not per frame in flight. Presentation may go on
        // waiting on it after the frame's fence has signalled, and only getting the same image
        // again shows that it is free.
        VkSemaphore s;
        VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        check(vkCreateSemaphore(vk_, &sci, nullptr, &s), "vkCreateSemaphore");
        swapchain_.rendered.push_back(s);
    }
}

// Gets the window's image for this frame at the first call; later cameras and UI passes share it.
// A failure is remembered too, so the rest of the frame skips the window without trying again.
// draw() resets both flags at the start of a frame.
bool Renderer::acquire() {
    if (acquired_) return true;
    if (acquire_failed_) return false;
    // The second attempt is for a swapchain found out of date by the first: the flag set at the
    // end of the loop makes it rebuild before it asks again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (swapchain_dirty_) rebuild_swapchain();
        if (swapchain_.handle == VK_NULL_HANDLE) break;
        // Waits without a time limit for an image. The semaphore signals when the image can really
        // be written, and the submit in draw() waits on it.
        VkResult r = vkAcquireNextImageKHR(vk_, swapchain_.handle, UINT64_MAX, frames_[frame_index_].acquired,
                                           VK_NULL_HANDLE, &acquired_index_);
        // A suboptimal result still hands over an image and will signal the semaphore, so the
        // image must be used. The rebuild is left to the next frame's acquire.
        if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
            if (r == VK_SUBOPTIMAL_KHR) swapchain_dirty_ = true;
            acquired_ = true;
            return true;
        }
        if (r != VK_ERROR_OUT_OF_DATE_KHR) check(r, "vkAcquireNextImageKHR");
        swapchain_dirty_ = true;
    }
    // Reached when there is no swapchain, as for a minimised window, or when it was out of date
    // twice running.
    acquire_failed_ = true;
    return false;
}

// Draws one camera into its image or the window. It first settles the target, the sample count and
// the layouts of what will be sampled, because layout changes have to stay outside a rendering.
// Then it draws meshes, lines and UI in one rendering, or in two when a pass runs before the
// transparent meshes. Passes for the finished picture come last. Without a usable target it
// returns having drawn nothing.
void Renderer::draw_camera(const render::FramePacket& packet, const render::CameraView& camera,
                           VkCommandBuffer cmd) {
    Texture* target = nullptr;
    float scale_factor = 1.0f;
    if (std::holds_alternative<WindowTarget>(camera.target)) {
        if (!acquire()) return;
        target = &swapchain_.images[acquired_index_];
        scale_factor = packet.window.scale_factor;
    } else {
        // The GPU image must exist already, which is why draw() syncs the camera targets first. It
        // must also still be a render target in this packet, or the camera is skipped.
        auto it = images_.find(std::get<ImageTarget>(camera.target).image.id());
        if (it == images_.end() || it->second.texture.image == VK_NULL_HANDLE) return;
        if (!(packet.images && packet.images->get(it->first) && packet.images->get(it->first)->render_target))
            return;
        target = &it->second.texture;
        // From here on read_image() returns pixels for this image instead of an empty result.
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
    // mid splits the drawing in two, mid_depth asks for a readable depth, and depth_anywhere says
    // that at least one pass sets no bounds on where it reads.
    bool mid = false, mid_depth = false, depth_anywhere = false;
    std::vector<PostRegion> depth_reads;  // where those passes may read the depth; empty: anywhere
    if (posts_ok) {
        for (const PostPass& p : camera.posts) {
            if (p.stage != PostStage::BeforeTransparent || !p.fragment) continue;
            mid = true;
            // Such a pass still splits the drawing but needs no depth, so it adds neither a
            // resolve nor a copy.
            if (!p.depth || !p.run) continue;
            mid_depth = true;
            depth_anywhere = depth_anywhere || p.reads.empty();
            depth_reads.insert(depth_reads.end(), p.reads.begin(), p.reads.end());
        }
    }
    // One unbounded pass outweighs the regions of the others. With regions {A} from one pass and
    // none from another, the list is emptied and so stands for the whole depth.
    if (depth_anywhere) depth_reads.clear();
    // The meshes before the pass: the opaque and alpha-mask ones, which come first in the plan.
    std::size_t split = plan.size();
    if (mid) {
        split = static_cast<std::size_t>(
            std::find_if(plan.begin(), plan.end(), [](const render::PlannedDraw& d) { return is_transparent(d.material->blend); }) -
            plan.begin());
    }

    // Images drawn by earlier cameras may be sampled here.
    for (const render::PlannedDraw& d : plan) {
        // The target itself is left out because it is about to be drawn into; draw_meshes gives
        // such a material the white image instead.
        auto it = images_.find(d.material->texture.id());
        if (it == images_.end() || &it->second.texture == target) continue;
        if (it->second.texture.layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)
            transition(cmd, it->second.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }

    for (const render::UiPass& ui : packet.ui)
        if (!ui.camera.is_null() && ui.camera == camera.entity) prepare_ui_images(ui, target, cmd);

    // A pass that reads depth at one sample gets a copy of it to sample: the software driver
    // stalls for tens of milliseconds when an attachment it goes on drawing with is sampled in
    // between. At MSAA it samples the first sample of each pixel, resolved for it, where nothing
    // draws again.
    Texture* resolved_depth = nullptr;
    if (mid_depth) {
        resolved_depth = &scratch(post_depth_, extent, depth_format, VK_SAMPLE_COUNT_1_BIT,
                                  VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                      VK_IMAGE_USAGE_SAMPLED_BIT)
                              .texture;
        // Calling the layout undefined lets the transition throw the old contents away, which is
        // fine as the depth is written afresh for each camera.
        resolved_depth->layout = VK_IMAGE_LAYOUT_UNDEFINED;
        transition(cmd, *resolved_depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
    }
    // At one sample the meshes draw straight into the depth that is copied from later. At MSAA
    // they have a depth of their own, and the single-sampled one is filled by a resolve.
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
        // At one sample the target is the attachment. Without a clear colour, LOAD keeps what
        // earlier cameras drew there.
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
        // The stored and the transient pictures live in separate caches because the cache key
        // holds size, format and samples but not the usage; in one cache a camera could be handed
        // an image made for the other use.
        ms_picture = &ms;
        ms.layout = VK_IMAGE_LAYOUT_UNDEFINED;
        transition(cmd, ms, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        if (!clear) {
            // The samples start from what the target holds: copy it aside and draw it in first.
            Scratch& copy = scratch(copies_, extent, target->format, VK_SAMPLE_COUNT_1_BIT,
                                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, true);
            copy_rects(cmd, *target, copy.texture);
            transition(cmd, copy.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            copy_source = &copy;
        }
        // This has to come after the copy above, which needs the target as a source and not as an
        // attachment.
        transition(cmd, *target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        color.imageView = ms.view;
        color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // Without a clear the samples may start undefined, because the copy drawn first covers the
        // whole picture.
        color.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        // The samples are stored only if a second rendering will load them. The average is
        // resolved into the target at the end of each rendering, so a pass in between already
        // finds a single-sampled picture there.
        color.storeOp = mid ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        color.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
        color.resolveImageView = target->view;
        color.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    }
    VkRenderingAttachmentInfo depth_info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth_info.imageView = depth.view;
    depth_info.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    depth_info.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    // The stored depth serves two readers: the copy or resolve for the passes, and the depth test
    // of the transparent meshes in the second rendering.
    depth_info.storeOp = mid ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Depth is cleared to 0 as the farthest value: a greater depth is nearer, which matches the
    // GREATER_OR_EQUAL test of the line pipeline.
    depth_info.clearValue.depthStencil = {0.0f, 0};
    if (resolved_depth != nullptr && &depth != resolved_depth) {
        depth_info.resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
        depth_info.resolveImageView = resolved_depth->view;
        depth_info.resolveImageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    }

    // This points at color and depth_info, so the changes made to them after the passes take
    // effect when the rendering is begun again.
    const VkRenderingInfo ri = rendering_info(extent, color, depth_info);
    begin_rendering(cmd, ri);

    if (copy_source != nullptr) {
        // Drawn before the meshes, this puts the target's former picture into every sample. No
        // vertex buffer is bound for its three vertices, and culling is turned off so that their
        // winding does not matter.
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline(copy_mode, target->format, samples));
        vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &copy_source->set, 0,
                                nullptr);
        vkCmdDraw(cmd, 3, 1, 0, 0);
    }

    // The scale factor is that of the window, or 1 for an image, so a projection that depends on
    // it gives image targets one unit per pixel.
    const glm::mat4 clip_from_world =
        clip_from_view(camera.projection, TargetInfo{{extent.width, extent.height}, scale_factor}) *
        glm::inverse(camera.world_from_view);
    // Remembers the bound pipeline over both draw_meshes calls, so that neighbouring draws with
    // the same blend mode bind it once.
    VkPipeline bound = VK_NULL_HANDLE;
    const auto draw_meshes = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const render::PlannedDraw& d = plan[i];
        auto mit = meshes_.find(d.item->mesh);
        // A mesh that was not uploaded, or has nothing valid to draw, is passed over without
        // failing the frame.
        if (mit == meshes_.end() || !mit->second.valid) continue;
        const GpuMesh& mesh = mit->second;
        // White stands in when the material has no texture, when the texture is not on the GPU,
        // and when it is the image being drawn into, which may not be sampled at the same time.
        // Multiplying by white leaves a colour unchanged.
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
        // Culling and depth bias are set for each draw and are not part of the pipeline key, so
        // materials that differ only in these share a pipeline.
        vkCmdSetCullMode(cmd, cull_flags(d.material->cull));
        vkCmdSetDepthBias(cmd, d.material->depth_bias, 0.0f, 0.0f);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set, 0, nullptr);
        // One buffer holds the whole mesh: positions at offset 0, then colours, texture
        // coordinates and indices at their own offsets. The three bindings are the same buffer
        // seen from three places.
        VkBuffer buffers[3] = {mesh.buffer.buffer, mesh.buffer.buffer, mesh.buffer.buffer};
        VkDeviceSize offsets[3] = {0, mesh.color_offset, mesh.uv_offset};
        vkCmdBindVertexBuffers(cmd, 0, 3, buffers, offsets);
        vkCmdBindIndexBuffer(cmd, mesh.buffer.buffer, mesh.index_offset, VK_INDEX_TYPE_UINT32);
        const LinearRgba& bc = d.material->base_color;
        // The matrix is combined per draw, and a push constant carries it together with the base
        // colour, so no uniform buffer is needed for meshes.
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
        // At MSAA the passes can sample the resolved depth directly. At one sample that image is
        // the attachment itself, so this is null and the copy below is made. If no pass reads
        // depth, both pointers are null and the passes get none.
        Texture* readable_depth = &depth != resolved_depth ? resolved_depth : nullptr;
        if (resolved_depth != nullptr && readable_depth == nullptr) {
            readable_depth = &scratch(post_read_, extent, depth_format, VK_SAMPLE_COUNT_1_BIT,
                                      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT)
                                  .texture;
            // Only what the passes may sample.
            copy_rects(cmd, *resolved_depth, *readable_depth, post_read_rects(depth_reads, extent.width, extent.height));
        }
        run_posts(camera, PostStage::BeforeTransparent, *target, ms_picture, readable_depth, cmd);
        // The copy and the passes may have left these images in other layouts; drawing on needs
        // all of them back as attachments.
        transition(cmd, *target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        if (ms_picture != nullptr) transition(cmd, *ms_picture, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        transition(cmd, depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
        // The second rendering continues the first, so colour and depth are loaded, not cleared.
        // Only the target has to survive it: at MSAA the samples are dropped after the resolve, at
        // one sample the target is stored directly.
        color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        color.storeOp = ms_picture != nullptr ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_STORE;
        depth_info.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        depth_info.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // The passes have read the depth by now, so it is not resolved again. The colour resolve
        // stays on, as the target still lacks the transparent meshes, lines and UI.
        depth_info.resolveMode = VK_RESOLVE_MODE_NONE;
        depth_info.resolveImageView = VK_NULL_HANDLE;
        begin_rendering(cmd, ri);
        // The passes bound pipelines of their own on this command buffer, so the remembered one no
        // longer holds.
        bound = VK_NULL_HANDLE;
    }
    draw_meshes(split, plan.size());
    // Lines come after the transparent meshes and the UI after the lines, so the UI lies on top.
    // All of them share the camera's rendering and so its sample count.
    draw_lines(packet, camera, clip_from_world, extent, scale_factor, target->format, samples, cmd);
    for (std::size_t u = 0; u < packet.ui.size(); ++u)
        if (!packet.ui[u].camera.is_null() && packet.ui[u].camera == camera.entity)
            draw_ui(packet, u, target, extent, target->format, samples, cmd);
    vkCmdEndRendering(cmd);
    // These passes work on the finished, resolved target, hence neither a multisampled picture nor
    // a depth is handed to them.
    if (posts_ok) run_posts(camera, PostStage::AfterCamera, *target, nullptr, nullptr, cmd);
}

// Records and submits one frame: drop what the packet removed, upload what it uses, draw the
// cameras in order, draw the UI that has no camera, then submit and present. Uploads must all come
// before the cameras, since copies cannot be recorded inside a rendering. The window takes part
// only if something acquired it.
void Renderer::draw(const render::FramePacket& packet) {
    begin_frame();
    // Counted up before the eviction, which compares the cached images' last use with this number.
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
        // The frame before may still be reading this buffer on the GPU, so it goes to this frame's
        // deletion list and is not destroyed on the spot. The handle is copied first because the
        // map entry is erased right away.
        Buffer old = it->second.buffer;
        defer([this, old]() mutable { device_.destroy(old); });
        meshes_.erase(it);
    }
    for (std::uint64_t id : packet.removed_ui_materials) {
        auto it = ui_materials_.find(id);
        if (it == ui_materials_.end()) continue;
        // A material owns a set and a uniform buffer for each frame in flight. A slot that was
        // never drawn with has a null set, which is skipped.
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
    // Targets are synced too, so that an image seen for the first time exists when draw_camera
    // looks it up.
    for (const render::CameraView& c : packet.cameras) {
        if (const auto* t = std::get_if<ImageTarget>(&c.target); t && packet.images) {
            if (const Image* img = packet.images->get(t->image))
                sync_image(t->image.id(), *img, packet.images->version(t->image.id()), cmd);
        }
    }
    // A draw without its material is dropped here together with its mesh. The version goes along
    // with each asset, so one that is used by many draws need not be uploaded again.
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
    // Both calls also set the offsets by which draw_ui and draw_lines find their data. The UI
    // needs the command buffer because it may upload images; lines are only written into mapped
    // memory.
    upload_ui(packet, cmd);
    upload_lines(packet);
    // Separates the uploads from the draws, which must see the finished copies.
    memory_barrier(cmd);

    // The order in the packet matters: a later camera can sample an image that an earlier one
    // drew, or draw over its picture. UI without a camera is drawn last, above them all.
    for (const render::CameraView& c : packet.cameras) draw_camera(packet, c, cmd);
    for (std::size_t u = 0; u < packet.ui.size(); ++u)
        if (packet.ui[u].camera.is_null()) draw_own_ui_pass(packet, u, cmd);

    if (acquired_) transition(cmd, swapchain_.images[acquired_index_], VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    // The whole command buffer waits for the window's image, not just the colour output, because
    // copies and passes may touch that image as well.
    VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    // A frame that acquired nothing has no semaphore to wait for and signals none; it is submitted
    // for its image targets alone.
    if (acquired_) {
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &frame.acquired;
        si.pWaitDstStageMask = &wait_stage;
        si.signalSemaphoreCount = 1;
        si.pSignalSemaphores = &swapchain_.rendered[acquired_index_];
    }
    // The fence belongs to this frame's slot and tells when its command buffer and buffers may be
    // used again.
    check(vkQueueSubmit(device_.queue(), 1, &si, frame.fence), "vkQueueSubmit");
    if (acquired_) {
        VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &swapchain_.rendered[acquired_index_];
        pi.swapchainCount = 1;
        pi.pSwapchains = &swapchain_.handle;
        pi.pImageIndices = &acquired_index_;
        // Presentation waits for the semaphore of this very image, signalled by the submit above.
        // An outdated or suboptimal swapchain is no error here; it is rebuilt at the next acquire.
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
    // The slots take turns, 0, 1, 0 and so on, so a frame never writes into the buffers of the one
    // just submitted.
    frame_index_ = (frame_index_ + 1) % frames_.size();
}

// Lays the segments of all batches end to end in this slot's buffer and notes where each batch
// starts. With batches of 3 and 2 segments the offsets are 0 and 3 * sizeof(LineSegment).
// draw_lines uses the same batch index, so the packet's order must not change in between.
void Renderer::upload_lines(const render::FramePacket& packet) {
    line_offsets_.assign(packet.lines.size(), 0);
    VkDeviceSize total = 0;
    for (std::size_t i = 0; i < packet.lines.size(); ++i) {
        line_offsets_[i] = total;
        total += packet.lines[i].segments.size() * sizeof(LineSegment);
    }
    // Nothing to copy, so the buffer is left as it is or not even made; draw_lines skips empty
    // batches.
    if (total == 0) return;
    // Host-visible and written directly: each frame in flight has its own buffer.
    Buffer& buf = line_buffers_[frame_index_];
    // The buffer only grows, by half more than needed and to at least 64 KiB, so a slowly rising
    // count does not make a new one each frame: 100000 bytes give 150000, and 1000 give 65536.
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

// Makes a line pipeline the first time a format and sample count come up and returns the kept one
// after that. Both must match the attachments of the rendering it is used in.
VkPipeline Renderer::line_pipeline(VkFormat format, VkSampleCountFlagBits samples) {
    const auto key = std::make_pair(format, samples);
    auto it = line_pipelines_.find(key);
    if (it != line_pipelines_.end()) return it->second;
    // The data advances per instance: a segment is one instance, and each of its six vertices sees
    // both end points and both colours.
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
    // Lines are hidden by nearer meshes but leave the depth untouched, so they do not hide one
    // another. The test is GREATER_OR_EQUAL because nearer means greater here.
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

// Draws the batches this camera shows, inside the rendering draw_camera has begun. It relies on
// upload_lines having filled this slot's buffer and offsets for the same packet.
void Renderer::draw_lines(const render::FramePacket& packet, const render::CameraView& camera,
                          const glm::mat4& clip_from_world, VkExtent2D extent, float scale_factor, VkFormat format,
                          VkSampleCountFlagBits samples, VkCommandBuffer cmd) {
    const Buffer& buf = line_buffers_[frame_index_];
    bool bound = false;
    for (std::size_t i = 0; i < packet.lines.size(); ++i) {
        const render::LineBatch& batch = packet.lines[i];
        if (batch.segments.empty() || buf.buffer == VK_NULL_HANDLE) continue;
        // A batch with layers is shown by cameras that share one of them. A batch without layers
        // is shown by perspective cameras only, so it stays out of the others.
        if (batch.layers ? !batch.layers->intersects(camera.layers)
                         : !std::holds_alternative<Perspective>(camera.projection))
            continue;
        // Bound at the first batch that is really drawn, so a camera without lines neither creates
        // nor binds a pipeline.
        if (!bound) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, line_pipeline(format, samples));
            bound = true;
        }
        // The width follows the scale factor: 2 at a scale of 1.5 becomes 3. The extent goes along
        // so the shader can relate that width to the size of the picture.
        LineConstants c{clip_from_world, glm::vec2(float(extent.width), float(extent.height)),
                        batch.width * scale_factor, 0.0f};
        vkCmdPushConstants(cmd, lines_layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(c), &c);
        const VkDeviceSize offset = line_offsets_[i];
        vkCmdBindVertexBuffers(cmd, 0, 1, &buf.buffer, &offset);
        // Six vertices, two triangles, for each segment; the offset bound above makes instance 0
        // the batch's first segment.
        vkCmdDraw(cmd, 6, static_cast<std::uint32_t>(batch.segments.size()), 0, 0);
    }
}

// Works in two rounds: the first lays out vertices and indices of every pass in one buffer and
// syncs the images they need, the second copies the data. The total must be known before the
// buffer can be sized.
void Renderer::upload_ui(const render::FramePacket& packet, VkCommandBuffer cmd) {
    ui_uploads_.assign(packet.ui.size(), UiUpload{});
    VkDeviceSize total = 0;
    for (std::size_t u = 0; u < packet.ui.size(); ++u) {
        const render::UiPass& pass = packet.ui[u];
        ui_uploads_[u].vertex_offset = total;
        total += pass.vertices.size() * sizeof(render::UiVertex);
        // Rounds up to a multiple of 16, so the indices start aligned whatever the vertices take:
        // 100 becomes 112, and 112 stays 112.
        total = (total + 15) & ~VkDeviceSize{15};
        ui_uploads_[u].index_offset = total;
        total += pass.indices.size() * sizeof(std::uint32_t);
        total = (total + 15) & ~VkDeviceSize{15};
        // What the batches sample.
        for (const render::UiBatch& b : pass.batches) {
            // A known material decides by itself what is sampled, and its texture replaces the
            // batch's image. An id of 0 means no image.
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
    // Grows in the same way as the line buffer, half as much again and at least 64 KiB. Vertices
    // and indices share it, hence the two usages.
    if (buf.size < total) {
        if (buf.buffer != VK_NULL_HANDLE) device_.destroy(buf);
        buf = device_.create_buffer(std::max<VkDeviceSize>(total + total / 2, 1 << 16),
                                    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT, true);
    }
    auto* base = static_cast<std::uint8_t*>(buf.mapped);
    for (std::size_t u = 0; u < packet.ui.size(); ++u) {
        const render::UiPass& pass = packet.ui[u];
        // An empty vector may have a null data pointer, which must not be handed to memcpy.
        if (!pass.vertices.empty())
            std::memcpy(base + ui_uploads_[u].vertex_offset, pass.vertices.data(), pass.vertices.size() * sizeof(render::UiVertex));
        if (!pass.indices.empty())
            std::memcpy(base + ui_uploads_[u].index_offset, pass.indices.data(), pass.indices.size() * sizeof(std::uint32_t));
    }
}

void Renderer::prepare_ui_images(const render::UiPass& pass, const Texture* target, VkCommandBuffer cmd) {
    for (const render::UiBatch& b : pass.batches) {
        auto it = images_.find(b.image);
        // The target is skipped because it stays an attachment; draw_ui uses white in its place.
        if (it == images_.end() || &it->second.texture == target || it->second.texture.image == VK_NULL_HANDLE) continue;
        if (it->second.texture.layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)
            transition(cmd, it->second.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
}

VkPipeline Renderer::ui_pipeline(const std::vector<std::uint32_t>* fragment, UiBlend blend, VkFormat format,
                                 VkSampleCountFlagBits samples) {
    // A material's shader is known by the address of its code, and null stands for the built-in
    // one. The same shader gets a separate pipeline for each blend, format and sample count.
    auto key = std::make_tuple(static_cast<const void*>(fragment), int(blend), format, samples);
    if (auto it = ui_pipelines_.find(key); it != ui_pipelines_.end()) return it->second;
    VkShaderModule frag = ui_frag_;
    if (fragment) {
        // The module is made once per shader and shared by all pipelines built from it.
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
    // Premultiplied colours already contain their alpha and are added as they are; others are
    // multiplied by it here. Red 1.0 at alpha 0.5 adds 0.5 either way, as the premultiplied colour
    // arrives as 0.5.
    desc.blend.srcColorBlendFactor = blend == UiBlend::Premultiplied ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_SRC_ALPHA;
    desc.blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    desc.blend.colorBlendOp = VK_BLEND_OP_ADD;
    // Alpha adds up as coverage and is not scaled by itself: 0.5 over 0.5 gives 0.5 + 0.5 * 0.5 =
    // 0.75.
    desc.blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    desc.blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    desc.blend.alphaBlendOp = VK_BLEND_OP_ADD;
    desc.blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                                VK_COLOR_COMPONENT_A_BIT;
    desc.dynamic = dynamic;
    desc.color_format = format;
    // The UI sets up no depth test, but a pipeline must name the depth format of the rendering it
    // is used in, and both callers of draw_ui attach a depth.
    desc.depth_format = depth_format;
    desc.samples = samples;
    // The material layout has a second descriptor set, for the uniforms and the texture of the
    // material.
    desc.layout = fragment ? ui_material_pipeline_layout_ : ui_layout_;
    const VkPipeline p = make_pipeline(vk_, desc);
    ui_pipelines_.emplace(key, p);
    return p;
}

// Returns the material's descriptor set for this frame's slot with its uniforms brought up to
// date. Each slot has its own buffer and set, so writing here does not disturb what the GPU still
// reads for the other frame.
VkDescriptorSet Renderer::ui_material_set(std::uint64_t id, const UiMaterial& material,
                                          const render::FramePacket& packet) {
    UiMaterialGpu& gpu = ui_materials_[id];
    gpu.used = frame_number_;
    const std::uint32_t f = frame_index_;
    // At least 16 bytes, so a material without uniforms still has a buffer to bind, and at most
    // max_ui_uniform: 0 gives 16, 40 gives 40, and anything past the limit is cut off.
    const VkDeviceSize bytes = std::min<VkDeviceSize>(std::max<std::size_t>(material.uniform.size(), 16), max_ui_uniform);
    std::uint64_t image = material.texture ? material.texture.id() : 0;
    const GpuImage* gi = nullptr;
    // An image that is not on the GPU or has left the packet counts as 0 and is drawn as white. As
    // 0 is also what gets remembered, the set is written again once the image appears.
    if (image != 0) {
        auto it = images_.find(image);
        if (it != images_.end() && it->second.texture.image != VK_NULL_HANDLE && packet.images &&
            packet.images->get(image))
            gi = &it->second;
        else
            image = 0;
    }
    bool rewrite = gpu.sets[f] == VK_NULL_HANDLE || gpu.image[f] != image;
    // The buffer is replaced only when the data outgrows it. The set names the buffer, so it has
    // to be written anew as well.
    if (gpu.capacity[f] < bytes) {
        if (gpu.uniform[f].buffer != VK_NULL_HANDLE) {
            Buffer old = gpu.uniform[f];
            defer([this, old]() mutable { device_.destroy(old); });
        }
        gpu.uniform[f] = device_.create_buffer(bytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
        gpu.capacity[f] = bytes;
        rewrite = true;
    }
    // Cleared first so that the part the data does not fill reads as zero: 8 bytes of uniforms
    // leave the other 8 of the minimum at 0.
    std::memset(gpu.uniform[f].mapped, 0, bytes);
    // A material without uniforms has no data pointer to copy from.
    if (!material.uniform.empty())
        std::memcpy(gpu.uniform[f].mapped, material.uniform.data(), std::min<VkDeviceSize>(material.uniform.size(), bytes));
    // Allocated once for each slot and kept until the material is removed.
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

// Draws one UI pass inside a rendering that the caller has begun. The images must have been
// prepared before that, and upload_ui must have placed the data, since neither can be done from
// here.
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
        // A batch whose material is unknown or has no shader is left out altogether; it does not
        // fall back to the plain look.
        if (b.material != 0) {
            material = packet.ui_materials ? packet.ui_materials->get(b.material) : nullptr;
            if (!material || !material->fragment || material->fragment->empty()) continue;
        }
        VkPipeline p = ui_pipeline(material ? material->fragment.get() : nullptr, b.blend, format, samples);
        VkPipelineLayout layout = material ? ui_material_pipeline_layout_ : ui_layout_;
        // The size is pushed along with each newly bound pipeline. The two kinds of batch have
        // different layouts and never share a pipeline, so a change of layout always comes through
        // here.
        if (p != bound) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
            vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(size), &size);
            bound = p;
        }
        // Set 0 holds the image of a plain batch. A material batch gets white there, because its
        // own texture is in set 1.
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
        // first_index counts from the start of this pass's indices, and the vertex offset is 0,
        // because both buffers were bound at the pass's own offsets.
        vkCmdDrawIndexed(cmd, b.index_count, 1, b.first_index, 0, 0);
    }
}

// Draws a UI pass that belongs to no camera straight into the window at one sample. An empty pass
// returns before acquire(), so it does not take a window image for nothing.
void Renderer::draw_own_ui_pass(const render::FramePacket& packet, std::size_t u, VkCommandBuffer cmd) {
    if (packet.ui[u].indices.empty() || !acquire()) return;
    Texture* target = &swapchain_.images[acquired_index_];
    const VkExtent2D extent = target->extent;
    prepare_ui_images(packet.ui[u], target, cmd);
    // Nothing here needs depth; it is attached because the UI pipelines are made for a rendering
    // with this depth format, and its contents are dropped.
    Texture& depth =
        scratch(depth_, extent, depth_format, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT).texture;
    depth.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    transition(cmd, depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
    // A window nothing drew into this frame starts black.
    const bool fresh = target->layout == VK_IMAGE_LAYOUT_UNDEFINED || target->layout == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    // The check above has to come before this, as the transition changes the layout it looks at. A
    // second pass in the same frame finds the attachment layout and so draws over the first
    // instead of clearing.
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
    const VkRenderingInfo ri = rendering_info(extent, color, depth_info);
    begin_rendering(cmd, ri);
    draw_ui(packet, u, target, extent, target->format, VK_SAMPLE_COUNT_1_BIT, cmd);
    vkCmdEndRendering(cmd);
}

// Copies an image into host memory with a command buffer of its own and blocks until that is done,
// so it stalls the GPU and is not meant for each frame. It returns an empty vector for an unknown
// id as well as for an image without pixels.
std::vector<std::uint8_t> Renderer::read_image(std::uint64_t image_id) {
    auto it = images_.find(image_id);
    if (it == images_.end() || it->second.texture.image == VK_NULL_HANDLE || !it->second.drawn) return {};
    check(vkDeviceWaitIdle(vk_), "vkDeviceWaitIdle");
    Texture& t = it->second.texture;
    // Four bytes a pixel, multiplied in 64 bits so that a large image does not overflow: 640 x 480
    // gives 1228800.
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
    // The image is left in this layout. Its next use as a texture or a target makes its own
    // transition from there.
    transition(cmd, t, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The row length stays 0, which means rows without padding, so the data fits the size computed
    // above exactly.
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
    // No fence is given to the submit; waiting for the queue takes its place. Only after it may
    // the command buffer be freed and the mapped memory be read.
    check(vkQueueWaitIdle(device_.queue()), "vkQueueWaitIdle");
    vkFreeCommandBuffers(vk_, pool_, 1, &cmd);
    std::vector<std::uint8_t> out(bytes);
    std::memcpy(out.data(), host.mapped, bytes);
    device_.destroy(host);
    return out;
}

}  // namespace engine::gpu
