#pragma once
// The Vulkan backend: draws frame packets into image targets and, when the device has a surface,
// into the window's swapchain. Everything runs on the calling thread; up to two frames are in
// flight on the GPU.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "engine/gpu/device.hpp"
#include "engine/render/packet.hpp"

namespace engine::gpu {

class Renderer final : public render::Backend {
public:
    explicit Renderer(Device& device);
    ~Renderer() override;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    void draw(const render::FramePacket& packet) override;

    // The window surface's size in pixels and its presentation; a change rebuilds the swapchain
    // before the next frame. A size of zero (a minimised window) skips the window's cameras.
    void configure_surface(std::uint32_t width, std::uint32_t height, bool vsync);

    // Waits for the GPU and returns the pixels of a render-target image: RGBA8, sRGB-encoded,
    // rows top to bottom. Empty when the image was never drawn into.
    std::vector<std::uint8_t> read_image(std::uint64_t image_id) override;

    std::uint32_t samples_for(std::uint32_t requested) const { return device_.samples_for(requested); }

    // The most staging memory a frame in flight holds (rounded up to 16 bytes, at least 64 KiB):
    // bigger uploads go in pieces, and a frame that uploads more waits for the pieces it already
    // sent before it reuses the memory.
    static constexpr VkDeviceSize DEFAULT_STAGING_BUDGET = VkDeviceSize{16} << 20;
    void set_staging_budget(VkDeviceSize bytes);
    VkDeviceSize staging_budget() const { return staging_budget_; }
    // The largest staging buffer a frame in flight holds, and how often a frame had to wait for
    // its uploads so far.
    VkDeviceSize staging_capacity() const;
    std::uint64_t staging_flushes() const { return staging_flushes_; }

    // What the renderer holds for assets and what it made for drawing them; a scene shown again
    // gives the same figures.
    struct LiveCounts {
        std::size_t images = 0, meshes = 0, ui_materials = 0, pipelines = 0;
        std::uint64_t buffers = 0, textures = 0;  // of the device, the renderer's own included
        friend bool operator==(const LiveCounts&, const LiveCounts&) = default;
    };
    LiveCounts live_counts() const;
    // The ids of the images, meshes and UI materials it holds something for.
    struct LiveIds {
        std::vector<std::uint64_t> images, meshes, ui_materials;
    };
    LiveIds live_ids() const;

private:
    struct GpuImage {
        Texture texture;
        VkDescriptorSet set = VK_NULL_HANDLE;
        std::uint64_t version = 0;
        bool render_target = false;
        bool drawn = false;  // holds pixels: uploaded, or drawn into by a camera
    };
    struct GpuMesh {
        Buffer buffer;
        std::uint64_t version = 0;
        bool valid = false;
        VkDeviceSize color_offset = 0, uv_offset = 0, index_offset = 0;
        std::uint32_t index_count = 0;
        std::uint64_t vertex_count = 0;
    };
    struct Frame {
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        VkSemaphore acquired = VK_NULL_HANDLE;
        Buffer staging;
        VkDeviceSize staging_used = 0;
        std::vector<std::function<void()>> deletions;
        // Post passes: their sets and uniforms live for one frame.
        VkDescriptorPool post_pool = VK_NULL_HANDLE;
        Buffer post_uniforms;
        VkDeviceSize post_used = 0;
    };
    struct Swapchain {
        VkSwapchainKHR handle = VK_NULL_HANDLE;
        std::vector<Texture> images;
        std::vector<VkSemaphore> rendered;
        VkExtent2D extent{0, 0};
        bool can_copy = false;       // images usable as copy sources
        bool can_copy_into = false;  // and as copy destinations
        bool can_sample = false;     // and sampled, with a raw view of their stored values when sRGB
    };
    using PipelineKey = std::tuple<int, VkFormat, VkSampleCountFlagBits>;
    using AttachmentKey = std::tuple<std::uint32_t, std::uint32_t, VkFormat, VkSampleCountFlagBits>;

    struct Staged {
        VkBuffer buffer;
        VkDeviceSize offset;
        std::uint8_t* data;
    };
    // Room for `size` bytes (at most the budget) in this frame's staging buffer.
    Staged stage(VkDeviceSize size);
    // Sends the commands recorded so far and waits for them, so the staging memory is free again.
    void flush_uploads();
    // Copies `bytes` into `dst` at `dst_offset` through the staging buffer in pieces; `fill` writes
    // piece [from, from + n) of the source into the staging memory.
    void upload_buffer(VkBuffer dst, VkDeviceSize dst_offset, VkDeviceSize bytes,
                       const std::function<void(std::uint8_t*, VkDeviceSize, VkDeviceSize)>& fill, VkCommandBuffer cmd);
    void defer(std::function<void()> fn) { frames_[frame_index_].deletions.push_back(std::move(fn)); }

    void begin_frame();
    void sync_image(std::uint64_t id, const Image& image, std::uint64_t version, VkCommandBuffer cmd);
    void sync_mesh(std::uint64_t id, const Mesh& mesh, std::uint64_t version, VkCommandBuffer cmd);
    // Uploads only the changed vertex ranges; false when the mesh must be uploaded whole.
    bool sync_mesh_changes(GpuMesh& gpu, const Mesh& mesh, std::uint64_t version, VkCommandBuffer cmd);
    void free_image(GpuImage& image);
    VkSampler sampler(const Sampler& desc);
    VkDescriptorSet make_set(VkImageView view, VkSampler sampler);
    VkPipeline pipeline(int mode, VkFormat format, VkSampleCountFlagBits samples);
    // Depth, multisample and copy images, kept while some camera of that size draws.
    struct Scratch {
        Texture texture;
        VkDescriptorSet set = VK_NULL_HANDLE;  // sampled copies only
        std::uint64_t used = 0;                // frame number
    };
    using ScratchCache = std::map<AttachmentKey, Scratch>;
    // `raw` gives a new image its raw view (the caller keeps to one `raw` per cache).
    Scratch& scratch(ScratchCache& cache, VkExtent2D extent, VkFormat format, VkSampleCountFlagBits samples,
                     VkImageUsageFlags usage, bool raw = false);
    void evict_unused(ScratchCache& cache);
    void draw_camera(const render::FramePacket& packet, const render::CameraView& camera,
                     VkCommandBuffer cmd);

    // --- post passes (post.cpp) ---
    struct History {
        Texture texture;
        Texture spare;  // what a pass drawing its picture here draws into; then swapped with `texture`
        std::uint64_t used = 0;  // frame number
    };
    void init_posts();
    void destroy_posts();
    void evict_histories();
    // Runs the camera's passes of one stage over `target` (and its multisampled picture `ms`, whose
    // resolve it is, when not null); `depth` is the camera's single-sampled readable depth.
    void run_posts(const render::CameraView& camera, PostStage stage, Texture& target, Texture* ms, Texture* depth,
                   VkCommandBuffer cmd);
    VkPipeline post_pipeline(const std::shared_ptr<const std::vector<std::uint32_t>>& fragment, std::uint32_t variant, VkFormat format,
                             VkSampleCountFlagBits samples);
    VkDescriptorSetLayout post_set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout post_layout_ = VK_NULL_HANDLE;
    // Keyed by the code's address: the entry holds the code, so that no other code can take its
    // address while its module and pipelines stand.
    struct PostModule {
        std::shared_ptr<const std::vector<std::uint32_t>> code;
        VkShaderModule module = VK_NULL_HANDLE;
    };
    std::map<const void*, PostModule> post_modules_;
    std::map<std::tuple<const void*, std::uint32_t, VkFormat, VkSampleCountFlagBits>, VkPipeline> post_pipelines_;
    std::map<std::pair<std::uint64_t, std::uint32_t>, History> histories_;

    // --- user interface ---
    struct UiMaterialGpu {
        std::array<Buffer, 2> uniform;  // one per frame in flight
        std::array<VkDescriptorSet, 2> sets{};
        std::array<std::uint64_t, 2> image{};  // what each set samples
        std::array<VkDeviceSize, 2> capacity{};
        std::uint64_t used = 0;  // frame number
    };
    struct UiUpload {
        VkDeviceSize vertex_offset = 0, index_offset = 0;
    };
    void upload_ui(const render::FramePacket& packet, VkCommandBuffer cmd);
    // Makes the images the UI samples ready for sampling; call outside a rendering.
    void prepare_ui_images(const render::UiPass& pass, const Texture* target, VkCommandBuffer cmd);
    void draw_ui(const render::FramePacket& packet, std::size_t pass, const Texture* target, VkExtent2D extent,
                 VkFormat format, VkSampleCountFlagBits samples, VkCommandBuffer cmd);
    void draw_own_ui_pass(const render::FramePacket& packet, std::size_t pass, VkCommandBuffer cmd);
    VkPipeline ui_pipeline(const std::vector<std::uint32_t>* fragment, UiBlend blend, VkFormat format,
                           VkSampleCountFlagBits samples);
    VkDescriptorSet ui_material_set(std::uint64_t id, const UiMaterial& material, const render::FramePacket& packet);
    // --- immediate-mode lines ---
    void upload_lines(const render::FramePacket& packet);
    VkPipeline line_pipeline(VkFormat format, VkSampleCountFlagBits samples);
    void draw_lines(const render::FramePacket& packet, const render::CameraView& camera,
                    const glm::mat4& clip_from_world, VkExtent2D extent, float scale_factor, VkFormat format,
                    VkSampleCountFlagBits samples, VkCommandBuffer cmd);
    bool acquire();
    void rebuild_swapchain();
    void destroy_swapchain();

    Device& device_;
    VkDevice vk_;
    VkDeviceSize staging_budget_ = DEFAULT_STAGING_BUDGET;
    std::uint64_t staging_flushes_ = 0;
    VkShaderModule ui_vert_ = VK_NULL_HANDLE, ui_frag_ = VK_NULL_HANDLE;
    VkDescriptorPool ui_descriptors_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout ui_material_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout ui_layout_ = VK_NULL_HANDLE, ui_material_pipeline_layout_ = VK_NULL_HANDLE;
    std::map<const void*, VkShaderModule> ui_modules_;
    std::map<std::tuple<const void*, int, VkFormat, VkSampleCountFlagBits>, VkPipeline> ui_pipelines_;
    std::map<std::uint64_t, UiMaterialGpu> ui_materials_;
    std::array<Buffer, 2> ui_buffers_;
    std::vector<UiUpload> ui_uploads_;
    VkShaderModule lines_vert_ = VK_NULL_HANDLE, lines_frag_ = VK_NULL_HANDLE;
    VkPipelineLayout lines_layout_ = VK_NULL_HANDLE;
    std::map<std::pair<VkFormat, VkSampleCountFlagBits>, VkPipeline> line_pipelines_;
    std::array<Buffer, 2> line_buffers_;
    std::vector<VkDeviceSize> line_offsets_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkDescriptorPool descriptors_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkShaderModule standard_vert_ = VK_NULL_HANDLE, standard_frag_ = VK_NULL_HANDLE;
    VkShaderModule fullscreen_vert_ = VK_NULL_HANDLE, copy_frag_ = VK_NULL_HANDLE;
    std::map<PipelineKey, VkPipeline> pipelines_;
    std::map<std::tuple<int, int, int, int>, VkSampler> samplers_;
    std::map<std::uint64_t, GpuImage> images_;
    std::map<std::uint64_t, GpuMesh> meshes_;
    ScratchCache depth_, msaa_, copies_;
    // Kept across a pass between a camera's meshes: multisampled pictures that are stored,
    // single-sampled depths (drawn with or resolved into) and their copies that a pass reads.
    ScratchCache post_msaa_, post_depth_, post_read_;
    std::uint64_t frame_number_ = 0;
    GpuImage white_;
    std::array<Frame, 2> frames_;
    std::uint32_t frame_index_ = 0;

    Swapchain swapchain_;
    std::uint32_t surface_width_ = 0, surface_height_ = 0;
    bool vsync_ = true;
    bool swapchain_dirty_ = true;
    // The swapchain image acquired for the frame being recorded, if any.
    std::uint32_t acquired_index_ = 0;
    bool acquired_ = false;
    bool presented_once_ = false;
    bool acquire_failed_ = false;
};

}  // namespace engine::gpu
