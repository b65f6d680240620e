#pragma once
// The render plugin: asset stores for meshes, images and materials, the components that put a
// mesh in the world, and the step after `Last` that extracts the frame packet and hands it to
// the backend. Without a window the backend is the null backend.
#include <memory>
#include <optional>
#include <vector>

#include "engine/app/app.hpp"
#include "engine/assets/assets.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"
#include "engine/render/packet.hpp"

namespace engine {

// Components of a drawn mesh; with a GlobalTransform (else at the origin) and optional
// RenderLayers and Visibility.
struct Mesh3d {
    Handle<Mesh> mesh;
};
struct MeshMaterial {
    Handle<Material> material;
};

// The renderer never culls by view; entities that must not be culled say so with this marker.
struct NoFrustumCulling {};

// Put on an entity to read a render-target image back after the frame's drawing. The engine then
// adds `ScreenshotCaptured` to the same entity (observe its addition to receive the picture) and
// leaves the entity to its owner.
struct Screenshot {
    Handle<Image> image;
};
struct ScreenshotCaptured {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // RGBA8, sRGB, rows top to bottom; absent when the image was never drawn.
    std::optional<std::vector<std::uint8_t>> pixels;
};

// Resource: what the drawing device can take. Until a device is open it holds the least every
// Vulkan device offers.
struct RenderLimits {
    std::uint32_t max_image_side = 4096;
};

// Resource: where frame packets go.
struct RenderBackend {
    std::shared_ptr<render::Backend> backend;
};

namespace render {

// The packet of the world as it stands: active cameras (sorted by order) and visible meshes. Also
// collects the assets nobody holds any more, so the backend can free them.
FramePacket extract(World& world);

// Answers the `Screenshot` requests that have no answer yet.
void take_screenshots(World& world, Backend& backend);

}  // namespace render

class RenderPlugin : public Plugin {
public:
    void build(App& app) override;
};

}  // namespace engine
