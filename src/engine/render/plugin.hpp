#pragma once
// The render plugin: asset stores for meshes, images and materials, the components that put a
// mesh in the world, and the step after `Last` that extracts the frame packet and hands it to
// the backend. Without a window the backend is the null backend.
#include <memory>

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

// Resource: where frame packets go.
struct RenderBackend {
    std::shared_ptr<render::Backend> backend;
};

namespace render {

// The packet of the world as it stands: active cameras (sorted by order) and visible meshes. Also
// collects the assets nobody holds any more, so the backend can free them.
FramePacket extract(World& world);

}  // namespace render

class RenderPlugin : public Plugin {
public:
    void build(App& app) override;
};

}  // namespace engine
