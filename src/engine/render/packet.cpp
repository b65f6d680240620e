#include "engine/render/packet.hpp"

#include <algorithm>

#include <glm/matrix.hpp>

namespace engine::render {

std::vector<PlannedDraw> plan_camera(const FramePacket& packet, const CameraView& camera) {
    std::vector<PlannedDraw> opaque;
    struct Far {
        PlannedDraw draw;
        float depth;  // distance along the view direction
    };
    std::vector<Far> transparent;
    const glm::mat4 view_from_world = glm::inverse(camera.world_from_view);
    for (const DrawItem& item : packet.draws) {
        if (!item.layers.intersects(camera.layers)) continue;
        const Material* material = packet.materials ? packet.materials->get(item.material) : nullptr;
        const Mesh* mesh = packet.meshes ? packet.meshes->get(item.mesh) : nullptr;
        if (material == nullptr || mesh == nullptr || mesh->indices.empty()) continue;
        PlannedDraw d{&item, material, mesh};
        if (is_transparent(material->blend)) {
            const glm::vec4 at = view_from_world * item.world_from_local[3];
            transparent.push_back({d, -at.z});
        } else {
            opaque.push_back(d);
        }
    }
    std::stable_sort(transparent.begin(), transparent.end(),
                     [](const Far& a, const Far& b) { return a.depth > b.depth; });
    for (const Far& f : transparent) opaque.push_back(f.draw);
    return opaque;
}

void sort_cameras(std::vector<CameraView>& cameras) {
    // Their indices are sorted and the views moved once into place: g++ 12 at -O3 takes the swaps of
    // a sort through a camera's target for the use of an uninitialised shared pointer.
    std::vector<std::size_t> at(cameras.size());
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
    std::stable_sort(at.begin(), at.end(),
                     [&](std::size_t a, std::size_t b) { return cameras[a].order < cameras[b].order; });
    std::vector<CameraView> sorted;
    sorted.reserve(cameras.size());
    for (const std::size_t i : at) sorted.push_back(std::move(cameras[i]));
    cameras = std::move(sorted);
}

}  // namespace engine::render
