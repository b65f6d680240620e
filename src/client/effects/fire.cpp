/*
 * Draws fire, tyre and shard particles as camera-facing quads, with one mesh, material and marker
 * entity per kind. `spawn_sprite_sets` makes an entity only for the kinds whose picture can be
 * built, and returns a `Particles` holding the picture sizes. `update_sprites` reads the
 * `Particles` resource, finds each mesh by its marker and rebuilds its quads along the camera's
 * axes. A kind that was not spawned is simply passed over.
 */
#include "client/effects/fire.hpp"

#include <glm/glm.hpp>

#include "client/common/icon_picture.hpp"
#include "client/common/scene.hpp"
#include "client/common/sky.hpp"
#include "client/drive/drive.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "util/bytes.hpp"
#include "util/log.hpp"

namespace client::fire {
namespace {

namespace pt = render::particles;

// Copies a whole part into the mesh, resizing it, so the number of quads may differ from call to
// call. The loop runs over the positions, so `part` needs at least as many colours and uvs.
void write_mesh(engine::Mesh& mesh, const render::mesh::MeshPart& part) {
    mesh.positions.resize(part.positions.size());
    mesh.colors.resize(part.colors.size());
    mesh.uvs.resize(part.uvs.size());
    for (std::size_t i = 0; i < part.positions.size(); ++i) {
        mesh.positions[i] = {part.positions[i][0], part.positions[i][1], part.positions[i][2]};
        mesh.colors[i] = {part.colors[i][0], part.colors[i][1], part.colors[i][2], part.colors[i][3]};
        mesh.uvs[i] = {part.uvs[i][0], part.uvs[i][1]};
    }
    mesh.indices = part.indices;
    mesh.changes.reset();
}

// Takes the first entity with the marker, as each kind is one entity. No value means that the kind
// was not spawned.
template <class Marker>
std::optional<engine::Handle<engine::Mesh>> set_mesh(engine::World& world) {
    for (auto [m, mesh3d] : engine::Query<const Marker, const engine::Mesh3d>(world)) {
        (void)m;
        return mesh3d.mesh;
    }
    return std::nullopt;
}

}  // namespace

SpriteSet sprite_set(engine::Assets<engine::Mesh>& meshes, engine::Assets<engine::Material>& materials,
                     engine::Assets<engine::Image>& images, engine::Image image, engine::BlendMode blend) {
    engine::Mesh mesh;
    render::mesh::MeshPart empty;
    pt::Particles none;
    // Called without particles, just to give the mesh its starting contents. The Fire set serves
    // for every kind here, since `update_sprites` writes the real quads later.
    pt::sprite_quads(none, pt::SpriteSet::Fire, 0.0f, {1, 0, 0}, {0, 1, 0}, empty);
    write_mesh(mesh, empty);
    engine::Material material;
    material.texture = images.add(std::move(image));
    material.blend = blend;
    material.cull = engine::CullMode::None;
    return SpriteSet{engine::Transform{}, meshes.add(std::move(mesh)), materials.add(std::move(material))};
}

render::particles::Particles spawn_sprite_sets(engine::Commands& commands, engine::Assets<engine::Mesh>& meshes,
                                               engine::Assets<engine::Material>& materials,
                                               engine::Assets<engine::Image>& images, std::span<const std::uint8_t> payload,
                                               const loader::vram::Vram& vram, const instance::LevelInstances& instances,
                                               std::span<const loader::icon::Icon> tyre_icons,
                                               const std::optional<loader::icon::Icon>& shard_icon) {
    pt::Particles out;
    // The marker type is the only link between the entity and its kind; `update_sprites` looks the
    // mesh up by it.
    const auto spawn = [&](auto marker, engine::Image image, engine::BlendMode blend) {
        SpriteSet set = sprite_set(meshes, materials, images, std::move(image), blend);
        commands.spawn(marker, engine::Mesh3d{set.mesh}, engine::MeshMaterial{set.material}, set.transform,
                       engine::NoFrustumCulling{});
    };
    const std::size_t fires = instances.fireballs.size() + instances.flame_jets.size();
    std::optional<loader::icon::Icon> fire_icon;
    // The offset of the icon groups is a 32-bit value in bytes 60 to 63, hence the minimum of 64
    // bytes. A failed read or parse leaves `fire_icon` empty, and the level gets no fire set.
    if (payload.size() >= 64) {
        const auto at = util::read_le<std::uint32_t>(payload, 60);
        if (at) {
            if (auto groups = loader::icon::parse_icon_groups(payload, *at)) {
                for (const auto& g : *groups) {
                    // Only the first group with this id counts: the search ends there even if the
                    // group has no icons.
                    if (g.id != 10) continue;
                    if (!g.icons.empty()) fire_icon = g.icons.front();
                    break;
                }
            }
        }
    }
    // Needs both a picture and something in the level that burns; otherwise the fire sizes keep
    // their defaults and no entity is made.
    if (fire_icon && fires > 0) {
        exhaust::IconPicture pic = exhaust::icon_image(*fire_icon, vram, 255);
        const std::uint32_t w = pic.width, h = pic.height;
        if (auto image = engine::Image::rgba(w, h, std::move(pic.rgba))) {
            // The size is recorded only once the image exists, so it is set exactly when the
            // entity is spawned.
            out.fire_width = static_cast<std::int32_t>(w);
            out.fire_height = static_cast<std::int32_t>(h);
            spawn(FireSprites{}, *std::move(image), engine::BlendMode::Add);
        }
    }
    // Tyre pictures are needed only in levels with plants. They are joined into one sheet because
    // the set has a single material with a single texture; `tyre_frames` keeps the cells of that
    // sheet.
    if (!tyre_icons.empty() && !instances.plants.empty()) {
        std::vector<pt::Picture> pictures;
        for (const auto& icon : tyre_icons) {
            exhaust::IconPicture pic = exhaust::icon_image(icon, vram, 255);
            pictures.push_back({pic.width, pic.height, std::move(pic.rgba)});
        }
        pt::TyreSheet sheet = pt::tyre_sheet(pictures);
        if (auto image = engine::Image::rgba(sheet.sheet.width, sheet.sheet.height, std::move(sheet.sheet.rgba))) {
            out.tyre_frames = std::move(sheet.cells);
            // Masked, unlike the other two sets, which add their colour to what lies behind them.
            spawn(TireSprites{}, *std::move(image), engine::BlendMode::Mask);
        }
    }
    // Without the shard picture detonations throw no shards (the flag stays 0).
    if (shard_icon) {
        exhaust::IconPicture pic = exhaust::icon_image(*shard_icon, vram, 255);
        const std::uint32_t w = pic.width, h = pic.height;
        if (auto image = engine::Image::rgba(w, h, std::move(pic.rgba))) {
            out.shard_flag = 1;
            out.shard_width = static_cast<std::int32_t>(w);
            out.shard_height = static_cast<std::int32_t>(h);
            spawn(ShardSprites{}, *std::move(image), engine::BlendMode::Add);
        }
    }
    util::log::get("client::fire").debug("{} fireballs and flame jets, {} plants", fires, instances.plants.size());
    return out;
}

void update_sprites(engine::World& world) {
    const auto* ps = world.try_resource<pt::Particles>();
    const auto* fixed = world.try_resource<engine::FixedTime>();
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    if (!ps || !fixed || !meshes) return;
    // The sprites face the first camera that is neither the overlay's nor the sky's. Without one
    // the meshes keep their last contents.
    std::optional<glm::mat4> camera;
    for (auto [cam, t] : engine::Query<const engine::Camera, const engine::GlobalTransform,
                                       engine::Without<scene::OverlayCamera>, engine::Without<sky::SkyCamera>>(world)) {
        (void)cam;
        camera = t.matrix;
        break;
    }
    if (!camera) return;
    // The camera's right and up axes; its scale, if any, must not size the sprites.
    const glm::vec3 r = glm::normalize(glm::vec3((*camera)[0]));
    const glm::vec3 u = glm::normalize(glm::vec3((*camera)[1]));
    const float t0 = drive::shown_fraction(*fixed, world.try_resource<drive::Drive>());
    const std::array<std::pair<pt::SpriteSet, std::optional<engine::Handle<engine::Mesh>>>, 3> sets{{
        {pt::SpriteSet::Fire, set_mesh<FireSprites>(world)},
        {pt::SpriteSet::Tyre, set_mesh<TireSprites>(world)},
        {pt::SpriteSet::Shard, set_mesh<ShardSprites>(world)},
    }};
    // One buffer serves all three sets in turn; `write_mesh` copies it out before the next set
    // refills it.
    render::mesh::MeshPart part;
    for (const auto& [set, handle] : sets) {
        if (!handle || !meshes->get(*handle)) continue;
        // When `sprite_quads` returns false the mesh is left as it is, and `get_mut` is not called
        // for it.
        if (!pt::sprite_quads(*ps, set, t0, {r.x, r.y, r.z}, {u.x, u.y, u.z}, part)) continue;
        if (engine::Mesh* mesh = meshes->get_mut(*handle)) write_mesh(*mesh, part);
    }
}

}  // namespace client::fire
