/*
 * Keeps the drawn entities in step with the race's projectiles, zinglors, mines, clouds and wakes.
 * wanted_objects lists what should be visible, with an id for each entry; follow_frame compares
 * that list with the entities that carry a Body, removes the ones no longer wanted, moves the rest
 * and spawns new ones from ObjectModels. This happens once per race frame. place_objects then
 * blends each body's previous and current pose by the fixed clock, so motion stays smooth between
 * race frames.
 */
#include "client/projectile.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "client/animation.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/tick.hpp"
#include "client/kart/pose.hpp"
#include "client/scene/mesh_parts.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "gte/gte.hpp"
#include "math/fixed.hpp"
#include "render/model_mesh.hpp"
#include "util/panic.hpp"

namespace client::projectile {
namespace {

// Race positions count hundredths of a world unit: 250 becomes 2.5.
glm::vec3 world_of(const std::array<std::int32_t, 3>& p) {
    return {static_cast<float>(p[0]) * 0.01f, static_cast<float>(p[1]) * 0.01f, static_cast<float>(p[2]) * 0.01f};
}

// Clamping comes before the cast, so a value out of range saturates instead of overflowing:
// 40000.0 gives 32767.
std::int16_t clamp16(double v) { return static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0, 32767.0)); }

// A turn about the vertical by `angle` (4096 a turn), through the same basis conversion as the rest.
glm::quat yaw_rotation(std::int16_t angle) {
    // In the matrix 4096 stands for 1.0. An angle of 1024 is a quarter turn and gives c = 0 and s
    // = 4096.
    const double theta = static_cast<double>(angle) * 2.0 * std::numbers::pi / 4096.0;
    const std::int16_t c = clamp16(std::cos(theta) * 4096.0);
    const std::int16_t s = clamp16(std::sin(theta) * 4096.0);
    math::Matrix m{{{{c, 0, s}, {0, 4096, 0}, {static_cast<std::int16_t>(-s), 0, c}}}};
    return kart::fixed_basis_to_quat(m);
}

// Null for a model without lods, which callers must check. The pointer leads into the model, so it
// must not outlive it.
const loader::model::Lod* first_lod(const loader::model::Model& m) { return m.lods.empty() ? nullptr : &m.lods.front(); }

// Poses the meshes of one body at frame n of its first animation. If frame_at yields nothing, the
// lod's own still frame is used; if that is missing too, the meshes keep the shape they had. Empty
// handles and meshes no longer in the store are passed over.
void show_frame(const loader::model::Model& model, const std::array<engine::Handle<engine::Mesh>, 4>& parts,
                std::int16_t n, engine::Assets<engine::Mesh>& meshes) {
    const loader::model::Lod* lod = first_lod(model);
    if (lod == nullptr) return;
    std::optional<loader::model::Frame> frame = animation::frame_at(lod->animations, 0, n);
    if (!frame) frame = lod->frame;
    if (!frame) return;
    const auto positions = render::mesh::level::model_frame_positions(*lod, frame->vertices, render::mesh::level::UNIT_SCALE);
    for (std::size_t p = 0; p < 4; ++p) {
        if (!parts[p]) continue;
        engine::Mesh* mesh = meshes.get_mut(parts[p]);
        if (mesh == nullptr) continue;
        mesh->positions.resize(positions[p].size());
        for (std::size_t i = 0; i < positions[p].size(); ++i) {
            mesh->positions[i] = glm::vec3(positions[p][i][0], positions[p][i][1], positions[p][i][2]);
        }
    }
}

engine::Transform transform_of(const Pose& p) {
    engine::Transform t;
    t.rotation = p.rotation;
    t.translation = p.translation;
    t.scale = p.scale;
    return t;
}

}  // namespace

// Reads only the race and keeps nothing between calls, so an object that has left the race is
// simply absent from the list, and follow_frame removes its entity. Ids must therefore be unique
// over all the groups below and stay the same for an object from frame to frame.
std::vector<ObjectVisual> wanted_objects(const race::Race& race, std::optional<std::uint32_t> local_slot) {
    std::vector<ObjectVisual> out;
    const weapon::Weapons& w = race.weapons;
    for (const weapon::Projectile& p : w.projectiles) {
        ObjectVisual v;
        v.id = p.id;
        v.pose.translation = world_of(p.pos);
        switch (p.kind) {
            case weapon::ProjectileKind::Bomb: {
                gte::Gte g{};
                v.slot = 0;
                v.pose.rotation = kart::fixed_basis_to_quat(math::matrix_from_angles(g, {p.roll, p.rot_y, 0}));
                break;
            }
            case weapon::ProjectileKind::Missile: {
                gte::Gte g{};
                v.slot = 1;
                v.pose.rotation = kart::fixed_basis_to_quat(math::matrix_from_normal(g, p.normal, p.rot_y));
                v.animated = true;
                break;
            }
            case weapon::ProjectileKind::Shield:
                // Bit 15 of the flags picks which of the two shield slots is shown.
                v.slot = (p.flags & 0x8000) != 0 ? 10 : 11;
                v.pose.scale = glm::vec3(0.25f);
                v.color = {0.75f, 0.75f, 0.75f, 0.75f};
                v.faces_camera = true;
                break;
        }
        out.push_back(v);
    }
    for (const weapon::Zinglor& z : w.zinglors) {
        ObjectVisual v;
        v.slot = SLOT_ZINGLOR;
        v.id = z.id;
        v.pose.translation = world_of(z.pos);
        // Scales are fixed point with 4096 as 1.0, so 2048 draws at half size.
        v.pose.scale = glm::vec3(z.scale[0], z.scale[1], z.scale[2]) / 4096.0f;
        v.animated = true;
        v.faces_camera = true;
        out.push_back(v);
    }
    for (const weapon::Mine& m : w.mines) {
        // Ids of the race's objects stay below the wake and cloud ranges.
#ifndef NDEBUG
        util::check(m.id < 0x40000000u, "a mine's id is below the wake ids");
#endif
        ObjectVisual v;
        constexpr std::uint8_t SLOT_OF[4] = {4, 5, 8, 9};
        // The mask keeps the index inside the four entries whatever value the kind holds.
        v.slot = SLOT_OF[static_cast<std::size_t>(m.kind) & 3];
        v.id = m.id;
        v.pose.translation = world_of(m.pos);
        v.pose.rotation = kart::fixed_basis_to_quat(m.rot);
        v.pose.scale = glm::vec3(m.scale_xz, m.scale_y, m.scale_xz) / 4096.0f;
        // The state's kind decides which member may be read, and only these two are asked for a
        // target. A mine aimed at the local slot goes to layer 1; without a target or a local slot
        // it stays on layer 0.
        std::optional<std::uint64_t> target;
        if (m.state.kind == weapon::MineState::Kind::Landing) target = m.state.landing.target;
        if (m.state.kind == weapon::MineState::Kind::Sitting) target = m.state.sitting.target;
        v.layer = target && local_slot && *target == *local_slot ? 1 : 0;
        v.animated = m.state.kind == weapon::MineState::Kind::Ground &&
                     (m.kind == weapon::MineKind::GreenBeaker || m.kind == weapon::MineKind::RedBeaker);
        out.push_back(v);
    }
    for (std::size_t k = 0; k < race.karts.size(); ++k) {
        const vehicle::Driver& d = race.karts[k].driver;
        const auto cloud = [&](const vehicle::Cloud& c, bool animated) {
            ObjectVisual v;
            v.slot = 12;
            // Bit 31 marks a cloud, the kart index starts at bit 24 and the low 24 bits come from
            // born: kart 2 with born 0x10 gives 0x82000010. The id does not depend on which list
            // the cloud is in, so one that moves to the fading list with the same born value keeps
            // its entity. Kart indices must stay below 128 to fit.
            v.id = 0x80000000u | (static_cast<std::uint32_t>(k) << 24) | (c.born & 0xFFFFFFu);
            v.pose.translation = world_of(c.pos);
            // Negative scales are held at zero, since they would mirror the model.
            v.pose.scale = glm::vec3(std::max<std::int16_t>(c.scale[0], 0), std::max<std::int16_t>(c.scale[1], 0),
                                     std::max<std::int16_t>(c.scale[2], 0)) /
                           4096.0f;
            v.animated = animated;
            v.faces_camera = true;
            out.push_back(v);
        };
        if (d.cloud) cloud(*d.cloud, true);
        for (const vehicle::Cloud& c : d.fading_clouds) cloud(c, false);
    }
    for (std::size_t k = 0; k < race.karts.size(); ++k) {
        const vehicle::Driver& d = race.karts[k].driver;
        // A scale of zero means no wake: leaving it out of the list makes follow_frame remove the
        // entity.
        if (d.wake_scale == 0) continue;
        ObjectVisual v;
        v.slot = SLOT_WAKE;
        v.id = 0x40000000u | static_cast<std::uint32_t>(k);
        // The kart's height is left out, so the wake lies at height 0 even while the kart is above
        // it.
        v.pose.translation = {static_cast<float>(d.inst_pos[0]) * 0.01f, 0.0f, static_cast<float>(d.inst_pos[2]) * 0.01f};
        v.pose.rotation = yaw_rotation(d.angle);
        v.pose.scale = {static_cast<float>(d.wake_scale) / 4096.0f, 1.0f, static_cast<float>(d.wake_scale) / 4096.0f};
        v.layer = local_slot && k == *local_slot ? 1 : 0;
        v.animated = true;
        out.push_back(v);
    }
    return out;
}

// Builds what follow_frame needs to spawn a slot's objects: the parts in their first pose and the
// texture. Gives nothing for a model without a lod or without any frame. If the atlas does not
// make an image, the model is still returned, with its image handle left at the default.
std::optional<PreparedModel> prepare_model(const loader::model::Model& model, bool outward, const loader::vram::Vram& vram,
                                           engine::Assets<engine::Image>& images) {
    const loader::model::Lod* lod = first_lod(model);
    if (lod == nullptr) return std::nullopt;
    std::optional<loader::model::Frame> frame = animation::frame_at(lod->animations, 0, 0);
    if (!frame) frame = lod->frame;
    if (!frame) return std::nullopt;
    render::mesh::level::ModelMesh mesh =
        render::mesh::level::model_parts(*lod, frame->vertices, vram, render::mesh::level::UNIT_SCALE);
    // follow_frame culls the back faces of outward models, so their faces must all be turned
    // outward before the parts are stored.
    if (outward) render::mesh::orient_faces_outward(mesh.parts);
    PreparedModel out;
    // The whole model is kept because show_frame needs its animations long after the parts were
    // built.
    out.model = model;
    out.parts = std::move(mesh.parts);
    out.outward = outward;
    if (auto img = engine::Image::rgba(mesh.atlas.width, mesh.atlas.height, std::move(mesh.atlas.rgba))) {
        out.image = images.add(*std::move(img));
    }
    return out;
}

void update_objects(engine::World& world, engine::Ctx& ctx) {
    const auto* session = world.try_resource<drive::RaceSession>();
    if (session == nullptr || !session->rollback) return;
    // The local value is where follow_frame remembers the last frame it handled.
    follow_frame(world, ctx.commands(), session->rollback->race(), session->rollback->local_slot(), session->rollback->frame(),
                 ctx.local<std::optional<std::uint32_t>>());
}

void follow_frame(engine::World& world, engine::Commands& commands, const race::Race& race,
                  std::optional<std::uint32_t> local_slot, std::uint32_t frame, std::optional<std::uint32_t>& last) {
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    auto* materials = world.try_resource<engine::Assets<engine::Material>>();
    if (meshes == nullptr || materials == nullptr) return;
    // A frame already handled must not run again: it would copy current into previous, which stops
    // the blend, and would advance the animations twice.
    if (last == frame) return;
    // A lower frame number counts as a new start. With last at 500 and frame at 3, the old bodies
    // are removed and the wanted objects are spawned afresh, so none slides over from its old
    // pose.
    const bool reset = last.has_value() && frame < *last;
    last = frame;
    if (reset) {
        for (auto [e] : engine::Query<engine::Entity, engine::With<Body>>(world)) commands.despawn_with_descendants(e);
    }
    const std::vector<ObjectVisual> wanted = wanted_objects(race, local_slot);
    std::vector<bool> seen(wanted.size(), false);
    // After a reset nothing may be matched with an old body, so seen stays false for the whole
    // list.
    if (!reset) {
        const engine::World& peek = world;
        for (auto [e, body] : engine::Query<engine::Entity, Body>(world)) {
            const auto it = std::find_if(wanted.begin(), wanted.end(), [&](const ObjectVisual& v) { return v.id == body.id; });
            if (it == wanted.end()) {
                commands.despawn_with_descendants(e);
                continue;
            }
            seen[static_cast<std::size_t>(it - wanted.begin())] = true;
            // The pose reached last becomes the start of the next blend, so previous has to be set
            // before current is overwritten.
            body.previous = body.current;
            body.current = it->pose;
            if (it->layer != body.layer) {
                body.layer = it->layer;
                // The render layer is set on the root's children, so a change has to be passed on
                // to each of them.
                if (const auto* children = peek.get<engine::Children>(e)) {
                    for (const engine::Entity c : children->entities) {
                        commands.entity(c).insert(engine::RenderLayers::layer(body.layer));
                    }
                }
            }
            if (it->animated) {
                const loader::model::Lod* lod = first_lod(body.model);
                const std::int32_t frames =
                    lod != nullptr && !lod->animations.empty() ? static_cast<std::int32_t>(lod->animations[0].frames.size()) : 0;
                // Advances one animation frame for each race frame handled here: with three frames
                // it runs 0, 1, 2, 0. Without an animation the count is 0 and the frame stays at
                // 0.
                const std::int16_t next = static_cast<std::int16_t>(body.frame + 1);
                body.frame = next < frames ? next : 0;
                show_frame(body.model, body.parts, body.frame, *meshes);
            }
        }
    }
    // Without the models, existing bodies have still been moved above. New objects stay unmatched
    // and are tried again at the next race frame.
    const auto* models = world.try_resource<ObjectModels>();
    if (models == nullptr) return;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (seen[i]) continue;
        const ObjectVisual& v = wanted[i];
        // The slot is used as an index without a check, so wanted_objects may only hand out slots
        // that the table has.
        const std::optional<PreparedModel>& prepared = models->slots[v.slot];
        if (!prepared) continue;  // a slot whose model is missing shows nothing
        engine::Material base;
        base.base_color = v.color;
        base.texture = prepared->image;
        base.cull = prepared->outward ? engine::CullMode::Back : engine::CullMode::None;
        const engine::Entity root = commands.spawn(transform_of(v.pose), engine::Visibility::Inherited);
        // This must be a copy: the move below would otherwise empty the parts that later objects
        // of the same slot are spawned from.
        render::mesh::Parts parts = prepared->parts;
        Body body;
        body.parts = scene::spawn_model(std::move(parts), base, engine::Transform{}, root, commands,
                                        scene::SpawnStores{*meshes, *materials}, v.layer);
        // Both poses start out equal, so a new body stands at its place until the next race frame
        // instead of gliding in from a default pose.
        body.previous = body.current = v.pose;
        body.layer = v.layer;
        body.model = prepared->model;
        body.id = v.id;
        body.faces_camera = v.faces_camera;
        commands.entity(root).insert(std::move(body));
    }
}

void place_objects(engine::Ctx& ctx) {
    const auto* clock = ctx.try_res<engine::FixedTime>();
    if (clock == nullptr) return;
    // The share of a fixed step that has passed since the last one is the blend weight. With 0.25,
    // a body going from x = 2 to x = 4 is drawn at 2.5.
    const float f = clock->overstep_fraction();
    std::optional<glm::quat> camera;
    std::size_t cameras = 0;
    for (auto [t] : ctx.query<const engine::Transform, engine::With<drive::follow::ChaseCamera>, engine::Without<Body>>()) {
        camera = t.rotation;
        ++cameras;
    }
    // With no chase camera, or with several, there is no single view to face, so those bodies use
    // their own blended rotation.
    if (cameras != 1) camera.reset();
    for (auto [body, t] : ctx.query<const Body, engine::Transform>()) {
        t.translation = body.previous.translation * (1.0f - f) + body.current.translation * f;
        t.scale = body.previous.scale * (1.0f - f) + body.current.scale * f;
        t.rotation = body.faces_camera && camera ? *camera : kart::slerp_short(body.previous.rotation, body.current.rotation, f);
    }
}

}  // namespace client::projectile
