// Keeping the placed props in step with the race: hazard poses after each fixed step and
// interpolated between steps, crates scaled and shown, fruit shown, spun and bobbed, camera-facing
// props turned, reflections mirrored.
#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

#include <glm/gtc/quaternion.hpp>

#include "client/scene/animation.hpp"
#include "client/common/command.hpp"
#include "client/scene/mesh_options.hpp"
#include "client/common/toast.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/tick.hpp"
#include "client/scene/path_hazards.hpp"
#include "client/scene/props.hpp"
#include "client/common/sky.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "instance/touch.hpp"
#include "render/model_mesh.hpp"
#include "util/panic.hpp"

namespace client::props {

namespace {

// Null when there is no session, and also while a session has no rollback yet. The systems that
// call this return early on null, so props keep the pose and visibility they last had.
const race::Race* live_race(const engine::Ctx& ctx) {
    const auto* session = ctx.try_res<drive::RaceSession>();
    return session && session->rollback ? &session->rollback->race() : nullptr;
}

// The fixed clock's place between the last two steps.
float overstep(const engine::Ctx& ctx) {
    const auto* fixed = ctx.try_res<engine::FixedTime>();
    // Without a fixed clock the fraction is 1, which puts an interpolated prop exactly on its
    // current pose.
    return fixed ? fixed->overstep_fraction() : 1.0f;
}

// How far past the race's last step what moves on from it by itself is shown: held at the step
// while the race is.
float shown_fraction(const engine::Ctx& ctx) {
    const auto* fixed = ctx.try_res<engine::FixedTime>();
    return fixed ? drive::shown_fraction(*fixed, ctx.try_res<drive::Drive>()) : 1.0f;
}

template <class T>
void set_visibility(engine::Commands& commands, engine::Entity e, const engine::Visibility* now, engine::Visibility want) {
    // A command is queued only if the component is missing or differs, so the systems can call
    // this for every prop on each run without rewriting unchanged entities.
    if (!now || *now != want) commands.entity(e).insert(want);
}

}  // namespace

// Overwrites the vertex positions of the prop's up to four meshes with those of one animation
// frame. Only positions are replaced, so the other vertex data stays as it was built and the new
// positions must come in the same vertex order.
void prop_frame_mesh(MovingProp& prop, std::uint8_t row, std::uint16_t tick, engine::Assets<engine::Mesh>& meshes) {
    if (prop.shown && prop.row == row && prop.tick == tick) return;
    // The key is stored before the lookup, so a row and tick with no frame is not searched again
    // on the next call; the meshes then keep the vertices of the last frame found.
    prop.shown = true;
    prop.row = row;
    prop.tick = tick;
    const auto frame = animation::frame_at(prop.model.animations, row, static_cast<std::int16_t>(tick));
    if (!frame) return;
    const auto positions = render::mesh::level::model_frame_positions(
        prop.model, frame->vertices, render::mesh::level::pack_scale(prop.scale[0], prop.scale[1], prop.scale[2]));
    for (std::size_t n = 0; n < 4; ++n) {
        if (!prop.meshes[n]) continue;
        engine::Mesh* mesh = meshes.get_mut(prop.meshes[n]);
        if (!mesh) continue;
        mesh->positions.clear();
        for (const auto& p : positions[n]) mesh->positions.emplace_back(p[0], p[1], p[2]);
    }
}

engine::Transform interpolate(const engine::Transform& previous, const engine::Transform& current, float f) {
    engine::Transform out = current;
    // A prop that moved 6 units in a step appears at its new place for the whole step instead of
    // sliding across the level. A move of exactly 5 is still blended. Scale is not blended in
    // either case; it comes from the current pose.
    if (glm::distance(previous.translation, current.translation) > JUMP) return out;
    out.translation = previous.translation * (1.0f - f) + current.translation * f;
    out.rotation = glm::slerp(previous.rotation, current.rotation, f);
    return out;
}

void mirror(const engine::Transform& source, float height, engine::Transform& out) {
    const glm::quat& q = source.rotation;
    // Mirroring y on both sides of a rotation keeps the y part of its quaternion and negates x and
    // z: a turn about the vertical axis stays the same, while a tilt about x or z is reversed. The
    // rest of the mirroring is the negative y scale below.
    out.rotation = glm::quat(q.w, -q.x, q.y, -q.z);
    // With the plane at height 2, a source at y = 5 lands at 2 * 2 - 5 = -1, as far below the
    // plane as the source is above it.
    out.translation = {source.translation.x, 2.0f * height - source.translation.y, source.translation.z};
    out.scale = {source.scale.x, -source.scale.y, source.scale.z};
}

void update_props(engine::Ctx& ctx) {
    const race::Race* race = live_race(ctx);
    auto* hazards = ctx.try_res_mut<HazardProps>();
    if (!race || !hazards) return;
    auto& meshes = ctx.res_mut<engine::Assets<engine::Mesh>>();
    // Turtles sink and rise by their animation alone: row 0 at the record's frame.
    if (auto* turtles = ctx.try_res_mut<TurtleProps>()) {
        for (MovingProp& p : turtles->props) {
            // Turtle positions were fixed when the props were spawned, so one outside the race's
            // list means props and race come from different levels; stopping here prevents a read
            // past the end.
            if (p.position >= race->instances.turtles.size()) util::panic(fmt::format("turtle {} is not in the race", p.position));
            prop_frame_mesh(p, 0, static_cast<std::uint16_t>(race->instances.turtles[p.position].anim_frame), meshes);
        }
    }
    for (MovingProp& p : hazards->props) {
        const auto view = instance::read_instance(race->instances, static_cast<instance::Kind>(p.list), p.position);
        // With no view the prop keeps both poses, its visibility and its mesh.
        if (view.status == instance::VIEW_NONE) continue;
        // The old pose must be saved before the new one is written, because interpolate_props
        // blends between the two until the next fixed step.
        p.previous = p.current;
        // Record positions are in level units, 100 to a world unit: 250 becomes 2.5.
        p.current.translation = {view.pos[0] * 0.01f, view.pos[1] * 0.01f, view.pos[2] * 0.01f};
        p.current.rotation = fixed_matrix_to_quat(view.rot);
        // Any other status hides the prop, but its pose is still updated above, so it is already
        // in the right place when it is shown again.
        p.visible = view.status == instance::VIEW_SHOWN;
        // The view's flag picks the animation row and its frame the tick within that row.
        prop_frame_mesh(p, view.flag, static_cast<std::uint16_t>(view.frame), meshes);
    }
}

void interpolate_props(engine::Ctx& ctx) {
    const auto* hazards = ctx.try_res<HazardProps>();
    if (!hazards) return;
    const float f = overstep(ctx);
    auto& commands = ctx.commands();
    for (auto [e, body, transform, visibility] :
         ctx.query<engine::Entity, const HazardBody, engine::Transform, engine::Opt<const engine::Visibility>>()) {
        // The index points into HazardProps as it stands now; a body whose index is past the end
        // is left untouched.
        if (body.index >= hazards->props.size()) continue;
        const MovingProp& p = hazards->props[body.index];
        set_visibility<void>(commands, e, visibility, p.visible ? engine::Visibility::Inherited : engine::Visibility::Hidden);
        const engine::Transform t = interpolate(p.previous, p.current, f);
        // Only translation and rotation are copied, so the entity keeps its own scale.
        transform.translation = t.translation;
        transform.rotation = t.rotation;
    }
}

void move_path_hazards(engine::Ctx& ctx) {
    constexpr std::size_t ROLLER_LIST = 4, DRUM_LIST = 5;
    const race::Race* race = live_race(ctx);
    if (!race) return;
    const instance::LevelInstances& in = race->instances;
    // Unlike the hazards, which blend two stored poses by the plain overstep, these bodies are
    // moved on from the race's last step, so they take the fraction that stays put while the race
    // is held.
    const float h = shown_fraction(ctx);
    for (auto [rolling, transform] : ctx.query<const Rolling, engine::Transform>()) {
        // Stays empty for another list number or a position past the end of its list; the body
        // then keeps its last transform.
        std::optional<BodyPose> pose;
        if (rolling.list == ROLLER_LIST && rolling.position < in.rollers.size()) {
            pose = roller_pose(in.rollers[rolling.position], in.paths, in.instance_frame, h);
        } else if (rolling.list == DRUM_LIST && rolling.position < in.drums.size()) {
            pose = drum_pose(in.drums[rolling.position], in.paths, h);
        }
        if (!pose) continue;
        transform.translation = pose->translation;
        transform.rotation = pose->rotation;
    }
}

void update_crates(engine::Ctx& ctx) {
    const race::Race* race = live_race(ctx);
    if (!race) return;
    auto& commands = ctx.commands();
    for (auto [e, body, transform, visibility] :
         ctx.query<engine::Entity, const CrateBody, engine::Transform, engine::Opt<const engine::Visibility>>()) {
        if (body.position >= race->instances.crates.size()) util::panic(fmt::format("crate {} is not in the race", body.position));
        // Fixed point with 4096 as full size, so 2048 draws the crate at half size.
        const std::int16_t s = race->instances.crates[body.position].scale;
        set_visibility<void>(commands, e, visibility, s == 0 ? engine::Visibility::Hidden : engine::Visibility::Inherited);
        // A scale of zero only hides the crate. The transform keeps its last non-zero scale, which
        // avoids a matrix that cannot be inverted.
        if (s != 0) transform.scale = glm::vec3(static_cast<float>(s) / 4096.0f);
    }
}

void show_fruit(engine::Ctx& ctx) {
    const race::Race* race = live_race(ctx);
    if (!race) return;
    auto& commands = ctx.commands();
    for (auto [e, body, visibility] : ctx.query<engine::Entity, const FruitBody, engine::Opt<const engine::Visibility>>()) {
        if (body.position >= race->instances.fruits.size()) util::panic(fmt::format("fruit {} is not in the race", body.position));
        // Exactly 1 hides the fruit; with any other value it is shown.
        const bool hidden = race->instances.fruits[body.position].taken == 1;
        set_visibility<void>(commands, e, visibility, hidden ? engine::Visibility::Hidden : engine::Visibility::Inherited);
    }
}

float FruitClock::advance(std::uint32_t frame, float fraction) {
    float t = static_cast<float>(frame) + fraction;
    // Within a race the time is held, not turned back: after 10.8, frame 10 with fraction 0.3
    // still gives 10.8. A smaller frame number skips the clamp, so the time drops to the new frame
    // at once.
    if (started && frame >= last_frame) t = std::max(t, last_t);
    started = true;
    last_frame = frame;
    last_t = t;
    return t;
}

engine::Transform fruit_pose(const FruitBody& body, float t) {
    engine::Transform out;
    // The spin is multiplied on the right, so the fruit turns about its own y axis even when it
    // was placed tilted. At t = 15 it has made a quarter turn.
    out.rotation = body.rotation * glm::angleAxis(2.0f * std::numbers::pi_v<float> * t / 60.0f, glm::vec3(0, 1, 0));
    out.translation = body.translation;
    // Each position starts 0.17 of a cycle after the one before, so neighbouring fruit do not bob
    // in unison. A cycle takes 55 frames: fruit 0 is at its highest, 0.1 up, at t = 13.75.
    out.translation.y += 0.1f * std::sin(2.0f * std::numbers::pi_v<float> * (static_cast<float>(body.position) * 0.17f + t / 55.0f));
    return out;
}

void spin_fruit(engine::Ctx& ctx) {
    const race::Race* race = live_race(ctx);
    if (!race) return;
    // The clock is local to this system and keeps its state between runs, which is what lets it
    // hold the time steady.
    const float t = ctx.local<FruitClock>().advance(race->records.frame, overstep(ctx));
    for (auto [body, transform] : ctx.query<const FruitBody, engine::Transform>()) {
        // The pose is computed afresh from the placement stored in the body, not from the last
        // transform, so no error builds up over time.
        const engine::Transform pose = fruit_pose(body, t);
        transform.rotation = pose.rotation;
        transform.translation = pose.translation;
    }
}

void crate_materials(engine::Ctx& ctx) {
    std::vector<std::optional<float>> asked;
    for (const command::Action& action : ctx.read<command::Action>()) {
        if (const auto* c = std::get_if<command::CrateBias>(&action)) asked.push_back(c->value);
    }
    if (asked.empty()) return;
    // Requests are handled in order, so a report that follows a change in the same batch shows the
    // new bias.
    for (const auto& value : asked) {
        if (!value) {
            const float now = ctx.res<resources::CrateBias>().bias;
            ctx.write(toast::Toast{fmt::format("Crate depth bias: {}", now), 3000, {1.0f, 1.0f, 1.0f}, 28.0f});
            continue;
        }
        ctx.res_mut<resources::CrateBias>().bias = *value;
        std::vector<engine::Entity> crates;
        for (auto [e] : ctx.query<engine::Entity, engine::With<CrateBody>>()) crates.push_back(e);
        // The binary search below needs the entities sorted.
        std::sort(crates.begin(), crates.end());
        auto& materials = ctx.res_mut<engine::Assets<engine::Material>>();
        for (auto [child, material] : ctx.query<const engine::ChildOf, const engine::MeshMaterial>()) {
            // The materials sit on child entities, so a mesh is recognised as part of a crate by
            // its direct parent.
            if (!std::binary_search(crates.begin(), crates.end(), child.parent)) continue;
            if (engine::Material* m = materials.get_mut(material.material)) m->depth_bias = *value;
        }
        ctx.write(toast::Toast{fmt::format("Crate depth bias set to {}", *value), 2000, {1.0f, 1.0f, 1.0f}, 28.0f});
    }
}

void face_camera(engine::Ctx& ctx) {
    std::optional<glm::quat> rotation;
    for (auto [camera, transform] : ctx.query<const engine::Camera, const engine::Transform, engine::Without<sky::SkyCamera>>()) {
        // The first perspective camera of order 0 that is not the sky camera decides; without one,
        // the props keep their rotation.
        if (camera.order != 0 || !std::holds_alternative<engine::Perspective>(camera.projection)) continue;
        rotation = transform.rotation;
        break;
    }
    if (!rotation) return;
    for (auto [transform] : ctx.query<engine::Transform, engine::With<FacesCamera>>()) transform.rotation = *rotation;
}

void update_reflections(engine::Ctx& ctx) {
    std::vector<engine::Entity> wanted;
    for (auto [r] : ctx.query<const Reflection>()) wanted.push_back(r.source);
    if (wanted.empty()) return;
    std::sort(wanted.begin(), wanted.end());
    struct Source {
        engine::Transform transform;
        engine::Visibility visibility;
    };
    std::map<engine::Entity, Source> sources;
    // Sources are copied out first, so the second query can write the reflections without looking
    // up other entities. Reflections are left out here, so a reflection of a reflection finds no
    // source.
    for (auto [e, t, v] : ctx.query<engine::Entity, const engine::Transform, engine::Opt<const engine::Visibility>,
                                    engine::Without<Reflection>>()) {
        if (std::binary_search(wanted.begin(), wanted.end(), e)) sources[e] = {t, v ? *v : engine::Visibility::Inherited};
    }
    auto& commands = ctx.commands();
    for (auto [e, r, transform, visibility] :
         ctx.query<engine::Entity, const Reflection, engine::Transform, engine::Opt<const engine::Visibility>>()) {
        const auto it = sources.find(r.source);
        // A reflection whose source was not found keeps its last pose and visibility.
        if (it == sources.end()) continue;
        mirror(it->second.transform, r.height, transform);
        set_visibility<void>(commands, e, visibility, it->second.visibility);
    }
}

void PropPlugin::build(engine::App& app) {
    app.add_systems(engine::Schedule::FixedUpdate, &update_props);
    app.add_systems(engine::Schedule::FixedUpdate, &update_crates);
    app.add_systems(engine::Schedule::FixedUpdate, &show_fruit);
    app.add_systems(engine::Schedule::Update, &interpolate_props);
    app.add_systems(engine::Schedule::Update, &move_path_hazards);
    app.add_systems(engine::Schedule::Update, &spin_fruit);
    app.add_systems(engine::Schedule::Update, &crate_materials);
    // Both PostUpdate systems write local transforms, so they must run before propagation or their
    // changes would show a frame late. Reflections also need the source poses that the Update
    // systems have written by then.
    app.add_systems(engine::Schedule::PostUpdate, engine::SystemConfigs(&face_camera).before(engine::transform_propagate));
    app.add_systems(engine::Schedule::PostUpdate, engine::SystemConfigs(&update_reflections).before(engine::transform_propagate));
}

}  // namespace client::props
