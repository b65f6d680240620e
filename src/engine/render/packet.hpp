#pragma once
// The frame packet: everything a backend needs to draw one frame, taken from the world after the
// `Last` schedule. It refers to the asset stores for the data of meshes, images and materials; the
// backend reads them during `Backend::draw` and never later.
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "engine/ecs/entity.hpp"

#include "engine/assets/assets.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/image.hpp"
#include "engine/render/lines.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"
#include "engine/render/post.hpp"
#include "engine/render/ui_material.hpp"

namespace engine::render {

struct CameraView {
    Entity entity;
    std::int32_t order = 0;
    RenderTarget target;
    // Empty: load what the target holds.
    std::optional<LinearRgba> clear;
    Projection projection;
    std::uint32_t msaa = 1;
    glm::mat4 world_from_view{1.0f};
    RenderLayers layers;
    std::vector<PostPass> posts;
};

struct DrawItem {
    std::uint64_t mesh = 0;
    std::uint64_t material = 0;
    glm::mat4 world_from_local{1.0f};
    RenderLayers layers;
};

// The user interface of one pass: quads in drawing order, in physical pixels of the target, batched
// by what they sample. Colours are linear and not clamped.
struct UiVertex {
    glm::vec2 position;
    glm::vec2 uv;
    glm::vec4 color;
};
struct UiBatch {
    std::uint64_t image = 0;     // 0: white
    std::uint64_t material = 0;  // a UiMaterial; 0: the built-in textured quad
    UiBlend blend = UiBlend::Alpha;
    std::uint32_t first_index = 0;
    std::uint32_t index_count = 0;
};
struct UiPass {
    // The camera whose pass draws it, after its meshes; null: a window pass of its own, after every
    // camera.
    Entity camera;
    std::vector<UiVertex> vertices;
    std::vector<std::uint32_t> indices;
    std::vector<UiBatch> batches;
};

// One enabled line group of the frame. Without layers it is drawn by every perspective camera.
struct LineBatch {
    float width = 2.0f;  // logical pixels
    std::optional<RenderLayers> layers;
    std::vector<LineSegment> segments;
};

struct FramePacket {
    // In drawing order: ascending camera order, ties in the order they were extracted.
    std::vector<CameraView> cameras;
    std::vector<DrawItem> draws;
    const Assets<Mesh>* meshes = nullptr;
    const Assets<Image>* images = nullptr;
    const Assets<Material>* materials = nullptr;
    const Assets<UiMaterial>* ui_materials = nullptr;
    std::vector<UiPass> ui;
    // Drawn by each camera after its meshes, before its user interface.
    std::vector<LineBatch> lines;
    // Assets dropped since the last packet: the backend frees what it made for them.
    std::vector<std::uint64_t> removed_meshes;
    std::vector<std::uint64_t> removed_images;
    std::vector<std::uint64_t> removed_ui_materials;
    // The window surface's size, for cameras that draw to it.
    TargetInfo window;
};

// What one camera draws, in order: the opaque and alpha-mask meshes in packet order, then the
// transparent ones from the farthest to the nearest (stable for equal distances).
struct PlannedDraw {
    const DrawItem* item;
    const Material* material;
    const Mesh* mesh;
};
std::vector<PlannedDraw> plan_camera(const FramePacket& packet, const CameraView& camera);

// Stable sort of cameras by order.
void sort_cameras(std::vector<CameraView>& cameras);

class Backend {
public:
    virtual ~Backend() = default;
    virtual void draw(const FramePacket& packet) = 0;
    // The pixels of a render-target image as last drawn (RGBA8, sRGB, rows top to bottom, no
    // padding); empty when there are none. Waits for the GPU.
    virtual std::vector<std::uint8_t> read_image(std::uint64_t) { return {}; }
};

// Draws nothing; keeps what it was given for tests of the extraction.
class NullBackend : public Backend {
public:
    void draw(const FramePacket& packet) override {
        ++frames;
        cameras = packet.cameras;
        draws = packet.draws;
        removed_meshes.insert(removed_meshes.end(), packet.removed_meshes.begin(), packet.removed_meshes.end());
    }
    std::uint64_t frames = 0;
    std::vector<CameraView> cameras;
    std::vector<DrawItem> draws;
    std::vector<std::uint64_t> removed_meshes;
};

}  // namespace engine::render
