/*
 * Turns mesh parts into engine meshes and spawns an entity for each part that has something to
 * draw. A part's index carries its meaning: the low two bits pick the blend mode and the rest the
 * depth group, so lists must keep their order and their empty entries. A model takes the same path
 * as a longer list, only without group biases. Existing meshes can also be refilled in place with
 * new quads.
 */
#include "client/common/mesh_parts.hpp"

#include "client/common/subtract.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/plugin.hpp"
#include "util/panic.hpp"

namespace client::scene {

namespace {

// The component count of the source type picks the branch at compile time, so no index past its
// end is ever compiled. Anything that is not 2 or 3 wide is read as 4 wide.
template <class To, class From>
std::vector<To> convert(const std::vector<From>& from) {
    std::vector<To> out;
    out.reserve(from.size());
    if constexpr (std::tuple_size_v<From> == 2) {
        for (const auto& v : from) out.emplace_back(v[0], v[1]);
    } else if constexpr (std::tuple_size_v<From> == 3) {
        for (const auto& v : from) out.emplace_back(v[0], v[1], v[2]);
    } else {
        for (const auto& v : from) out.emplace_back(v[0], v[1], v[2], v[3]);
    }
    return out;
}

}  // namespace

// Part 6 is group 1 with blend mode 2, additive; a group bias of 3 there lowers the template's
// depth bias by 24. A group past the end of the list keeps the template's bias.
engine::Material part_material(const engine::Material& base, std::size_t k, std::span<const std::int32_t> group_bias) {
    engine::Material m = base;
    const std::size_t g = k / 4;
    if (g < group_bias.size()) m.depth_bias = base.depth_bias - 8.0f * static_cast<float>(group_bias[g]);
    switch (k & 3) {
        case 0: m.blend = engine::BlendMode::Mask; break;
        case 1: m.blend = engine::BlendMode::Blend; break;
        case 2: m.blend = engine::BlendMode::Add; break;
        default:
            m.blend = engine::BlendMode::Blend;
            // Extended last, so that the subtract material is built from the copy that already has
            // its depth bias and blend mode.
            m = subtract::extend(m);
            break;
    }
    return m;
}

// Positions, colours and uvs are converted into new vectors, while the indices are moved over as
// they are.
engine::Mesh to_mesh(render::mesh::MeshPart&& part) {
    engine::Mesh mesh;
    mesh.positions = convert<glm::vec3>(part.positions);
    mesh.colors = convert<glm::vec4>(part.colors);
    mesh.uvs = convert<glm::vec2>(part.uvs);
    mesh.indices = std::move(part.indices);
    // Frees the source vectors now rather than when the caller's list dies, so a long list does
    // not hold both forms of every part at once.
    part = {};
    return mesh;
}

std::vector<engine::Handle<engine::Mesh>> spawn_mesh_parts(std::vector<render::mesh::MeshPart> parts,
                                                           std::span<const std::int32_t> group_bias,
                                                           const engine::Material& base, const engine::Transform& transform,
                                                           std::optional<engine::Entity> parent, engine::Commands& commands,
                                                           SpawnStores stores, unsigned layer) {
    // Checked before the loop, so a bad layer stops the program before anything has been added or
    // spawned.
    if (layer > 63) util::panic(fmt::format("render layer {} is not one of 0 to 63", layer));
    std::vector<engine::Handle<engine::Mesh>> out(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // The default handle stays in `out`, which keeps result k matched to part k.
        if (parts[k].indices.empty()) {
            parts[k] = {};
            continue;
        }
        out[k] = stores.meshes.add(to_mesh(std::move(parts[k])));
        const engine::Entity e = commands.spawn(engine::Mesh3d{out[k]}, transform);
        if (parent) commands.entity(e).insert(engine::ChildOf{*parent});
        commands.entity(e).insert(engine::RenderLayers::layer(layer));
        commands.entity(e).insert(engine::MeshMaterial{stores.materials.add(part_material(base, k, group_bias))});
    }
    return out;
}

std::array<engine::Handle<engine::Mesh>, 4> spawn_model(render::mesh::Parts parts, const engine::Material& base,
                                                        const engine::Transform& transform,
                                                        std::optional<engine::Entity> parent, engine::Commands& commands,
                                                        SpawnStores stores, unsigned layer) {
    std::vector<render::mesh::MeshPart> list(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    auto handles = spawn_mesh_parts(std::move(list), {}, base, transform, parent, commands, stores, layer);
    // Empty parts have entries too, so a four-part model always fills indices 0 to 3, some perhaps
    // with empty handles.
    return {handles[0], handles[1], handles[2], handles[3]};
}

// The three spans must be equally long, since `positions` alone decides whether there is anything
// to draw and how many quads there are.
void mesh_from_part(engine::Mesh& mesh, std::span<const render::mesh::Vec3> positions,
                    std::span<const render::mesh::Vec4> colors, std::span<const render::mesh::Vec2> uvs) {
    if (positions.empty()) {
        mesh.positions.assign(4, glm::vec3(0.0f));
        mesh.colors.assign(4, glm::vec4(0.0f));
        mesh.uvs.assign(4, glm::vec2(0.0f));
    } else {
        // Clearing keeps the vectors' capacity, so a mesh refilled with a similar number of
        // vertices seldom allocates.
        mesh.positions.clear();
        mesh.colors.clear();
        mesh.uvs.clear();
        for (const auto& p : positions) mesh.positions.emplace_back(p[0], p[1], p[2]);
        for (const auto& c : colors) mesh.colors.emplace_back(c[0], c[1], c[2], c[3]);
        for (const auto& t : uvs) mesh.uvs.emplace_back(t[0], t[1]);
    }
    // Counts whole quads: 8 vertices give 2, and the four placeholder vertices give 1.
    mesh.indices = render::mesh::quad_indices(static_cast<std::uint32_t>(mesh.positions.size() / 4));
}

}  // namespace client::scene
