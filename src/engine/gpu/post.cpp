// Post passes of cameras: a full-screen triangle over a copy of the picture, with a uniform block,
// a history image per camera and pass, and the camera's depth.
#include <algorithm>
#include <cstring>

#include "engine/gpu/internal.hpp"
#include "engine/gpu/renderer.hpp"

namespace engine::gpu {

namespace {

// Every device aligns uniform offsets to at most this.
constexpr VkDeviceSize uniform_alignment = 256;
// The number of passes one frame can draw. Passes beyond it fail to get a descriptor set in
// run_posts and are left out.
constexpr std::uint32_t sets_per_frame = 256;
// A history is sampled, copied to and from, and drawn into (by a pass that draws there first).
constexpr VkImageUsageFlags history_usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

// The view of an image's stored values: its raw view, or its only view when its format has no
// sRGB conversion.
VkImageView stored_view(const Texture& t) { return t.raw_view != VK_NULL_HANDLE ? t.raw_view : t.view; }

}  // namespace

// All post passes share one set layout and one pipeline layout. The bindings are 0 the picture, 1
// the uniform block, 2 the history and 3 the depth; run_posts fills them in that order and the
// shaders must agree.
void Renderer::init_posts() {
    VkDescriptorSetLayoutBinding b[4] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo sli{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    sli.bindingCount = 4;
    sli.pBindings = b;
    check(vkCreateDescriptorSetLayout(vk_, &sli, nullptr, &post_set_layout_), "vkCreateDescriptorSetLayout");
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &post_set_layout_;
    check(vkCreatePipelineLayout(vk_, &pli, nullptr, &post_layout_), "vkCreatePipelineLayout");
    for (Frame& f : frames_) {
        // A set uses three samplers and one uniform buffer, so 256 sets need 768 and 256
        // descriptors.
        VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3 * sets_per_frame},
                                         {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, sets_per_frame}};
        VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        dpi.maxSets = sets_per_frame;
        dpi.poolSizeCount = 2;
        dpi.pPoolSizes = sizes;
        check(vkCreateDescriptorPool(vk_, &dpi, nullptr, &f.post_pool), "vkCreateDescriptorPool");
    }
}

// Destroys everything at once instead of through defer, so the GPU must be idle by now. A history
// without a spare is fine, as Device::destroy skips null handles.
void Renderer::destroy_posts() {
    for (Frame& f : frames_) {
        vkDestroyDescriptorPool(vk_, f.post_pool, nullptr);
        device_.destroy(f.post_uniforms);
    }
    for (auto& [k, h] : histories_) {
        device_.destroy(h.texture);
        device_.destroy(h.spare);
    }
    for (auto& [k, p] : post_pipelines_) vkDestroyPipeline(vk_, p, nullptr);
    for (auto& [k, m] : post_modules_) vkDestroyShaderModule(vk_, m.module, nullptr);
    vkDestroyPipelineLayout(vk_, post_layout_, nullptr);
    vkDestroyDescriptorSetLayout(vk_, post_set_layout_, nullptr);
}

void Renderer::evict_histories() {
    // A history whose pass did not run last frame is stale: the next run starts from nothing.
    for (auto it = histories_.begin(); it != histories_.end();) {
        // A history used in frame 9 is kept in frame 10 (9 + 1 < 10 is false) and dropped in frame
        // 11.
        if (it->second.used + 1 < frame_number_) {
            Texture old = it->second.texture, spare = it->second.spare;
            // Frames already submitted may still read these images, so destruction waits. The
            // handles are captured by value because the map entry is erased right below.
            defer([this, old, spare]() mutable {
                device_.destroy(old);
                device_.destroy(spare);
            });
            it = histories_.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns the cached pipeline for this shader, variant, format and sample count, or builds it on
// first use. The shader is identified by the address of its words, not their content, so two equal
// copies get separate pipelines.
VkPipeline Renderer::post_pipeline(const std::shared_ptr<const std::vector<std::uint32_t>>& fragment, std::uint32_t variant,
                                   VkFormat format, VkSampleCountFlagBits samples) {
    const auto key = std::make_tuple(static_cast<const void*>(fragment.get()), variant, format, samples);
    if (auto it = post_pipelines_.find(key); it != post_pipelines_.end()) return it->second;
    PostModule& code = post_modules_[fragment.get()];
    // One module serves all variants and formats of a shader. The entry also holds on to the
    // words, because their address is the key here and in the pipeline map and must not come to
    // mean another shader.
    if (code.module == VK_NULL_HANDLE) {
        code.code = fragment;
        code.module = make_module(vk_, fragment->data(), fragment->size() * sizeof(std::uint32_t));
    }
    const VkShaderModule module = code.module;
    // Feeds `variant` to the shader's specialization constant 0. These structs point at locals,
    // which is enough because they are read only while the pipeline is being made.
    VkSpecializationMapEntry entry{0, 0, sizeof(std::uint32_t)};
    VkSpecializationInfo specialization{1, &entry, sizeof(variant), &variant};
    const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    // The depth, vertex input and blend states keep their zero defaults: no depth test, no vertex
    // buffers, and output that overwrites the picture instead of blending.
    PipelineDesc desc;
    desc.vertex = fullscreen_vert_;
    desc.fragment = module;
    desc.fragment_specialization = &specialization;
    desc.blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                                VK_COLOR_COMPONENT_A_BIT;
    desc.dynamic = dynamic;
    desc.color_format = format;
    desc.samples = samples;
    desc.layout = post_layout_;
    const VkPipeline p = make_pipeline(vk_, desc);
    post_pipelines_.emplace(key, p);
    return p;
}

// Records the camera's passes for one stage in list order, each seeing the picture the earlier
// ones left in `target`. With `ms`, a pass draws into that multisampled image and is resolved into
// `target`. It must be called outside a rendering scope, since it records copies and begins its
// own.
void Renderer::run_posts(const render::CameraView& camera, PostStage stage, Texture& target, Texture* ms,
                         Texture* depth, VkCommandBuffer cmd) {
    const VkExtent2D extent = target.extent;
    Frame& frame = frames_[frame_index_];
    // copy_rects leaves the destination ready to copy into; the extra transition makes it ready to
    // sample.
    const auto copy_image = [&](Texture& from, Texture& to, std::span<const PixelRect> rects) {
        copy_rects(cmd, from, to, rects);
        transition(cmd, to, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    };
    for (const PostPass& pass : camera.posts) {
        // Skipping here comes before the history is marked as used, so a pass without shader code
        // also lets its history go stale.
        if (pass.stage != stage || !pass.fragment || pass.fragment->empty()) continue;
        History* history = nullptr;
        if (pass.history) {
            // Keyed by camera and pass id, so two passes of one camera with the same id share a
            // history. The first use inserts an empty entry, which is filled below.
            History& h = histories_[{camera.entity.bits(), pass.id}];
            // A history must match the picture exactly, since it is copied to and from it whole.
            // After a resize from 1280x720 to 1920x1080 both images are dropped and the history
            // starts again from zero.
            if (h.texture.image != VK_NULL_HANDLE &&
                (h.texture.extent.width != extent.width || h.texture.extent.height != extent.height ||
                 h.texture.format != target.format)) {
                Texture old = h.texture, spare = h.spare;
                defer([this, old, spare]() mutable {
                    device_.destroy(old);
                    device_.destroy(spare);
                });
                h.texture = Texture{};
                h.spare = Texture{};
            }
            if (h.texture.image == VK_NULL_HANDLE) {
                h.texture = device_.create_texture(extent, target.format, history_usage, VK_SAMPLE_COUNT_1_BIT, true);
                transition(cmd, h.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
                // The first run samples the history before anything has been written to it, so it
                // is cleared to zero instead of holding undefined contents.
                VkClearColorValue zero{};
                VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
                vkCmdClearColorImage(cmd, h.texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
                transition(cmd, h.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            }
            // Keeps evict_histories from dropping it, even when the pass draws nothing this frame.
            h.used = frame_number_;
            history = &h;
        }
        // A pass that names its regions runs over the tiles round them only and keeps the rest.
        const std::vector<PixelRect> rects =
            pass.regions.empty() ? std::vector<PixelRect>{} : post_rects(pass.regions, extent.width, extent.height);
        // A pass that keeps its picture and writes every pixel of a single-sampled picture draws
        // into the history's spare; the picture then takes a copy of that, and the spare becomes
        // the history. It reads the picture itself where it can sample it (the window's pictures
        // where they were made for sampling, with a raw view): one copy of the picture where a
        // copy aside and a copy into the history would be two.
        const bool window = std::holds_alternative<WindowTarget>(camera.target);
        // A pass limited to regions would leave the rest of the spare undefined, and a
        // multisampled one has to draw into `ms`, so both go the longer way. A window's picture
        // must also accept the copy back.
        const bool into_history = history != nullptr && pass.run && pass.regions.empty() && ms == nullptr &&
                                  (!window || swapchain_.can_copy_into);
        const bool read_itself = into_history && (!window || swapchain_.can_sample);
        // Stored values are drawn after the camera only, into an image that has a raw view (the
        // window's pictures have none; a pass that draws into its history draws there first).
        if (pass.stored && pass.run &&
            (pass.stage != PostStage::AfterCamera || (!into_history && target.raw_view == VK_NULL_HANDLE)))
            continue;
        // Needs no clear, unlike the history: the pass writes all of it before it is read.
        if (into_history && history->spare.image == VK_NULL_HANDLE)
            history->spare = device_.create_texture(extent, target.format, history_usage, VK_SAMPLE_COUNT_1_BIT, true);
        // A pass that is not to run, or whose regions cover no tile, skips the drawing but still
        // reaches the history copy at the end of the loop.
        if (pass.run && (pass.regions.empty() || !rects.empty())) {
            VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
            ai.descriptorPool = frame.post_pool;
            ai.descriptorSetCount = 1;
            ai.pSetLayouts = &post_set_layout_;
            VkDescriptorSet set = VK_NULL_HANDLE;
            if (vkAllocateDescriptorSets(vk_, &ai, &set) != VK_SUCCESS) continue;  // more passes than a frame holds

            // Rounds up to 16 bytes and never binds an empty range: 0 bytes give 16, 20 give 32,
            // and data past MAX_UNIFORM is cut off.
            const VkDeviceSize bytes = std::max<VkDeviceSize>(
                16, (std::min(pass.uniform.size(), PostPass::MAX_UNIFORM) + 15) & ~std::size_t{15});
            // Moves up to the next multiple of 256: after 300 used bytes the block starts at 512.
            VkDeviceSize offset = (frame.post_used + uniform_alignment - 1) & ~(uniform_alignment - 1);
            // When the block does not fit, a buffer of twice the size, at least 64 KiB, takes over
            // from offset 0. Nothing is copied across, because sets written earlier this frame
            // still point into the old buffer; that is also why its destruction is deferred.
            if (frame.post_uniforms.buffer == VK_NULL_HANDLE || offset + bytes > frame.post_uniforms.size) {
                if (frame.post_uniforms.buffer != VK_NULL_HANDLE) {
                    Buffer old = frame.post_uniforms;
                    defer([this, old]() mutable { device_.destroy(old); });
                }
                frame.post_uniforms = device_.create_buffer(
                    std::max<VkDeviceSize>(frame.post_uniforms.size * 2, 64 * 1024), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                    true);
                offset = 0;
            }
            auto* dst = static_cast<std::uint8_t*>(frame.post_uniforms.mapped) + offset;
            // Zeroes the whole block first, so the padding after a short uniform reads as zero and
            // not as data from an earlier frame.
            std::memset(dst, 0, bytes);
            if (!pass.uniform.empty()) std::memcpy(dst, pass.uniform.data(), std::min(pass.uniform.size(), PostPass::MAX_UNIFORM));
            frame.post_used = offset + bytes;

            Texture* source = &target;
            // Sampling the picture directly works only because the drawing goes to the spare.
            // Otherwise the pass would read the image it is writing, so it samples a copy.
            if (read_itself) {
                transition(cmd, target, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            } else {
                source = &scratch(copies_, extent, target.format, VK_SAMPLE_COUNT_1_BIT,
                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, true)
                              .texture;
                // Only what the pass may sample.
                copy_image(target, *source, post_read_rects(pass.reads, extent.width, extent.height));
            }
            if (pass.depth && depth != nullptr) transition(cmd, *depth, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);

            const VkSampler picture_sampler = sampler(pass.linear ? Sampler{} : Sampler::nearest());
            const VkSampler nearest = sampler(Sampler::nearest());
            // Order here is picture, history, depth, for bindings 0, 2 and 3. A pass without
            // history or depth gets the white texture, because a binding the shader uses must hold
            // a valid image.
            VkDescriptorImageInfo images[3] = {
                {picture_sampler, pass.stored ? stored_view(*source) : source->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                {picture_sampler, history ? history->texture.view : white_.texture.view,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                {nearest, pass.depth && depth != nullptr ? depth->view : white_.texture.view,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
            };
            VkDescriptorBufferInfo ubo{frame.post_uniforms.buffer, offset, bytes};
            VkWriteDescriptorSet w[4]{};
            // All four start out as image samplers; binding 1 is turned into the uniform block
            // below.
            for (int i = 0; i < 4; ++i) {
                w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
                w[i].dstSet = set;
                w[i].dstBinding = static_cast<std::uint32_t>(i);
                w[i].descriptorCount = 1;
                w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            }
            w[0].pImageInfo = &images[0];
            w[1].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            w[1].pBufferInfo = &ubo;
            w[2].pImageInfo = &images[1];
            w[3].pImageInfo = &images[2];
            vkUpdateDescriptorSets(vk_, 4, w, 0, nullptr);

            Texture& drawn = into_history ? history->spare : target;
            transition(cmd, drawn, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
            VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
            color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            // Every pixel is written, unless the pass runs over some tiles only.
            color.loadOp = rects.empty() ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : VK_ATTACHMENT_LOAD_OP_LOAD;
            color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
            // Both images must be ready as colour attachments, as the resolve writes `target` when
            // rendering ends. The samples are stored too, so a later pass can draw over them.
            if (ms != nullptr) {
                transition(cmd, *ms, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
                samples = ms->samples;
                color.imageView = ms->view;
                color.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
                color.resolveImageView = target.view;
                color.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            } else {
                // The raw view skips the sRGB encoding on write. Its format must equal the one the
                // pipeline is made for, which is why post_pipeline gets raw_format under the same
                // condition.
                color.imageView = pass.stored ? stored_view(drawn) : drawn.view;
            }
            // The area loaded, stored and resolved: the whole picture, or the box round the rects.
            VkRect2D area{{0, 0}, extent};
            if (!rects.empty()) {
                // Starts as an inside-out box that the first rect replaces. Rects at (64, 0) and
                // (192, 128), both 64x64, give x 64 to 256 and y 0 to 192, an area of 192x192.
                std::uint32_t x0 = extent.width, y0 = extent.height, x1 = 0, y1 = 0;
                for (const PixelRect& r : rects) {
                    x0 = std::min(x0, r.x);
                    y0 = std::min(y0, r.y);
                    x1 = std::max(x1, r.x + r.width);
                    y1 = std::max(y1, r.y + r.height);
                }
                area = {{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)}, {x1 - x0, y1 - y0}};
            }
            VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
            ri.renderArea = area;
            ri.layerCount = 1;
            ri.colorAttachmentCount = 1;
            ri.pColorAttachments = &color;
            vkCmdBeginRendering(cmd, &ri);
            // Covers the whole picture even when only tiles are drawn, so the triangle's
            // coordinates stay the same; the scissor does the limiting.
            VkViewport viewport{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
            vkCmdSetViewport(cmd, 0, 1, &viewport);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS,
                              post_pipeline(pass.fragment, pass.variant, pass.stored ? raw_format(target.format) : target.format,
                                            samples));
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, post_layout_, 0, 1, &set, 0, nullptr);
            if (rects.empty()) {
                vkCmdSetScissor(cmd, 0, 1, &area);
                vkCmdDraw(cmd, 3, 1, 0, 0);
            }
            // The rects are disjoint, so no pixel is shaded twice.
            for (const PixelRect& r : rects) {
                const VkRect2D scissor{{static_cast<std::int32_t>(r.x), static_cast<std::int32_t>(r.y)}, {r.width, r.height}};
                vkCmdSetScissor(cmd, 0, 1, &scissor);
                vkCmdDraw(cmd, 3, 1, 0, 0);
            }
            vkCmdEndRendering(cmd);
            if (into_history) {
                // The picture takes the result, then the swap makes the freshly drawn image the
                // history and the old one the next spare. The copy left the new history as a copy
                // source, so it is made ready to sample for the next frame.
                copy_image(history->spare, target, {});
                std::swap(history->texture, history->spare);
                transition(cmd, history->texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
                // The history already holds the new picture, so the copy below would be wasted.
                continue;
            }
        }
        // For passes that drew straight into the picture, or did not draw at all: the history
        // keeps the picture as it now stands, whole, since an empty rect list means everything.
        if (history != nullptr) copy_image(target, history->texture, {});
    }
}

}  // namespace engine::gpu
