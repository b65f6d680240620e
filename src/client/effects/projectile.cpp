/*
 * Shows the race's projectiles, mines, clouds and wakes as entities, and its explosions and
 * detonations as short-lived effects. On a fixed step the race state is turned into a plain list
 * of wanted objects, which is matched by id with the entities already there: those no longer
 * wanted go, matched ones take a new pose, new ones are spawned. Between fixed steps a second
 * system blends an object's last two poses by the clock's overstep and turns what faces the
 * camera. The steps share the last frame handled, the prepared models by slot, and the pose pair
 * kept in a body. Models must be prepared before their objects can show.
 */
#include "client/effects/projectile.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "client/common/frames.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/tick.hpp"
#include "client/effects/flash.hpp"
#include "client/common/pose.hpp"
#include "client/common/mesh_parts.hpp"
#include "client/common/scene.hpp"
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

// Race positions are whole hundredths of a world unit: 250 becomes 2.5.
glm::vec3 world_of(const std::array<std::int32_t, 3>& p) {
    return {static_cast<float>(p[0]) * 0.01f, static_cast<float>(p[1]) * 0.01f, static_cast<float>(p[2]) * 0.01f};
}

// Clamped before the cast, since converting a double outside the 16-bit range is undefined.
std::int16_t clamp16(double v) { return static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0, 32767.0)); }

// A turn about the vertical by `angle` (4096 a turn), through the same basis conversion as the rest.
glm::quat yaw_rotation(std::int16_t angle) {
    // 4096 stands both for a full turn in `angle` and for 1.0 in the matrix. An angle of 1024 is a
    // quarter turn: c is 0 and s is 4096, so the first row is (0, 0, 4096) and the last (-4096, 0,
    // 0).
    const double theta = static_cast<double>(angle) * 2.0 * std::numbers::pi / 4096.0;
    const std::int16_t c = clamp16(std::cos(theta) * 4096.0);
    const std::int16_t s = clamp16(std::sin(theta) * 4096.0);
    math::Matrix m{{{{c, 0, s}, {0, 4096, 0}, {static_cast<std::int16_t>(-s), 0, c}}}};
    return kart::fixed_basis_to_quat(m);
}

const loader::model::Lod* first_lod(const loader::model::Model& m) { return m.lods.empty() ? nullptr : &m.lods.front(); }

// Poses a spawned model in place by overwriting the positions of its part meshes with frame `n` of
// the first animation. Whatever shares a mesh handle changes with it. Empty handles and meshes no
// longer in the store are passed over.
void show_frame(const loader::model::Model& model, const std::array<engine::Handle<engine::Mesh>, 4>& parts,
                std::int16_t n, engine::Assets<engine::Mesh>& meshes) {
    const loader::model::Lod* lod = first_lod(model);
    if (lod == nullptr) return;
    std::optional<loader::model::Frame> frame = animation::frame_at(lod->animations, 0, n);
    // With no such animation frame the model's still frame stands in; with neither, the meshes
    // keep the shape they have.
    if (!frame) frame = lod->frame;
    if (!frame) return;
    const auto positions = render::mesh::level::model_frame_positions(*lod, frame->vertices, render::mesh::level::UNIT_SCALE);
    for (std::size_t p = 0; p < 4; ++p) {
        if (!parts[p]) continue;
        engine::Mesh* mesh = meshes.get_mut(parts[p]);
        if (mesh == nullptr) continue;
        // Only positions are replaced. The other vertex data and the indices stay as they were at
        // the spawn, so a frame must give a part the same points in the same order.
        mesh->positions.resize(positions[p].size());
        for (std::size_t i = 0; i < positions[p].size(); ++i) {
            mesh->positions[i] = glm::vec3(positions[p][i][0], positions[p][i][1], positions[p][i][2]);
        }
    }
}

// A prepared model as a root with its parts as children; `bias` 0 for bodies, 2 for effects.
std::pair<engine::Entity, std::array<engine::Handle<engine::Mesh>, 4>> spawn_object_model(
    const PreparedModel& prepared, const engine::Transform& pose, engine::LinearRgba color, float bias, std::uint8_t layer,
    engine::Assets<engine::Mesh>& meshes, engine::Assets<engine::Material>& materials, engine::Commands& commands) {
    engine::Material base;
    base.base_color = color;
    base.texture = prepared.image;
    // Effects come with a bias of 2 and get a depth bias of 16; bodies get 0.
    base.depth_bias = 8.0f * bias;
    // Back faces can be culled only where prepare_model has turned the faces outward; otherwise
    // the winding tells nothing and both sides are drawn.
    base.cull = prepared.outward ? engine::CullMode::Back : engine::CullMode::None;
    const engine::Entity root = commands.spawn(pose, engine::Visibility::Inherited);
    // A copy, because spawn_model consumes its parts and the prepared model has to serve later
    // spawns.
    render::mesh::Parts parts = prepared.parts;
    const auto handles =
        scene::spawn_model(std::move(parts), base, engine::Transform{}, root, commands, scene::SpawnStores{meshes, materials}, layer);
    return {root, handles};
}

engine::LinearRgba tint(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return engine::LinearRgba::from_srgb(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
                                         static_cast<float>(b) / 255.0f, 1.0f);
}

// NaN gives 0 and large values stop at the top of the range. The float literal rounds up to 2^31,
// so the test catches the first float that would not fit. The low end is left to the caller:
// flash_value passes absolute values only.
std::int32_t trunc_saturate(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return 2147483647;
    return static_cast<std::int32_t>(v);
}

engine::Transform transform_of(const Pose& p) {
    engine::Transform t;
    t.rotation = p.rotation;
    t.translation = p.translation;
    t.scale = p.scale;
    return t;
}

}  // namespace

// Builds the list afresh from the race state and changes nothing. Ids must be unique across all
// the kinds: follow_frame matches a body with the first entry of its id, so a second entry would
// stay unmatched and be spawned again on every new frame.
std::vector<ObjectVisual> wanted_objects(const race::Race& race, std::optional<std::uint32_t> local_slot) {
    std::vector<ObjectVisual> out;
    const ::weapon::Weapons& w = race.weapons;
    for (const ::weapon::Projectile& p : w.projectiles) {
        ObjectVisual v;
        v.id = p.id;
        v.pose.translation = world_of(p.pos);
        switch (p.kind) {
            case ::weapon::ProjectileKind::Bomb: {
                gte::Gte g{};
                v.slot = 0;
                v.pose.rotation = kart::fixed_basis_to_quat(math::matrix_from_angles(g, {p.roll, p.rot_y, 0}));
                break;
            }
            case ::weapon::ProjectileKind::Missile: {
                gte::Gte g{};
                v.slot = 1;
                v.pose.rotation = kart::fixed_basis_to_quat(math::matrix_from_normal(g, p.normal, p.rot_y));
                v.animated = true;
                break;
            }
            case ::weapon::ProjectileKind::Shield:
                // The flag bit chooses between two models, but follow_frame reads the slot only
                // when it spawns, so a body keeps the model it began with.
                v.slot = (p.flags & 0x8000) != 0 ? 10 : 11;
                v.pose.scale = glm::vec3(0.25f);
                v.color = {0.75f, 0.75f, 0.75f, 0.75f};
                v.faces_camera = true;
                break;
        }
        out.push_back(v);
    }
    for (const ::weapon::Zinglor& z : w.zinglors) {
        ObjectVisual v;
        v.slot = SLOT_ZINGLOR;
        v.id = z.id;
        v.pose.translation = world_of(z.pos);
        // Scales are fixed point with 4096 as 1.0, so 2048 is half size.
        v.pose.scale = glm::vec3(z.scale[0], z.scale[1], z.scale[2]) / 4096.0f;
        v.animated = true;
        v.faces_camera = true;
        out.push_back(v);
    }
    for (const ::weapon::Mine& m : w.mines) {
        // Ids of the race's objects stay below the wake and cloud ranges.
#ifndef NDEBUG
        util::check(m.id < 0x40000000u, "a mine's id is below the wake ids");
#endif
        ObjectVisual v;
        constexpr std::uint8_t SLOT_OF[4] = {4, 5, 8, 9};
        // Indexed by the numeric value of the mine's kind, so the table's order must follow the
        // enum; the mask keeps the index inside the four entries.
        v.slot = SLOT_OF[static_cast<std::size_t>(m.kind) & 3];
        v.id = m.id;
        v.pose.translation = world_of(m.pos);
        v.pose.rotation = kart::fixed_basis_to_quat(m.rot);
        v.pose.scale = glm::vec3(m.scale_xz, m.scale_y, m.scale_xz) / 4096.0f;
        // Only a landing or sitting mine has a target, and each state's data is read only when the
        // kind says it is the current one. A mine whose target is the local kart goes on layer 1;
        // the rest, and all mines when there is no local slot, on layer 0.
        std::optional<std::uint64_t> target;
        if (m.state.kind == ::weapon::MineState::Kind::Landing) target = m.state.landing.target;
        if (m.state.kind == ::weapon::MineState::Kind::Sitting) target = m.state.sitting.target;
        v.layer = target && local_slot && *target == *local_slot ? 1 : 0;
        v.animated = m.state.kind == ::weapon::MineState::Kind::Ground &&
                     (m.kind == ::weapon::MineKind::GreenBeaker || m.kind == ::weapon::MineKind::RedBeaker);
        out.push_back(v);
    }
    for (std::size_t k = 0; k < race.karts.size(); ++k) {
        const vehicle::Driver& d = race.karts[k].driver;
        const auto cloud = [&](const vehicle::Cloud& c, bool animated) {
            ObjectVisual v;
            v.slot = 12;
            // The top bit marks a cloud, the kart's index starts at bit 24 and the low 24 bits
            // come from `born`. Kart 2 with a cloud born at 300 gives 0x8200012C. As both lists
            // use the same formula, a cloud that moves to the fading ones with its `born`
            // unchanged keeps its entity and merely stops changing frames.
            v.id = 0x80000000u | (static_cast<std::uint32_t>(k) << 24) | (c.born & 0xFFFFFFu);
            v.pose.translation = world_of(c.pos);
            // A negative scale would mirror the model, so it counts as zero.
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
        // Scale zero means no wake: leaving it out of the list makes follow_frame remove its
        // entity.
        if (d.wake_scale == 0) continue;
        ObjectVisual v;
        v.slot = SLOT_WAKE;
        v.id = 0x40000000u | static_cast<std::uint32_t>(k);
        // The wake takes only x and z from the kart and lies at height 0, whatever the kart's own
        // height; its scale likewise leaves y at 1.
        v.pose.translation = {static_cast<float>(d.inst_pos[0]) * 0.01f, 0.0f, static_cast<float>(d.inst_pos[2]) * 0.01f};
        v.pose.rotation = yaw_rotation(d.angle);
        v.pose.scale = {static_cast<float>(d.wake_scale) / 4096.0f, 1.0f, static_cast<float>(d.wake_scale) / 4096.0f};
        v.layer = local_slot && k == *local_slot ? 1 : 0;
        v.animated = true;
        out.push_back(v);
    }
    return out;
}

// Turns the events of one tick into spawns. The events carry no id and nothing here remembers
// them, so the caller must pass each tick once or the effects double.
std::vector<EffectSpawn> effects_of(const ::weapon::Tick& events) {
    std::vector<EffectSpawn> out;
    const glm::quat identity(1.0f, 0.0f, 0.0f, 0.0f);
    for (const ::weapon::Explosion& e : events.explosions) {
        // Subtracting 48 puts the effect's y 0.48 units below the event's.
        const glm::vec3 p = world_of({e.pos[0], e.pos[1] - 48, e.pos[2]});
        out.push_back({2, p, {Facing::FaceCamera, identity}});
        // The same model a second time, turned a quarter about the view axis. Only the unturned
        // one sets off the screen flash, so an explosion flashes once.
        out.push_back({2, p, {Facing::FaceCameraTurned, identity}});
        out.push_back({3, p, {Facing::FaceCamera, identity}});
    }
    const engine::LinearRgba tnt = tint(173, 16, 0);
    const engine::LinearRgba nitro = tint(30, 172, 0);
    for (const ::weapon::Detonation& d : events.detonations) {
        const glm::vec3 p = world_of(d.pos);
        switch (d.kind) {
            case ::weapon::MineKind::GreenBeaker: out.push_back({7, p, {}, engine::LinearRgba::white(), 0.5f}); break;
            case ::weapon::MineKind::RedBeaker: out.push_back({3, p, {}, engine::LinearRgba::white(), 0.5f}); break;
            case ::weapon::MineKind::Tnt:
            case ::weapon::MineKind::Nitro: {
                const bool is_nitro = d.kind == ::weapon::MineKind::Nitro;
                const engine::LinearRgba color = is_nitro ? nitro : tnt;
                // A blowup adds a second effect, in the slot the beaker of matching colour uses.
                // Without it there is only the tinted one, set to the mine's own rotation.
                if (d.blowup) {
                    out.push_back({6, p, {}, color, 1.0f});
                    out.push_back({static_cast<std::uint8_t>(is_nitro ? 7 : 3), p, {}, engine::LinearRgba::white(), 1.0f});
                } else {
                    out.push_back({6, p, {Facing::Fixed, kart::fixed_basis_to_quat(d.rot)}, color, 1.0f});
                }
                break;
            }
        }
    }
    return out;
}

// Flash strength for an effect near the camera, from its offsets in camera space in hundredths.
// Depth only decides whether there is a flash, and by its absolute value, so a point behind counts
// like one ahead. One unit aside and half a unit up give 100 and 50, so 4095 - 8 * 150 = 2895. At
// the limits, 255 and 255, the result is still 15, so it cannot go below zero.
std::optional<std::uint16_t> flash_value(glm::vec3 position, const glm::mat4& camera_world) {
    const glm::vec3 p = glm::vec3(glm::inverse(camera_world) * glm::vec4(position, 1.0f));
    const std::int32_t a = trunc_saturate(std::fabs(p.x) / 0.01f);
    const std::int32_t b = trunc_saturate(std::fabs(p.y) / 0.01f);
    const std::int32_t c = trunc_saturate(std::fabs(p.z) / 0.01f);
    if (c > 511 || a > 255 || b > 255) return std::nullopt;
    return static_cast<std::uint16_t>(4095 - 8 * (a + b));
}

// Builds the meshes from the first animation frame, or from the still frame if there is none; a
// model with neither, or with no level of detail, gives nothing. The model itself is kept beside
// the meshes because show_frame needs its later frames.
std::optional<PreparedModel> prepare_model(const loader::model::Model& model, bool outward, const loader::vram::Vram& vram,
                                           engine::Assets<engine::Image>& images) {
    const loader::model::Lod* lod = first_lod(model);
    if (lod == nullptr) return std::nullopt;
    std::optional<loader::model::Frame> frame = animation::frame_at(lod->animations, 0, 0);
    if (!frame) frame = lod->frame;
    if (!frame) return std::nullopt;
    render::mesh::level::ModelMesh mesh =
        render::mesh::level::model_parts(*lod, frame->vertices, vram, render::mesh::level::UNIT_SCALE);
    if (outward) render::mesh::orient_faces_outward(mesh.parts);
    PreparedModel out;
    out.model = model;
    out.parts = std::move(mesh.parts);
    out.outward = outward;
    // If the atlas makes no valid image the model is still returned, with its image handle left at
    // the default.
    if (auto img = engine::Image::rgba(mesh.atlas.width, mesh.atlas.height, std::move(mesh.atlas.rgba))) {
        out.image = images.add(*std::move(img));
    }
    return out;
}

void update_objects(engine::World& world, engine::Ctx& ctx) {
    const auto* session = world.try_resource<drive::RaceSession>();
    if (session == nullptr || !session->rollback) return;
    std::optional<glm::mat4> camera;
    std::size_t cameras = 0;
    for (auto [t] : engine::Query<const engine::Transform, engine::With<drive::follow::ChaseCamera>, engine::Without<Body>,
                                  engine::Without<Effect>>(world)) {
        camera = t.matrix();
        ++cameras;
    }
    // The camera serves only to measure the flash. With none or several there is no telling which
    // view counts, so the effects run without a flash.
    if (cameras != 1) camera.reset();
    follow_frame(world, ctx.commands(), session->rollback->race(), session->rollback->local_slot(), session->rollback->frame(),
                 ctx.local<std::optional<std::uint32_t>>(), camera);
}

void find_wake(ObjectModels& models, std::uint32_t level_id, const loader::level::Level& level,
               const loader::dram::Dram& dram, const loader::vram::Vram& vram, engine::Assets<engine::Image>& images) {
    if (models.wake_level == level_id) return;
    // Noted before the search, so a level without this model is not parsed again on every frame.
    // The slot is cleared as well, or the previous level's wake would stay in use.
    models.wake_level = level_id;
    models.slots[SLOT_WAKE].reset();
    for (const std::uint32_t offset : level.models) {
        // An entry that does not parse is passed over.
        auto model = loader::model::Model::parse(dram.payload, offset);
        if (!model || model->id != 67) continue;
        models.slots[SLOT_WAKE] = prepare_model(*model, false, vram, images);
        return;
    }
}

// Brings the entities in line with the race at `frame`. The order matters: running effects age
// first, then this tick's effects are spawned at frame 0, so a new one is not aged in the step
// that makes it. Bodies are matched after that, and what is left unmatched is spawned last.
void follow_frame(engine::World& world, engine::Commands& commands, const race::Race& race,
                  std::optional<std::uint32_t> local_slot, std::uint32_t frame, std::optional<std::uint32_t>& last,
                  std::optional<glm::mat4> camera) {
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    auto* materials = world.try_resource<engine::Assets<engine::Material>>();
    if (meshes == nullptr || materials == nullptr) return;
    // A repeated call for the same frame must do nothing, or effects would age twice and the
    // tick's events would spawn again. A jump ahead, say from 10 to 13, counts as a single step.
    if (last == frame) return;
    // A frame number lower than the last means the race went back or began anew. All bodies and
    // effects are dropped, and the matching below is skipped, so the wanted objects are spawned
    // afresh.
    const bool reset = last.has_value() && frame < *last;
    last = frame;
    if (reset) {
        for (auto [e] : engine::Query<engine::Entity, engine::With<Body>>(world)) commands.despawn_with_descendants(e);
        for (auto [e] : engine::Query<engine::Entity, engine::With<Effect>>(world)) commands.despawn_with_descendants(e);
    } else {
        auto* flash = world.try_resource<flash::Flash>();
        for (auto [e, effect, t] : engine::Query<engine::Entity, Effect, const engine::Transform>(world)) {
            const std::uint16_t old = effect.frame;
            effect.frame = static_cast<std::uint16_t>(old + 1);
            // With three frames an effect shows 0 at its spawn, then 1 and 2, and is removed on
            // the third step after. One without animation has a count of 0 and goes on the next
            // step.
            if (static_cast<std::int16_t>(effect.frame) >= static_cast<std::int16_t>(effect.frames)) {
                commands.despawn_with_descendants(e);
                continue;
            }
            // Measured on the first step after the spawn, with the camera as it is then. Both
            // flash values are set, so the flash starts at full value and is not blended up from
            // an older one.
            if (effect.flash && camera && old == 0 && flash != nullptr) {
                if (const auto v = flash_value(t.translation, *camera)) flash->previous = flash->current = *v;
            }
            show_frame(effect.model, effect.parts, static_cast<std::int16_t>(effect.frame), *meshes);
        }
    }
    // Done before the spawns below, so that a wake wanted on this tick already finds its level's
    // model.
    if (auto* objects = world.try_resource<ObjectModels>()) {
        const auto* level = world.try_resource<scene::LoadedLevel>();
        const auto* textures = world.try_resource<scene::LevelVram>();
        auto* images = world.try_resource<engine::Assets<engine::Image>>();
        if (level != nullptr && textures != nullptr && images != nullptr && objects->wake_level != level->id)
            find_wake(world.resource_mut<ObjectModels>(), level->id, level->level, textures->dram, textures->vram, *images);
    }
    const auto* models_for_effects = world.try_resource<ObjectModels>();
    if (models_for_effects != nullptr) {
        for (const EffectSpawn& s : effects_of(race.weapon_tick)) {
            const std::optional<PreparedModel>& prepared = models_for_effects->slots[s.slot];
            if (!prepared) continue;
            engine::Transform pose;
            pose.translation = s.translation;
            pose.scale = glm::vec3(s.scale);
            auto [root, parts] = spawn_object_model(*prepared, pose, s.color, 2.0f, 0, *meshes, *materials, commands);
            Effect effect;
            effect.facing = s.facing;
            effect.parts = parts;
            effect.model = prepared->model;
            const loader::model::Lod* lod = first_lod(prepared->model);
            effect.frames = lod != nullptr && !lod->animations.empty()
                                ? static_cast<std::uint16_t>(lod->animations[0].frames.size())
                                : std::uint16_t{0};
            effect.flash = s.facing.kind == Facing::FaceCamera && s.slot == 2;
            commands.entity(root).insert(std::move(effect));
        }
    }
    const std::vector<ObjectVisual> wanted = wanted_objects(race, local_slot);
    std::vector<bool> seen(wanted.size(), false);
    if (!reset) {
        const engine::World& peek = world;
        for (auto [e, body] : engine::Query<engine::Entity, Body>(world)) {
            const auto it = std::find_if(wanted.begin(), wanted.end(), [&](const ObjectVisual& v) { return v.id == body.id; });
            if (it == wanted.end()) {
                commands.despawn_with_descendants(e);
                continue;
            }
            seen[static_cast<std::size_t>(it - wanted.begin())] = true;
            // The old pose must be saved before the new one is written: place_objects blends
            // between the two.
            body.previous = body.current;
            body.current = it->pose;
            if (it->layer != body.layer) {
                body.layer = it->layer;
                // The layer is set on the children because the root has only a transform and
                // visibility; the parts carry the meshes.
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
                const std::int16_t next = static_cast<std::int16_t>(body.frame + 1);
                // Wraps to the first frame after the last: with 12 frames, 11 is followed by 0. A
                // model without animation stays at 0, and an object that is not animated now keeps
                // the frame it last showed.
                body.frame = next < frames ? next : 0;
                show_frame(body.model, body.parts, body.frame, *meshes);
            }
        }
    }
    const auto* models = world.try_resource<ObjectModels>();
    if (models == nullptr) return;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (seen[i]) continue;
        const ObjectVisual& v = wanted[i];
        // An object without a model stays unmatched, so it is tried again on the next frame and
        // appears once its slot is filled.
        const std::optional<PreparedModel>& prepared = models->slots[v.slot];
        if (!prepared) continue;  // a slot whose model is missing shows nothing
        auto [root, parts] =
            spawn_object_model(*prepared, transform_of(v.pose), v.color, 0.0f, v.layer, *meshes, *materials, commands);
        Body body;
        body.parts = parts;
        // Both poses start equal, so a new object stands at its place until its next update
        // instead of sliding in from a default pose.
        body.previous = body.current = v.pose;
        body.layer = v.layer;
        body.model = prepared->model;
        body.id = v.id;
        body.faces_camera = v.faces_camera;
        commands.entity(root).insert(std::move(body));
    }
}

// For steps in which the race stands still. Without it place_objects would go on blending between
// two different poses as the overstep runs from 0 to 1, and objects would jitter back and forth
// over their last move.
void hold_objects(engine::Ctx& ctx) {
    for (auto [body] : ctx.query<Body>()) body.previous = body.current;
}

void place_objects(engine::Ctx& ctx) {
    const auto* clock = ctx.try_res<engine::FixedTime>();
    if (clock == nullptr) return;
    const float f = clock->overstep_fraction();
    std::optional<glm::quat> camera;
    std::size_t cameras = 0;
    for (auto [t] : ctx.query<const engine::Transform, engine::With<drive::follow::ChaseCamera>, engine::Without<Body>,
                              engine::Without<Effect>>()) {
        camera = t.rotation;
        ++cameras;
    }
    if (cameras != 1) camera.reset();
    for (auto [body, t] : ctx.query<const Body, engine::Transform, engine::Without<Effect>>()) {
        t.translation = body.previous.translation * (1.0f - f) + body.current.translation * f;
        t.scale = body.previous.scale * (1.0f - f) + body.current.scale * f;
        // Without a single chase camera, a body that should face it falls back to its own blended
        // rotation.
        t.rotation = body.faces_camera && camera ? *camera : kart::slerp_short(body.previous.rotation, body.current.rotation, f);
    }
    for (auto [effect, t] : ctx.query<const Effect, engine::Transform, engine::Without<Body>>()) {
        switch (effect.facing.kind) {
            case Facing::FaceCamera:
                if (camera) t.rotation = *camera;
                break;
            case Facing::FaceCameraTurned:
                // A quarter turn about z, w first in the quaternion. Multiplied on the right it
                // acts in the camera's own axes, so the effect still faces the view and is only
                // rolled within it.
                if (camera) t.rotation = *camera * glm::quat(0.7071068f, 0.0f, 0.0f, 0.7071068f);
                break;
            case Facing::Fixed: t.rotation = effect.facing.fixed; break;
        }
    }
}

}  // namespace client::projectile
