/*
 * Turns the placed instances of a level into models in the scene and sorts them by how they are
 * driven later. spawn_props walks the instance definitions once, parses a model the first time its
 * pointer turns up, and chooses a branch by the instance list that instance_map found for the
 * definition. The functions before it each settle one property: rotation, scale, lit colours,
 * crate height or mirror height. Props that need later updates are collected during the walk and
 * handed over as resources at its end.
 */
#include "client/scene/props.hpp"

#include <cmath>
#include <map>

#include "client/scene/banner.hpp"
#include "client/scene/spider.hpp"
#include "coll/search.hpp"
#include "instance/touch.hpp"
#include "math/fixed.hpp"
#include "render/mesh.hpp"
#include "render/model_mesh.hpp"
#include "util/log.hpp"

namespace client::props {

glm::quat fixed_matrix_to_quat(const math::Matrix& fixed) {
    const auto m = [&](int r, int c) { return static_cast<float>(fixed.m[r][c]) / 4096.0f; };
    glm::quat q;
    // The four cases pick the largest usable component, so that t is at least 1 and the division
    // by its root stays stable. The identity takes the first case: t = 4, s = 0.25, w = 1.
    if (m(2, 2) > 0.0f) {
        if (m(0, 0) + m(1, 1) > 0.0f) {
            const float t = 1.0f + m(0, 0) + m(1, 1) + m(2, 2), s = 0.5f / std::sqrt(t);
            q.x = (m(2, 1) - m(1, 2)) * s, q.y = (m(0, 2) - m(2, 0)) * s, q.z = (m(1, 0) - m(0, 1)) * s, q.w = t * s;
        } else {
            const float t = 1.0f + m(2, 2) - m(0, 0) - m(1, 1), s = 0.5f / std::sqrt(t);
            q.x = (m(0, 2) + m(2, 0)) * s, q.y = (m(2, 1) + m(1, 2)) * s, q.z = t * s, q.w = (m(1, 0) - m(0, 1)) * s;
        }
    } else if (m(1, 1) - m(0, 0) <= 0.0f) {
        const float t = 1.0f - m(2, 2) + m(0, 0) - m(1, 1), s = 0.5f / std::sqrt(t);
        q.x = t * s, q.y = (m(1, 0) + m(0, 1)) * s, q.z = (m(0, 2) + m(2, 0)) * s, q.w = (m(2, 1) - m(1, 2)) * s;
    } else {
        const float t = 1.0f - m(2, 2) + m(1, 1) - m(0, 0), s = 0.5f / std::sqrt(t);
        q.x = (m(1, 0) + m(0, 1)) * s, q.y = t * s, q.z = (m(2, 1) + m(1, 2)) * s, q.w = (m(0, 2) - m(2, 0)) * s;
    }
    return q;
}

// A name in the table overrides the instance's own scale with the same value on all three axes;
// other names keep theirs. The match is on the full name.
Scale prop_scale(std::string_view name, Scale own) {
    struct Entry {
        std::string_view name;
        std::int16_t scale;
    };
    static constexpr Entry TABLE[] = {{"z", 6144},        {"k", 6144},      {"r", 6144},      {"seal", 8192},
                                      {"drum", 4096},     {"plant", 10240}, {"spider", 7168}, {"barrel", 4096},
                                      {"snowball", 4096}, {"minecart", 4096}};
    for (const Entry& e : TABLE) {
        if (e.name == name) return {e.scale, e.scale, e.scale};
    }
    return own;
}

bool placed(std::string_view name, bool letters) { return letters || (name != "z" && name != "k" && name != "r"); }

std::vector<std::uint32_t> flamejet_colours(std::span<const std::uint32_t> normals, math::SVec3 angles) {
    gte::Gte g{};
    const math::Matrix r = math::matrix_from_angles(g, angles);
    const auto e = [&](int row, int col) { return static_cast<float>(r.m[row][col]) / 4096.0f; };
    // Multiplies by the transposed rotation, which brings the light direction into model space
    // once instead of turning each normal. (2232, 3434, 0) has a length of about 4096, so d is
    // close to a unit vector.
    const float d[3] = {(e(0, 0) * 2232 + e(1, 0) * 3434) / 4096.0f, (e(0, 1) * 2232 + e(1, 1) * 3434) / 4096.0f,
                        (e(0, 2) * 2232 + e(1, 2) * 3434) / 4096.0f};
    std::vector<std::uint32_t> out;
    out.reserve(normals.size());
    for (const std::uint32_t c : normals) {
        // Each of the three low bytes is a signed component, with 127 standing for 1.
        const auto component = [&](int k) { return static_cast<float>(static_cast<std::int8_t>((c >> (8 * k)) & 0xFF)) / 127.0f; };
        const float dot = component(0) * d[0] + component(1) * d[1] + component(2) * d[2];
        // A normal turned away from the light keeps 40 percent, 51; one facing it fully gets 128.
        // Even three full-size components reach only about 185, so the value fits a byte and the
        // multiplication below copies it into three channels without a carry.
        const auto v = static_cast<std::uint32_t>(std::lround(128.0f * (0.4f + 0.6f * std::max(0.0f, dot))));
        out.push_back(v * 0x010101u);
    }
    return out;
}

// The key is the position in the level's instance array, so the table holds only while that order
// is kept. Crates not listed give nothing and stay at their own height.
std::optional<std::int16_t> crate_raise(std::int32_t track, std::uint64_t instance) {
    struct Raise {
        std::int32_t track;
        std::uint64_t instance;
        std::int16_t raise;
    };
    static constexpr Raise TABLE[] = {
        {0, 33, 38},  {0, 37, 26},  {0, 47, 26},  {1, 7, 23},   {2, 23, 36},  {2, 24, 36},  {2, 25, 36},  {2, 26, 36},
        {2, 36, 34},  {3, 11, 23},  {3, 12, 25},  {4, 6, 24},   {4, 7, 27},   {5, 15, 24},  {5, 16, 25},  {6, 29, 23},
        {6, 31, 32},  {8, 27, 28},  {9, 8, 29},   {9, 9, 27},   {9, 13, 23},  {9, 14, 23},  {9, 15, 42},  {12, 10, 32},
        {13, 7, 24},  {13, 24, 26}, {15, 7, 31},  {15, 28, 23}, {15, 31, 23},
    };
    for (const Raise& r : TABLE) {
        if (r.track == track && r.instance == instance) return r.raise;
    }
    return std::nullopt;
}

float crate_y(std::int16_t y, std::int32_t track, std::uint64_t instance, bool fixup) {
    const auto raise = fixup ? crate_raise(track, instance) : std::nullopt;
    // The sum is cut to 16 bits and wraps as a level coordinate does: 32760 + 38 becomes -32738.
    // In the plain case, track 0, instance 33 at y 100 is raised by 38 and stands at 1.38.
    const auto raised = static_cast<std::int16_t>(static_cast<std::uint16_t>(y + raise.value_or(0)));
    return static_cast<float>(raised) * 0.01f;
}

std::map<std::uint64_t, std::pair<std::size_t, std::size_t>> instance_map(const instance::LevelInstances& l) {
    std::map<std::uint64_t, std::pair<std::size_t, std::size_t>> out;
    for (std::size_t k = 0; k < instance::KIND_COUNT; ++k) {
        // Maps an instance to its list and its place in that list. If two lists name the same
        // instance, the later kind wins.
        for (const instance::Tag& t : instance::tag_list(l, static_cast<instance::Kind>(k))) out[t.instance] = {k, t.index};
    }
    return out;
}

std::optional<float> reflection_height(const loader::level::Level& level, const loader::level::InstanceDef& def,
                                       std::size_t list) {
    const bool crate_kind = def.w60 == 7 || def.w60 == 8 || def.w60 == 92 || def.w60 == 100 || def.w60 == 101;
    // Only fruits and crates (lists 11 and 12) can have a reflection, and of those only the listed
    // model kinds or the name "fruit".
    if ((list != 11 && list != 12) || !(crate_kind || def.name == "fruit")) return std::nullopt;
    coll::Collision c{};
    c.sps.quad_block_coll.quad_flags_wanted = 0x3000;
    c.sps.quad_block_coll.quad_flags_ignored = 0;
    c.sps.quad_block_coll.search_flags = coll::SEARCH_HIGH_DETAIL;
    const auto y = [&](std::int32_t d) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(def.pos.y + d)); };
    // Looks for ground along a vertical segment from y - 384 to y + 128 at the instance, with both
    // ends cut to 16 bits.
    coll::search_segment(c, level, {def.pos.x, y(-384), def.pos.z}, {def.pos.x, y(128), def.pos.z}, 0);
    // A hit on a hitbox is no ground, and the quad index is checked before it is used below.
    if (c.sps.did_touch_quadblock == 0 || c.sps.bsp_hitbox || !c.sps.hit.quad || *c.sps.hit.quad >= level.quad_blocks.size()) {
        return std::nullopt;
    }
    const std::uint16_t flags = level.quad_blocks[*c.sps.hit.quad].flags;
    // The block must have bit 0 or bit 2 set and 0x2000 clear. Flags of 4 give the first height, 5
    // the second.
    if ((flags & 0x2000) != 0 || (flags & 0x5) == 0) return std::nullopt;
    // The level's two mirror heights: the second for blocks with reflect flag 1, else the first.
    return static_cast<float>((flags & 1) != 0 ? level.h388[1] : level.h388[0]) * 0.01f;
}

namespace {
// These are positions in the order of instance::Kind, as instance_map stores them. Spiders at 7
// fall within is_hazard, turtles at 6 do not, so the two take different branches in spawn_props.
constexpr std::size_t FIREBALLS = 1, SPIDERS = 7, TURTLES = 6, ROLLERS = 4, DRUMS = 5, FRUITS = 11, CRATES = 12;
// The lists whose records carry a pose the presentation follows.
constexpr bool is_hazard(std::size_t list) { return list == 0 || list == 3 || (list >= 7 && list <= 10); }
}  // namespace

void spawn_props(engine::Commands& commands, scene::SpawnStores stores, engine::Assets<engine::Image>& images,
                 const PropInputs& in) {
    std::map<std::uint32_t, std::optional<loader::model::Model>> cache;
    const auto lists = instance_map(in.instances);
    AnimatedProps animated;
    HazardProps hazards;
    TurtleProps turtles;
    banner::StartBanners banners;
    for (std::size_t index = 0; index < in.level.instances.size(); ++index) {
        const auto& def = in.level.instances[index];
        if (def.model_ptr == 0 || !placed(def.name, in.letters)) continue;
        const auto where = lists.find(index);
        // Null for an instance that is in no list; such a prop is plain scenery and skips the
        // branches below that need a list.
        const std::pair<std::size_t, std::size_t>* list = where == lists.end() ? nullptr : &where->second;
        // Fireballs are not spawned by this function at all.
        if (list && list->first == FIREBALLS) continue;
        // A model that fails to parse stays in the cache as empty, so its other instances are
        // skipped without a second attempt.
        auto [it, fresh] = cache.try_emplace(def.model_ptr);
        if (fresh) {
            if (auto m = loader::model::Model::parse(in.dram.payload, def.model_ptr)) it->second = *std::move(m);
        }
        if (!it->second || it->second->lods.empty()) continue;
        // A copy, because the colours may be replaced for this instance while the cached model
        // serves others.
        loader::model::Lod lod = it->second->lods[0];
        const math::SVec3 angles{def.s54.x, def.s54.y, def.s54.z};
        // For this model the colour entries hold normals; they are exchanged for greys lit at this
        // instance's own angles.
        if (def.name == "flamejet") lod.colours = flamejet_colours(lod.colours, angles);
        const loader::model::Frame* frame = nullptr;
        // The rest pose is the first frame of the first animation, or else the static frame. A
        // model with neither is not spawned.
        if (!lod.animations.empty() && !lod.animations[0].frames.empty()) frame = &lod.animations[0].frames[0];
        else if (lod.frame) frame = &*lod.frame;
        if (!frame) continue;
        const Scale scale = prop_scale(def.name, {def.s48.x, def.s48.y, def.s48.z});
        std::optional<banner::StartBanner> wave;
        if (def.name == "startbanner") {
            wave = banner::prepare_banner(lod, *frame, scale);
            if (wave) lod = wave->model;
        }
        auto mesh = render::mesh::level::model_parts(lod, frame->vertices, in.vram,
                                                     render::mesh::level::pack_scale(scale[0], scale[1], scale[2]), in.max_pages);
        // 99 matches none of the list constants, so a prop without a list is never oriented.
        const std::size_t list_number = list ? list->first : 99;
        const bool oriented = list_number == ROLLERS || list_number == DRUMS || list_number == FRUITS || list_number == CRATES;
        if (oriented) render::mesh::orient_faces_outward(mesh.parts);
        engine::Material material;
        if (auto image = engine::Image::rgba(mesh.atlas.width, mesh.atlas.height, std::move(mesh.atlas.rgba))) {
            material.texture = images.add(*std::move(image));
        }
        // Back faces can be culled only where the faces were just turned outward; other models are
        // drawn from both sides.
        material.cull = oriented ? engine::CullMode::Back : engine::CullMode::None;
        gte::Gte g{};
        engine::Transform pose;
        pose.rotation = fixed_matrix_to_quat(math::matrix_from_angles(g, angles));
        pose.translation = {def.pos.x * 0.01f, def.pos.y * 0.01f, def.pos.z * 0.01f};

        // Read now, since the branches below move lod away.
        const bool faces_camera = loader::model::faces_camera(lod);
        if (list && is_hazard(list->first)) {
            // The body carries the index its record is about to get, so the push_back below must
            // stay paired with this spawn. The pose sits on the body and the model hangs under it
            // with an identity transform.
            const engine::Entity body = commands.spawn(HazardBody{hazards.props.size()}, pose, engine::Visibility::Inherited);
            if (faces_camera) commands.entity(body).insert(FacesCamera{});
            const auto handles = scene::spawn_model(std::move(mesh.parts), material, engine::Transform{}, body, commands, stores, 0);
            hazards.props.push_back({list->first, list->second, handles, pose, pose, std::move(lod), false, 0, 0, scale});
            // The bounds check guards the lookup of the spider's record; a spider without one gets
            // no shadow.
            if (list->first == SPIDERS && list->second < in.instances.spiders.size()) {
                spider::spawn_shadow(in.level.models, in.dram, in.vram, in.instances.spiders[list->second], list->second,
                                     commands, images, stores, in.max_pages);
            }
            continue;
        }
        if (list && list->first == TURTLES) {
            // Turtles have no body entity: the pose goes straight to the model, and the record
            // keeps the handles.
            const auto handles = scene::spawn_model(std::move(mesh.parts), material, pose, std::nullopt, commands, stores, 0);
            turtles.props.push_back({list->first, list->second, handles, pose, pose, std::move(lod), false, 0, 0, scale});
            continue;
        }
        const std::optional<float> mirror_at = list ? reflection_height(in.level, def, list->first) : std::nullopt;
        std::optional<engine::Entity> parent;
        engine::Transform local = pose;
        if (list && (list->first == ROLLERS || list->first == DRUMS)) {
            parent = commands.spawn(Rolling{list->first, list->second}, pose, engine::Visibility::Inherited);
        } else if (list && list->first == FRUITS) {
            parent = commands.spawn(FruitBody{pose.rotation, list->second, pose.translation}, pose, engine::Visibility::Inherited);
        } else if (list && list->first == CRATES) {
            engine::Transform crate = pose;
            // Only the body's height is corrected; x, z and rotation stay as placed.
            crate.translation.y = crate_y(def.pos.y, in.track, index, in.crate_fixup);
            parent = commands.spawn(CrateBody{list->second}, crate, engine::Visibility::Inherited);
            // Set before the material is copied for the reflection, so the mirrored crate gets the
            // same bias.
            material.depth_bias = in.crate_bias;
        }
        if (parent && faces_camera) commands.entity(*parent).insert(FacesCamera{});
        // Facing the camera needs an entity to turn, so a prop without a body gets one of its own.
        if (!parent && faces_camera) parent = commands.spawn(FacesCamera{}, pose, engine::Visibility::Inherited);
        // With a parent the pose is already on it; keeping it here too would apply it twice.
        if (parent) local = engine::Transform{};
        if (mirror_at && parent) {
            const engine::Entity copy = commands.spawn(Reflection{*parent, *mirror_at}, engine::Transform{}, engine::Visibility::Inherited);
            engine::Material mirrored = material;
            mirrored.base_color = engine::LinearRgba::from_srgb(0.5f, 0.5f, 0.5f);
            // Mirroring reverses the winding of the faces, so the sides to drop are now the front
            // ones.
            mirrored.cull = engine::CullMode::Front;
            // Copies the mesh parts, and so must come before the spawn below, which moves them.
            scene::spawn_model(mesh.parts, mirrored, engine::Transform{}, copy, commands, stores, 0);
        }
        const auto handles = scene::spawn_model(std::move(mesh.parts), material, local, parent, commands, stores, 0);
        if (wave) {
            wave->meshes = handles;
            // A waving banner is recorded here only, so it is not also stepped as an animated
            // prop. Models with a single frame have nothing to play and go in neither list.
            banners.entries.push_back(*std::move(wave));
        } else if (!lod.animations.empty() && lod.animations[0].frames.size() > 1) {
            animated.props.push_back({std::move(lod), handles, 1, scale, std::nullopt});
        }
    }
    util::log::get("client::props")
        .debug("{} placed models, {} animated, {} hazards, {} rollers, {} turtles", in.level.instances.size(),
               animated.props.size(), hazards.props.size(), in.instances.rollers.size(), turtles.props.size());
    // All four resources are inserted even when empty, so code that reads them finds them in a
    // level without such props.
    commands.insert_resource(std::move(animated));
    commands.insert_resource(std::move(hazards));
    commands.insert_resource(std::move(turtles));
    commands.insert_resource(std::move(banners));
}

}  // namespace client::props
