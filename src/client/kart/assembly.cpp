/*
 * Builds a kart as a group of engine entities from decoded models and icons, then keeps that group
 * placed, hidden and cleaned up. The caller fetches the stores and pictures as one bundle and
 * hands it to the spawner, which queues the root, body and wheels and, for a simulated kart, the
 * effects. Many effect meshes start with every vertex at zero and are filled by their own systems.
 * Body and flames are children of the root; the other pieces only name it, so separate systems
 * pass its hiding on to them and remove the attached ones once it is gone. The plugin gives these
 * systems their places in the frame.
 */
#include "client/kart/assembly.hpp"

#include "client/drive/drive.hpp"
#include "client/drive/plugin.hpp"
#include "client/drive/systems.hpp"
#include "client/common/icon_picture.hpp"
#include "client/kart/smoke.hpp"
#include "client/kart/stages.hpp"
#include "client/common/lobby.hpp"
#include "client/kart/flame.hpp"
#include "client/kart/mask.hpp"
#include "client/kart/shield.hpp"
#include "client/common/mesh_parts.hpp"
#include "client/common/scene.hpp"
#include "client/kart/skid.hpp"
#include "client/kart/submerge.hpp"
#include "client/common/subtract.hpp"
#include "client/kart/wheels.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "loader/texture.hpp"
#include "render/model_mesh.hpp"
#include "util/bytes.hpp"
#include "util/log.hpp"

namespace client::kart {
namespace {

// Every material made here: unlit, double-sided, white.
engine::Material template_material(engine::Handle<engine::Image> texture = {}) {
    engine::Material m;
    m.texture = std::move(texture);
    // Sprite quads and model faces can be seen from either side, so no face is dropped for its
    // winding.
    m.cull = engine::CullMode::None;
    return m;
}

// Writes one RGBA pixel, rows first: at width 32, x 1, y 2 the offset is (2 * 32 + 1) * 4 = 260.
// Alpha is separate from the texel because the tyre strip replaces it for some texels. There is no
// bounds check, so x must be below width and the buffer must already have its full size.
void put_texel(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t x, std::uint32_t y,
               const loader::texture::Texel& t, std::uint8_t alpha) {
    std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
    p[0] = t.r;
    p[1] = t.g;
    p[2] = t.b;
    p[3] = alpha;
}

// Reads the texel x, y steps from the icon's first corner. Coordinates wrap within 256, so corner
// 250 plus x 10 reads column 4. A failed sample and a transparent texel both give none, and the
// callers then leave their zeroed pixel as it is.
std::optional<loader::texture::Texel> icon_texel(const loader::icon::Icon& icon, const loader::vram::Vram& vram,
                                                 std::uint32_t x, std::uint32_t y) {
    const auto& uv = icon.placement.uv[0];
    const auto t = loader::texture::sample_texel(vram, icon.placement.clut, icon.placement.tpage,
                                                 static_cast<std::uint8_t>((uv[0] + x) & 255),
                                                 static_cast<std::uint8_t>((uv[1] + y) & 255));
    if (!t || t->kind == loader::texture::TexelKind::Transparent) return std::nullopt;
    return *t;
}

// Gives every quad its own four vertices and two triangles that share the edge 1-2; quad 1 uses
// indices 4, 6, 5 and 5, 6, 7. Positions and UVs are zero until a system writes them, and colours
// exist only on request.
engine::Handle<engine::Mesh> blank_mesh(engine::Assets<engine::Mesh>& meshes, std::size_t quads, bool colours) {
    engine::Mesh m;
    m.positions.assign(quads * 4, glm::vec3(0.0f));
    if (colours) m.colors.assign(quads * 4, glm::vec4(0.0f));
    m.uvs.assign(quads * 4, glm::vec2(0.0f));
    for (std::uint32_t q = 0; q < quads; ++q) {
        for (const std::uint32_t i : {0u, 2u, 1u, 1u, 2u, 3u}) m.indices.push_back(4 * q + i);
    }
    return meshes.add(std::move(m));
}

}  // namespace

std::optional<loader::model::Frame> body_frame(const loader::model::Lod& body) {
    if (!body.animations.empty() && !body.animations[0].frames.empty()) {
        const auto& frames = body.animations[0].frames;
        // The division rounds down: 5 frames give index 2, and 4 frames give index 2 as well. The
        // list is known not to be empty here, so the index is in range.
        return frames[frames.size() / 2];
    }
    // This may itself be empty, which spawn_kart takes as a reason to leave the kart out.
    return body.frame;
}

engine::Image tyre_image(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram) {
    const auto height = static_cast<std::uint32_t>(32 * icons.size());
    std::vector<std::uint8_t> rgba(std::size_t{32} * height * 4, 0);
    for (std::uint32_t k = 0; k < icons.size(); ++k) {
        // Bits 5 and 6 of the page word select the blend mode. Only with mode 0 do
        // semi-transparent texels get alpha 128, about half cover under the wheel material's
        // Blend; with the other modes they keep the texel's own alpha.
        const bool semi_mode_zero = ((icons[k].placement.tpage >> 5) & 3) == 0;
        for (std::uint32_t y = 0; y < 32; ++y) {
            for (std::uint32_t x = 0; x < 32; ++x) {
                const auto t = icon_texel(icons[k], vram, x, y);
                // The strip was filled with zeros, so a skipped texel stays fully transparent.
                if (!t) continue;
                const bool half = t->kind == loader::texture::TexelKind::SemiTransparent && semi_mode_zero;
                put_texel(rgba, 32, x, 32 * k + y, *t, half ? 128 : t->a);
            }
        }
    }
    engine::Image img;
    img.width = 32;
    // With no icons the strip would have no rows. One row is kept instead, and the resize below
    // adds its 32 transparent pixels so that the size and the data agree.
    img.height = std::max<std::uint32_t>(height, 1);
    rgba.resize(std::size_t{img.width} * img.height * 4, 0);
    img.pixels = std::move(rgba);
    return img;
}

// Gives each icon an equal share of the strip's height: with 4 icons, icon 1 runs from v 32 / 128
// = 0.25 to 64 / 128 = 0.5. The count must match the one given to tyre_image, or the rectangles
// cut across pictures. A count of 0 returns an empty list and never divides.
std::vector<std::array<glm::vec2, 4>> tyre_pictures(std::size_t count) {
    std::vector<std::array<glm::vec2, 4>> out;
    const float n = static_cast<float>(count);
    for (std::size_t k = 0; k < count; ++k) {
        const float v0 = static_cast<float>(32 * k) / (32.0f * n);
        const float v1 = static_cast<float>(32 * (k + 1)) / (32.0f * n);
        out.push_back({glm::vec2(0, v0), glm::vec2(1, v0), glm::vec2(0, v1), glm::vec2(1, v1)});
    }
    return out;
}

engine::Image shadow_image(const loader::icon::Icon& a, const loader::icon::Icon& b, const loader::vram::Vram& vram) {
    engine::Image img;
    img.width = 40;
    img.height = 96;
    img.pixels.assign(std::size_t{40} * 96 * 4, 0);
    for (std::uint32_t half = 0; half < 2; ++half) {
        const loader::icon::Icon& icon = half == 0 ? a : b;
        for (std::uint32_t y = 0; y < 48; ++y) {
            for (std::uint32_t x = 0; x < 40; ++x) {
                // The second icon is moved down by 48 rows, so its row 5 lands in image row 53.
                // Texels that icon_texel leaves out stay transparent.
                if (const auto t = icon_texel(icon, vram, x, y)) put_texel(img.pixels, 40, x, 48 * half + y, *t, t->a);
            }
        }
    }
    return img;
}

std::array<std::optional<loader::icon::Icon>, 5> smoke_kinds(const std::optional<loader::icon::Icon>& smoke_icon,
                                                             std::span<const std::uint8_t> payload) {
    std::array<std::optional<loader::icon::Icon>, 5> out{};
    out[0] = smoke_icon;
    // The offset of the icon groups is a 32-bit value in bytes 60 to 63, so a shorter payload
    // cannot hold it. This and the two failures below still return kind 0, and the track's kinds
    // stay empty.
    if (payload.size() < 64) return out;
    const auto at = util::read_le<std::uint32_t>(payload, 60);
    if (!at) return out;
    const auto groups = loader::icon::parse_icon_groups(payload, *at);
    if (!groups) return out;
    constexpr std::int16_t IDS[] = {7, 8, 9, 13};
    // Kind k + 1 takes the first icon of the first group with the k-th id, so id 13 fills kind 4.
    // The search stops at that group even if it has no icons; a later group with the same id is
    // not tried.
    for (std::size_t k = 0; k < 4; ++k) {
        for (const auto& g : *groups) {
            if (g.id != IDS[k]) continue;
            if (!g.icons.empty()) out[k + 1] = g.icons.front();
            break;
        }
    }
    return out;
}

engine::Handle<engine::Mesh> sprite_quads_mesh(std::size_t n, engine::Assets<engine::Mesh>& meshes) {
    engine::Mesh m;
    m.positions.assign(n * 4, glm::vec3(0.0f));
    m.colors.assign(n * 4, glm::vec4(0.0f));
    for (std::size_t q = 0; q < n; ++q) {
        // Each quad shows the whole picture, so a system that fills the mesh has to write only
        // positions and colours.
        m.uvs.insert(m.uvs.end(), {glm::vec2(0, 0), glm::vec2(1, 0), glm::vec2(0, 1), glm::vec2(1, 1)});
        const auto b = static_cast<std::uint32_t>(4 * q);
        m.indices.insert(m.indices.end(), {b, b + 2, b + 1, b + 1, b + 2, b + 3});
    }
    return meshes.add(std::move(m));
}

// Looks up every resource before it changes anything, and the first one absent decides the name
// reported. The result holds references to the stores, the command queue and the track's video
// memory, so it must not outlive them or be kept while those resources may be replaced.
std::optional<KartAssets> fetch_kart_assets(engine::World& world, engine::Commands& commands, std::string* missing) {
    const auto absent = [&](const char* field) -> std::optional<KartAssets> {
        if (missing != nullptr) *missing = field;
        return std::nullopt;
    };
    auto* images = world.try_resource<engine::Assets<engine::Image>>();
    if (images == nullptr) return absent("::images");
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    if (meshes == nullptr) return absent("::meshes");
    auto* materials = world.try_resource<engine::Assets<engine::Material>>();
    if (materials == nullptr) return absent("::materials");
    const engine::World& w = world;
    const auto* textures = w.try_resource<scene::LevelVram>();
    if (textures == nullptr) return absent("::textures");
    // One resource holds the shadow, smoke and tyre-mark pictures.
    const auto* icons = w.try_resource<scene::KartIcons>();
    if (icons == nullptr) return absent("::shadow_icons");
    const auto* flames = w.try_resource<scene::FlameModels>();
    if (flames == nullptr) return absent("::flame_models");
    const auto* masks = w.try_resource<scene::Masks>();
    if (masks == nullptr) return absent("::masks");
    const auto* shields = w.try_resource<scene::Shields>();
    if (shields == nullptr) return absent("::shields");
    // Marked as written, as a system that takes the stores for writing does.
    world.resource_mut<engine::Assets<engine::Image>>();
    world.resource_mut<engine::Assets<engine::Mesh>>();
    world.resource_mut<engine::Assets<engine::Material>>();

    std::optional<KartAssets> a;
    // The reference members have no default, so the bundle is made with them first and the
    // pictures and models are filled in afterwards.
    a.emplace(KartAssets{commands, *images, *meshes, *materials, textures->vram});
    a->shadow_icons = icons->shadow;
    a->tiremark_icon = icons->tiremark;
    a->smoke_icon = icons->smoke;
    // This is a view of the track's data, which must stay loaded while the bundle is in use.
    a->payload = textures->dram.payload;
    // Each model is wrapped in a list of one, because spawn_kart takes lists and uses their first
    // model.
    for (const auto& m : flames->models) a->flame_models.push_back({m});
    const auto& mm = masks->models;
    // The flat array is split by set and then by part: models 0 and 1 are the two parts of set 0,
    // models 2 and 3 those of set 1.
    a->masks = std::array<std::array<std::vector<loader::model::Model>, 2>, 2>{
        {{{{mm[0]}, {mm[1]}}}, {{{mm[2]}, {mm[3]}}}}};
    const auto& sm = shields->models;
    a->shields = std::array<std::vector<loader::model::Model>, 4>{{{sm[0]}, {sm[1]}, {sm[2]}, {sm[3]}}};
    return a;
}

std::optional<KartAssets> fetch_kart_assets_or_warn(engine::World& world, engine::Commands& commands, bool& warned,
                                                    std::string_view system) {
    std::string missing;
    auto a = fetch_kart_assets(world, commands, &missing);
    // The flag is never cleared here, so a system that runs every frame logs one line even if the
    // resource comes and goes. The name already begins with "::", which makes the message end in,
    // for example, "KartAssets::masks".
    if (!a && !warned) {
        warned = true;
        util::log::get("client::kart").warn("{} does not run: Resource does not exist: KartAssets{}", system, missing);
    }
    return a;
}

// Checks the body model and its frame before the first spawn, so a rejected kart leaves no
// entities behind. After that, a missing picture or model drops only its own part of the tree. All
// entities are queued in the given command buffer, so the returned ids have no components to read
// until it is applied.
std::optional<KartTree> spawn_kart(KartAssets& a, const std::vector<loader::model::Model>& models,
                                   const std::vector<loader::icon::Icon>& tyre_icons, const engine::Transform& transform,
                                   bool local, std::uint64_t slot, const race::KartSim* sim) {
    auto& log = util::log::get("client::kart");
    if (models.empty() || models.front().lods.empty()) {
        log.warn("racer {} has no body model; its kart is left out", slot);
        return std::nullopt;
    }
    const loader::model::Lod& body = models.front().lods.front();
    const auto frame = body_frame(body);
    if (!frame) {
        log.warn("racer {}'s body has neither animation frames nor a pose; its kart is left out", slot);
        return std::nullopt;
    }
    // The local kart's body, flames, smoke, masks and shields go to layer 1, and other karts' to
    // layer 0. The pieces on the ground ignore this and always use layer 0.
    const unsigned layer = local ? 1 : 0;
    engine::Commands& commands = a.commands;
    KartTree tree;
    tree.root = commands.spawn(transform, engine::Visibility::Inherited);

    render::mesh::level::ModelMesh mesh =
        render::mesh::level::model_parts(body, frame->vertices, a.vram, KART_SCALE);
    engine::Material body_material = template_material();
    // If the atlas cannot be made into an image, the material stays untextured and the kart is
    // still built.
    if (auto atlas = engine::Image::rgba(mesh.atlas.width, mesh.atlas.height, std::move(mesh.atlas.rgba))) {
        body_material.texture = a.images.add(*std::move(atlas));
    }

    // Without tyre icons the kart has no wheel entities at all, but the rest of the tree is built
    // as usual.
    if (!tyre_icons.empty()) {
        engine::Material wheel = template_material(a.images.add(tyre_image(tyre_icons, a.vram)));
        wheel.blend = engine::BlendMode::Blend;
        const engine::Handle<engine::Material> wheel_material = a.materials.add(std::move(wheel));
        const auto pictures = tyre_pictures(tyre_icons.size());
        // Four wheels with two sprites each give eight entities, pushed as wheel 0 above, wheel 0
        // under, wheel 1 above and so on. They share one material, but each has its own one-quad
        // mesh because each is filled on its own. The wheel names its kart in its component, which
        // hide_with_kart reads in place of Attached.
        for (std::uint8_t w = 0; w < 4; ++w) {
            for (const bool under : {false, true}) {
                wheels::Wheels component{pictures, tree.root, w, 3276, under};
                tree.wheels.push_back(commands.spawn(
                    std::move(component), engine::Mesh3d{blank_mesh(a.meshes, 1, false)},
                    engine::MeshMaterial{wheel_material}, engine::Transform{}, engine::Visibility::Inherited,
                    engine::RenderLayers::layer(under ? 0 : layer), engine::NoFrustumCulling{}));
            }
        }
    }

    const auto handles = scene::spawn_model(std::move(mesh.parts), body_material, engine::Transform{}, tree.root, commands,
                                            scene::SpawnStores{a.meshes, a.materials}, layer);
    // move_karts finds karts by KartMotion, so a kart without a simulation keeps the transform it
    // was spawned with. The rig holds the model together with the handles of the body meshes just
    // spawned.
    if (sim != nullptr) {
        KartRig rig;
        rig.model = models.front();
        rig.meshes = handles;
        commands.entity(tree.root).insert(KartMotion::from_kart(*sim)).insert(std::move(rig));
    }
    // This marks the player's own kart, which move_karts hides while the player is watching a
    // race.
    if (local) commands.entity(tree.root).insert(drive::Kart{});
    if (sim == nullptr) return tree;
    // The slot must be on the root before the effects are swept: despawn_orphans removes every
    // attached entity whose kart has no slot. A viewer kart has none, and it returned above before
    // any attached entity was made.
    commands.entity(tree.root).insert(KartSlot{slot});

    // A model's parts and material; none when it has neither a pose nor animation frames.
    const auto build = [&](const loader::model::Model& model, bool pose_first, float bias)
        -> std::optional<std::pair<render::mesh::Parts, engine::Material>> {
        if (model.lods.empty()) return std::nullopt;
        const loader::model::Lod& lod = model.lods.front();
        std::optional<loader::model::Frame> f;
        // Flames ask for the pose first and fall back to frame 0 of the first animation. Shields
        // ask for that frame first and fall back to the pose.
        if (pose_first) f = lod.frame;
        if (!f && !lod.animations.empty() && !lod.animations[0].frames.empty()) f = lod.animations[0].frames[0];
        if (!f) f = lod.frame;
        if (!f) return std::nullopt;
        render::mesh::level::ModelMesh m = render::mesh::level::model_parts(lod, f->vertices, a.vram, render::mesh::level::UNIT_SCALE);
        engine::Material material = template_material();
        material.depth_bias = bias;
        if (auto img = engine::Image::rgba(m.atlas.width, m.atlas.height, std::move(m.atlas.rgba))) {
            material.texture = a.images.add(*std::move(img));
        }
        return std::make_pair(std::move(m.parts), std::move(material));
    };

    for (std::size_t m = 0; m < a.flame_models.size(); ++m) {
        if (a.flame_models[m].empty()) {
            log.warn("flame entry {} has no model; it is left out", m);
            continue;
        }
        auto built = build(a.flame_models[m].front(), true, 0.0f);
        if (!built) continue;
        // Each flame model is spawned once per pipe, so 3 usable models give 6 entities. They
        // start Hidden and are children of the root, so they move and hide with it and need no
        // Attached.
        for (std::uint64_t pipe = 0; pipe < 2; ++pipe) {
            const engine::Entity e = commands.spawn(flame::Flame{m, pipe}, engine::Transform{}, engine::Visibility::Hidden,
                                                    engine::ChildOf{tree.root});
            // spawn_model takes the parts over, so each pipe gets a copy and the second one still
            // finds them in place.
            render::mesh::Parts parts = built->first;
            scene::spawn_model(std::move(parts), built->second, engine::Transform{}, e, commands,
                               scene::SpawnStores{a.meshes, a.materials}, layer);
            tree.flames.push_back(e);
        }
    }

    // Both halves are needed, since the shadow image is put together from the two icons.
    if (a.shadow_icons[0] && a.shadow_icons[1]) {
        engine::Mesh m;
        m.positions.assign(16, glm::vec3(0.0f));
        m.uvs.assign(16, glm::vec2(0.0f));
        m.colors.assign(16, glm::vec4(0.2421875f, 0.2421875f, 0.2421875f, 1.0f));
        for (std::uint32_t q = 0; q < 4; ++q) {
            for (const std::uint32_t i : {0u, 2u, 1u, 1u, 2u, 3u}) m.indices.push_back(4 * q + i);
        }
        engine::Material shadow = subtract::extend(
            template_material(a.images.add(shadow_image(*a.shadow_icons[0], *a.shadow_icons[1], a.vram))));
        shadow::Shadow rects;
        // The first rectangle is the upper half of the image and the second the lower; the border
        // at 0.5 is row 48 of 96, where shadow_image starts the second icon.
        rects.rects[0] = {glm::vec2(0, 0), glm::vec2(1, 0), glm::vec2(0, 0.5f), glm::vec2(1, 0.5f)};
        rects.rects[1] = {glm::vec2(0, 0.5f), glm::vec2(1, 0.5f), glm::vec2(0, 1), glm::vec2(1, 1)};
        // All 16 positions are still zero, so bounds taken from them would say nothing about where
        // the shadow is drawn. Culling is therefore off, as it is for the other meshes that are
        // filled later, and the entity stays Hidden until it has been placed.
        tree.shadow = commands.spawn(rects, Attached{tree.root}, engine::Mesh3d{a.meshes.add(std::move(m))},
                                     engine::MeshMaterial{a.materials.add(std::move(shadow))}, engine::Transform{},
                                     engine::Visibility::Hidden, engine::RenderLayers::layer(0),
                                     engine::NoFrustumCulling{});
    }

    if (a.tiremark_icon) {
        const exhaust::IconPicture pic = exhaust::icon_image(*a.tiremark_icon, a.vram, 255);
        engine::Handle<engine::Image> image;
        if (auto img = engine::Image::rgba(pic.width, pic.height, pic.rgba)) image = a.images.add(*std::move(img));
        engine::Material dark = subtract::extend(template_material(image));
        dark.depth_bias = 400.0f;
        engine::Material bright = template_material(image);
        bright.blend = engine::BlendMode::Add;
        bright.depth_bias = 400.0f;
        // The index is the kind given to skid::Marks: 0 is the subtractive material and 1 the
        // additive one. Both use the same picture and the same depth bias, so they differ only in
        // how they blend.
        const engine::Handle<engine::Material> kinds[2] = {a.materials.add(std::move(dark)), a.materials.add(std::move(bright))};
        for (std::uint8_t kind = 0; kind < 2; ++kind) {
            tree.marks.push_back(commands.spawn(skid::Marks{kind}, engine::Mesh3d{sprite_quads_mesh(skid::MARK_QUADS, a.meshes)},
                                                engine::MeshMaterial{kinds[kind]}, Attached{tree.root}, engine::Transform{},
                                                engine::Visibility::Inherited, engine::RenderLayers::layer(0),
                                                engine::NoFrustumCulling{}));
        }
    }
    if (a.smoke_icon) {
        const auto kinds = smoke_kinds(a.smoke_icon, a.payload);
        // Returns the image handle with the picture's size. The handle is empty if the image could
        // not be made, and the size is still valid then.
        const auto picture = [&](const loader::icon::Icon& icon, std::uint8_t factor) {
            exhaust::IconPicture pic = exhaust::icon_image(icon, a.vram, factor);
            engine::Handle<engine::Image> image;
            if (auto img = engine::Image::rgba(pic.width, pic.height, std::move(pic.rgba))) image = a.images.add(*std::move(img));
            return std::make_pair(image, std::make_pair(pic.width, pic.height));
        };
        for (std::uint8_t kind = 0; kind < kinds.size(); ++kind) {
            // A kind without a picture is skipped, but the others keep their numbers, so the
            // position in tree.smoke does not tell the kind; the component does.
            if (!kinds[kind]) continue;
            const auto [full, size] = picture(*kinds[kind], 255);
            // Only the Blend material uses the picture made with factor 128. The additive and
            // subtractive ones share the one made with 255.
            const engine::Handle<engine::Image> half = picture(*kinds[kind], 128).first;
            engine::Material add = template_material(full);
            add.blend = engine::BlendMode::Add;
            engine::Material blend = template_material(half);
            blend.blend = engine::BlendMode::Blend;
            engine::Material dark = subtract::extend(template_material(full));
            // The style number is stored in the component and does not follow the order here: 1
            // adds, 0 blends and 2 subtracts. Each kind gives three entities, so all five kinds
            // make 15. Each material is used once, which is why it can be moved out through the
            // pointer.
            const std::pair<std::uint8_t, engine::Material*> styles[] = {{1, &add}, {0, &blend}, {2, &dark}};
            for (const auto& [style, material] : styles) {
                exhaust::Smoke smoke{static_cast<std::int32_t>(size.first), static_cast<std::int32_t>(size.second), kind, style};
                tree.smoke.push_back(commands.spawn(smoke, Attached{tree.root}, engine::Mesh3d{sprite_quads_mesh(64, a.meshes)},
                                                    engine::MeshMaterial{a.materials.add(std::move(*material))},
                                                    engine::Transform{}, engine::Visibility::Inherited,
                                                    engine::RenderLayers::layer(layer), engine::NoFrustumCulling{}));
            }
        }
        // Sparks are made only when there is a smoke icon. Their 256 vertices are 64 quads with
        // neither UVs nor a texture, so what shows comes from the vertex colours, which start
        // fully transparent.
        for (std::uint8_t index = 0; index < 2; ++index) {
            engine::Mesh m;
            m.positions.assign(256, glm::vec3(0.0f));
            m.colors.assign(256, glm::vec4(0.0f));
            for (std::uint32_t q = 0; q < 64; ++q) {
                for (const std::uint32_t i : {0u, 2u, 1u, 1u, 2u, 3u}) m.indices.push_back(4 * q + i);
            }
            engine::Material material = template_material();
            // Only the first of the two meshes adds its light; the second keeps the template's
            // blend mode.
            if (index == 0) material.blend = engine::BlendMode::Add;
            tree.sparks.push_back(commands.spawn(exhaust::SparkLines{index}, Attached{tree.root},
                                                 engine::Mesh3d{a.meshes.add(std::move(m))},
                                                 engine::MeshMaterial{a.materials.add(std::move(material))},
                                                 engine::Transform{}, engine::Visibility::Inherited,
                                                 engine::RenderLayers::layer(1), engine::NoFrustumCulling{}));
        }
    }
    if (a.masks) {
        for (std::uint8_t set = 0; set < 2; ++set) {
            // The sets are stored in the reverse order of the kind numbers: set 0 is kind 1 and
            // set 1 is kind 0. The component and the log line carry the kind, while the array
            // above is indexed by set.
            const std::uint8_t kind = set == 0 ? 1 : 0;
            for (std::uint8_t part = 0; part < 2; ++part) {
                const auto& list = (*a.masks)[set][part];
                if (list.empty() || list.front().lods.empty()) {
                    log.warn("mask {} part {} has no model; it is left out", kind, part);
                    continue;
                }
                const loader::model::Lod& lod = list.front().lods.front();
                // A mask needs an animation frame; unlike the flames and shields, it does not fall
                // back to the pose.
                if (lod.animations.empty() || lod.animations[0].frames.empty()) continue;
                render::mesh::level::ModelMesh m = render::mesh::level::model_parts(
                    lod, lod.animations[0].frames[0].vertices, a.vram, render::mesh::level::UNIT_SCALE);
                engine::Material material = template_material();
                if (auto img = engine::Image::rgba(m.atlas.width, m.atlas.height, std::move(m.atlas.rgba))) {
                    material.texture = a.images.add(*std::move(img));
                }
                // The mask has no parent, so it does not take the root's transform. Attached links
                // it to the kart, and its mesh parts are children of this entity, so hiding or
                // despawning it takes them along.
                const engine::Entity e = commands.spawn(engine::Transform{}, engine::Visibility::Hidden);
                mask::MaskPart component;
                // The handles are kept next to the model, so the system that places the mask can
                // reach its meshes.
                component.parts = scene::spawn_model(std::move(m.parts), material, engine::Transform{}, e, commands,
                                                     scene::SpawnStores{a.meshes, a.materials}, layer);
                component.model = list.front();
                component.kind = kind;
                component.part = part;
                commands.entity(e).insert(Attached{tree.root}).insert(std::move(component));
                tree.masks.push_back(e);
            }
        }
    }
    if (a.shields) {
        for (std::uint8_t part = 0; part < 4; ++part) {
            const auto& list = (*a.shields)[part];
            if (list.empty()) continue;
            const loader::model::Lod* lod = list.front().lods.empty() ? nullptr : &list.front().lods.front();
            // A shield part without a usable model is left out without a log line, and the others
            // are still made.
            if (lod == nullptr) continue;
            // Row 0 at tick 0, else the pose.
            auto built = build(list.front(), false, part == 0 ? 10000.0f : 10024.0f);
            if (!built) continue;
            // Like a mask, a shield part is a separate root that starts Hidden and is tied to the
            // kart only through Attached.
            const engine::Entity e = commands.spawn(engine::Transform{}, engine::Visibility::Hidden);
            scene::spawn_model(std::move(built->first), built->second, engine::Transform{}, e, commands,
                               scene::SpawnStores{a.meshes, a.materials}, layer);
            commands.entity(e).insert(Attached{tree.root}).insert(shield::ShieldPart{0, part});
            tree.shields.push_back(e);
        }
    }
    return tree;
}

// Checks each attached entity against its kart root on every run. A root that still lives but has
// lost its KartSlot counts as gone too. The removal is queued, so the query is not disturbed while
// it runs.
void despawn_orphans(engine::World& world, engine::Ctx& ctx) {
    const engine::World& peek = world;
    for (auto [e, attached] : engine::Query<engine::Entity, const Attached>(world)) {
        // A mask or shield holds its model parts as children: they, and the meshes, pictures and
        // materials they hold, go with it.
        if (!peek.alive(attached.kart) || !peek.has<KartSlot>(attached.kart)) ctx.commands().despawn_with_descendants(e);
    }
}

// Works out the pose for the drawn frame, which falls between two fixed ticks. Without the fixed
// clock there is no fraction to use, and the karts stay where they were.
void move_karts(engine::Ctx& ctx) {
    const auto* clock = ctx.try_res<engine::FixedTime>();
    if (clock == nullptr) return;
    const float f = clock->overstep_fraction();
    const auto* lobby = ctx.try_res<lobby::Lobby>();
    const bool watching = lobby != nullptr && lobby->race && lobby->race->watching();
    for (auto [transform, visibility, motion, local] :
         ctx.query<engine::Transform, engine::Mut<engine::Visibility>, const KartMotion, engine::Opt<const drive::Kart>>()) {
        // While the player watches a race, only the kart marked as local is hidden by this rule;
        // any kart can also be hidden by its own motion.
        const bool hidden = (watching && local != nullptr) || motion.hidden;
        // The value is written only when it differs, so an unchanged visibility does not count as
        // a change. hide_with_kart reads this result later in the frame.
        visibility.set_if_neq(hidden ? engine::Visibility::Hidden : engine::Visibility::Inherited);
        transform = motion.display_pose(f);
    }
}

void hide_with_kart(engine::World& world, engine::Ctx& ctx) {
    const engine::World& peek = world;
    const auto apply = [&](engine::Entity e, engine::Entity kart, engine::Visibility& visibility, bool marked) {
        const auto* motion = peek.get<KartMotion>(kart);
        const auto* kart_visibility = peek.get<engine::Visibility>(kart);
        // A kart that is gone or has no KartMotion is left alone, so the wheels of a viewer kart
        // keep the visibility they were spawned with.
        if (!peek.alive(kart) || motion == nullptr || kart_visibility == nullptr) return;
        if (motion->hidden || *kart_visibility == engine::Visibility::Hidden) {
            if (visibility != engine::Visibility::Hidden) visibility = engine::Visibility::Hidden;
            // The marker remembers across frames that this entity went dark with its kart. It is
            // added once and stays until the kart shows again.
            if (!marked) ctx.commands().entity(e).insert(HiddenWithKart{});
        } else if (marked) {
            // Only marked entities are put back, so one that its own system has hidden while the
            // kart is visible stays hidden.
            visibility = engine::Visibility::Inherited;
            ctx.commands().entity(e).remove<HiddenWithKart>();
        }
    };
    // Wheels are left out here because they name their kart in their own component; the second
    // loop handles them, and no entity is visited twice.
    for (auto [e, attached, visibility, marked] :
         engine::Query<engine::Entity, const Attached, engine::Visibility, engine::Opt<const HiddenWithKart>,
                       engine::Without<wheels::Wheels>>(world)) {
        apply(e, attached.kart, visibility, marked != nullptr);
    }
    for (auto [e, wheel, visibility, marked] :
         engine::Query<engine::Entity, const wheels::Wheels, engine::Visibility, engine::Opt<const HiddenWithKart>>(world)) {
        apply(e, wheel.kart, visibility, marked != nullptr);
    }
}

void KartPlugin::build(engine::App& app) {
    using drive::slot;
    using drive::UpdateSlot;
    // The motion stages belong to the fixed drive tick, so they go into the shared stage list and
    // not into a frame schedule. The list is created here if it does not exist yet.
    add_motion_stages(app.world().init_resource<drive::DriveStages>());
    app.add_systems(engine::Schedule::Update, engine::system(&despawn_orphans).in_set(slot(UpdateSlot::KartEntities)));
    app.add_systems(engine::Schedule::Update, engine::system(&animate_bodies).in_set(slot(UpdateSlot::KartRig)));
    app.add_systems(engine::Schedule::Update, engine::system(&move_karts).in_set(slot(UpdateSlot::KartTransforms)));
    app.add_systems(engine::Schedule::Update, engine::system(&submerge::update_submerge).in_set(slot(UpdateSlot::Submersion)));
    // These five systems share one set, and nothing here orders them among themselves, so none may
    // count on another having run first.
    app.add_systems(engine::Schedule::Update, engine::system(&shadow::place_shadows).in_set(drive::KART_GROUP));
    app.add_systems(engine::Schedule::Update, engine::system(&skid::update_marks).in_set(drive::KART_GROUP));
    app.add_systems(engine::Schedule::Update, engine::system(&mask::place_masks).in_set(drive::KART_GROUP));
    app.add_systems(engine::Schedule::Update, engine::system(&flame::update_flames).in_set(drive::KART_GROUP));
    app.add_systems(engine::Schedule::Update, engine::system(&shield::update_shields).in_set(drive::KART_GROUP));
    app.add_systems(engine::Schedule::PostUpdate, engine::system(&exhaust::update_smoke).in_set(drive::SMOKE_PAIR));
    app.add_systems(engine::Schedule::PostUpdate, engine::system(&exhaust::update_spark_lines).in_set(drive::SMOKE_PAIR));
    // The transforms must be written before they are propagated, or the wheels would be drawn one
    // frame behind their kart.
    app.add_systems(engine::Schedule::PostUpdate, engine::system(&wheels::update_wheels).before(engine::transform_propagate));
    // Post-update comes after the effect systems and move_karts have set their visibility for the
    // frame, so a hidden kart has the last word over them.
    app.add_systems(engine::Schedule::PostUpdate, engine::system(&hide_with_kart).before(engine::transform_propagate));
}

}  // namespace client::kart
