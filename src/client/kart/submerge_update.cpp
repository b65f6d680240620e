/*
 * Shows karts in water as two sets of meshes, one above and one below the plane at height zero. On
 * the first run that finds a kart in water, update_submerge spawns two hidden pieces per body part
 * and records them in Submerged on the kart. Later runs read each part's uncut mesh, split it by
 * vertex height, fill the pieces and show them in place of the part. Out of the water the pieces
 * are hidden and the part is shown again.
 */
#include "client/drive/tick.hpp"
#include "client/kart/assembly.hpp"
#include "client/kart/submerge.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "render/submerge.hpp"

namespace client::submerge {
namespace {

render::mesh::MeshPart part_of(const engine::Mesh& m) {
    render::mesh::MeshPart p;
    // A mesh without one of the streams counts as empty.
    if (m.colors.size() != m.positions.size() || m.uvs.size() != m.positions.size()) return p;
    for (const auto& v : m.positions) p.positions.push_back({v.x, v.y, v.z});
    for (const auto& c : m.colors) p.colors.push_back({c.r, c.g, c.b, c.a});
    for (const auto& t : m.uvs) p.uvs.push_back({t.x, t.y});
    p.indices = m.indices;
    return p;
}

// The indices are replaced along with the vertices, because a cut changes the number of both and
// old indices could point past the end.
void fill(engine::Mesh& m, const render::mesh::MeshPart& p) {
    m.positions.clear();
    m.colors.clear();
    m.uvs.clear();
    for (const auto& v : p.positions) m.positions.emplace_back(v[0], v[1], v[2]);
    for (const auto& c : p.colors) m.colors.emplace_back(c[0], c[1], c[2], c[3]);
    for (const auto& t : p.uvs) m.uvs.emplace_back(t[0], t[1]);
    m.indices = p.indices;
}

void show(engine::World& world, engine::Entity e, bool shown) {
    if (auto* v = world.get<engine::Visibility>(e)) {
        const engine::Visibility want = shown ? engine::Visibility::Inherited : engine::Visibility::Hidden;
        if (*v != want) *v = want;
    } else {
        world.insert(e, shown ? engine::Visibility::Inherited : engine::Visibility::Hidden);
    }
}

}  // namespace

void update_submerge(engine::World& world, engine::Ctx& ctx) {
    const auto* session = world.try_resource<drive::RaceSession>();
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    if (session == nullptr || !session->rollback || meshes == nullptr) return;
    const race::Race& race = session->rollback->race();
    const engine::World& peek = world;
    struct Work {
        engine::Entity kart;
        glm::mat4 matrix;
        bool in_water;
    };
    // Karts are gathered before any work is done, because show can insert a component and so
    // change the world while a query is still walking it.
    std::vector<Work> karts;
    for (auto [e, t, slot, rig] : engine::Query<engine::Entity, const engine::Transform, const kart::KartSlot, const kart::KartRig>(world)) {
        const bool in_water = slot.value < race.karts.size() && race.karts[slot.value].driver.split_line;
        karts.push_back({e, t.matrix(), in_water});
    }
    for (const Work& k : karts) {
        const auto* submerged = peek.get<Submerged>(k.kart);
        if (submerged == nullptr) {
            if (!k.in_water) continue;
            const auto& rig = *peek.get<kart::KartRig>(k.kart);
            const auto* children = peek.get<engine::Children>(k.kart);
            Submerged made;
            for (const engine::Entity c : children != nullptr ? children->entities : std::vector<engine::Entity>{}) {
                const auto* mesh3d = peek.get<engine::Mesh3d>(c);
                // The rig's mesh list tells body parts from the kart's other children, which get
                // no pieces.
                if (mesh3d == nullptr || std::find(rig.meshes.begin(), rig.meshes.end(), mesh3d->mesh) == rig.meshes.end()) continue;
                const engine::Mesh* mesh = meshes->get(mesh3d->mesh);
                if (mesh == nullptr) continue;
                const auto* layers = peek.get<engine::RenderLayers>(c);
                const auto* material = peek.get<engine::MeshMaterial>(c);
                std::optional<engine::Handle<engine::Material>> handle;
                if (material != nullptr) handle = material->material;
                // Copied because spawn_piece adds to the same store, and adding may move the mesh
                // this pointer refers to.
                const engine::Mesh copy = *mesh;
                PieceRecord r;
                r.part = c;
                for (std::size_t i = 0; i < 2; ++i) {
                    // The piece above the water keeps the part's layers; the one below goes on
                    // layer 0.
                    const engine::RenderLayers l = i == 0 && layers != nullptr ? *layers : engine::RenderLayers::layer(0);
                    auto [h, e] = spawn_piece(PieceEnv{*meshes, copy, ctx.commands(), k.kart, handle}, l);
                    r.meshes[i] = h;
                    r.pieces[i] = e;
                }
                made.records.push_back(r);
            }
            // Recorded even when no part matched, so the children are searched only once per kart.
            // The pieces start hidden, and the kart stays whole until a later run finds this
            // record.
            ctx.commands().entity(k.kart).insert(std::move(made));
            continue;
        }
        bool any_below = false;
        std::vector<std::pair<render::mesh::MeshPart, render::mesh::MeshPart>> splits;
        if (k.in_water) {
            for (const PieceRecord& r : submerged->records) {
                const auto* mesh3d = peek.get<engine::Mesh3d>(r.part);
                const engine::Mesh* mesh = mesh3d != nullptr ? meshes->get(mesh3d->mesh) : nullptr;
                render::mesh::MeshPart part = mesh != nullptr ? part_of(*mesh) : render::mesh::MeshPart{};
                std::vector<float> heights;
                heights.reserve(part.positions.size());
                for (const auto& p : part.positions) {
                    // The kart's matrix alone takes the vertices to world height, so they are read
                    // as lying in the kart's space. One vertex below zero in any part switches the
                    // whole kart to pieces; a height of exactly zero does not.
                    const float h = (k.matrix * glm::vec4(p[0], p[1], p[2], 1.0f)).y;
                    heights.push_back(h);
                    any_below = any_below || h < 0.0f;
                }
                // One entry is added per record, even for a missing mesh, because the loop below
                // uses the same index for both lists.
                splits.push_back(render::submerge::split_at_water(part, heights));
            }
        }
        // A copy, since show may insert a component and move the storage that submerged points
        // into.
        const std::vector<PieceRecord> records = submerged->records;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const PieceRecord& r = records[i];
            if (!world.alive(r.part)) continue;
            show(world, r.part, !any_below);
            for (std::size_t p = 0; p < 2; ++p) {
                const render::mesh::MeshPart* piece = nullptr;
                if (any_below) piece = p == 0 ? &splits[i].first : &splits[i].second;
                // A part wholly on one side of the water can leave the other piece without
                // triangles, and that piece stays hidden.
                const bool shown = piece != nullptr && !piece->indices.empty();
                if (world.alive(r.pieces[p])) show(world, r.pieces[p], shown);
                // Hidden pieces keep their old vertices, which are overwritten in the same run
                // that shows them again.
                if (shown) {
                    if (engine::Mesh* m = meshes->get_mut(r.meshes[p])) fill(*m, *piece);
                }
            }
        }
    }
}

}  // namespace client::submerge
