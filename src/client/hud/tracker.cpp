/*
 * Warns the viewed racer of weapons aimed at them, in two halves that share the Tracker resource.
 * The fixed step picks the nearest such weapon and advances a countdown that indexes the scale
 * tables, one table for appearing and one for vanishing. The display half projects the kart to the
 * window and rebuilds an arrow mesh and a frame mesh around that point from the values stored
 * last. It creates the meshes on one run, spawns entities for them again whenever none are left,
 * and hides them if the warning is idle or the kart can't be placed.
 */
#include "client/hud/tracker.hpp"

#include <numeric>

#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/common/racer_pack.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/scene.hpp"
#include "engine/render/plugin.hpp"
#include "engine/window/window.hpp"
#include "math/fixed.hpp"
#include "render/hud_icons.hpp"
#include "util/int.hpp"
#include "vehicle/pose.hpp"

namespace client::tracker {

namespace {

// One weapon aimed at the viewed racer. kind is 0 for a missile and 1 for a zinglor, q is the
// squared distance behind the gap and flash rate, p the scaled distance along the track that
// limits a zinglor's arrows, and s the squared distance by which the nearest is chosen.
struct Candidate {
    std::uint32_t id = 0;
    std::uint16_t flags = 0;
    std::uint8_t kind = 0;
    std::uint32_t q = 0;
    std::int32_t p = 0;
    std::int32_t s = 0;
};

std::int32_t square_sum(std::int32_t dx, std::int32_t dz) {
    return util::wadd(util::wmul(dx, dx), util::wmul(dz, dz));
}

// An index past the end gives 0, so a level without restart points yields a difference of 0 rather
// than a bad read.
std::int32_t restart_distance(const loader::level::Level& level, std::uint64_t i) {
    return i < level.restart_points.size() ? std::int32_t{level.restart_points[i].w6} : 0;
}

}  // namespace

// Advances the warning by at most one step per race frame; a repeated call for the same frame
// changes nothing. The caller must make sure that viewed_slot is a valid kart index, as
// track_homing does.
void track_step(Tracker& t, std::optional<std::uint32_t>& last_frame, const race::Race& race,
                std::uint32_t viewed_slot, const loader::level::Level& level) {
    const std::uint32_t frame = race.records.frame;
    if (last_frame == frame) return;
    // A frame number lower than the last one means the race was started again or set back, so the
    // old target and animation no longer apply.
    if (last_frame && *last_frame > frame) {
        t.tracked.reset();
        t.visible.reset();
        t.step = t.gap = t.weapon_flags = 0;
        t.appeared = false;
        t.kind = 0;
    }
    last_frame = frame;
    const auto& weapons = race.weapons;
    if (t.tracked) {
        bool found = false;
        for (const auto& pr : weapons.projectiles)
            if (pr.id == *t.tracked) {
                t.weapon_flags = pr.flags;
                found = true;
                break;
            }
        // If the weapon is in neither list, weapon_flags keeps its last value, which the vanishing
        // branch below still tests.
        if (!found)
            for (const auto& z : weapons.zinglors)
                if (z.id == *t.tracked) {
                    t.weapon_flags = z.flags;
                    break;
                }
    }
    const vehicle::Driver& d = race.karts[viewed_slot].driver;
    // Two positions of the same kart are used: this one measures a missile's gap, while the pose
    // below decides which weapon is nearest.
    const std::int32_t kx = d.pos_curr.x >> 8, kz = d.pos_curr.z >> 8;
    const vehicle::Pose pose = vehicle::anim_pose(d);
    const std::int32_t px = pose.pos[0], pz = pose.pos[2];
    std::optional<Candidate> chosen;
    const auto offer = [&](Candidate c, const weapon::I32x3& pos) {
        c.s = square_sum(util::wsub(px, pos[0]), util::wsub(pz, pos[2]));
        // The strict comparison keeps the earlier candidate on a tie, so missiles win over
        // zinglors.
        if (!chosen || c.s < chosen->s) chosen = c;
    };
    for (const auto& pr : weapons.projectiles) {
        if (pr.kind != weapon::ProjectileKind::Missile || pr.target != std::optional<std::uint64_t>(viewed_slot)) continue;
        const auto q = static_cast<std::uint32_t>(square_sum(util::wsub(kx, pr.pos[0]), util::wsub(kz, pr.pos[2])));
        offer({pr.id, pr.flags, 0, q, 0, 0}, pr.pos);
    }
    for (const auto& z : weapons.zinglors) {
        if (z.target != std::optional<std::uint64_t>(viewed_slot)) continue;
        // The difference of the two restart distances is wrapped by the value at point 0 when
        // negative. With 100 for the weapon, 900 for the kart and 5000 at point 0, -800 becomes
        // 4200, and times 8 gives 33600, over the 16000 limit below. A difference of 1500 gives
        // 12000 and shows the arrows.
        std::int32_t diff = restart_distance(level, z.node_curr) - restart_distance(level, d.checkpoint_current_index);
        if (diff < 0) diff += restart_distance(level, 0);
        offer({z.id, z.flags, 1, z.distance_to_target, util::wmul(diff, 8), 0}, z.pos);
    }
    // Has to come before the scale lookup, which takes the appearing table only if something is
    // tracked.
    if (!t.tracked && chosen) {
        t.tracked = chosen->id;
        t.weapon_flags = chosen->flags;
    }
    if (!t.tracked && !chosen && t.step == 0) {
        t.appeared = false;
        t.visible.reset();
        t.kind = 0;
        return;
    }
    // A warning that comes back while the vanishing animation is in its first steps would read
    // past the appearing table; it restarts the appearing animation instead.
    if (chosen && t.step > 7) t.step = 7;
    // Read before step changes, so this frame shows the step it came in with. While a weapon is
    // tracked step is at most 7, the last index of the appearing table; the vanishing table goes
    // up to 11.
    const auto scales = t.tracked ? APPEAR_SCALES[t.step] : VANISH_SCALES[t.step];
    if (!chosen) {
        if (t.step == 0) {
            // With the bit clear, the next frames show vanishing entries 11 down to 1, and the
            // frame after that is cleared by the idle check above. With the bit set, step stays 0
            // and the next frame clears the warning at once. A weapon lost at step 5 goes on with
            // vanishing entry 4.
            if ((t.weapon_flags & 0x10) == 0) t.step = 11;
        } else {
            --t.step;
        }
        t.tracked.reset();
        t.visible = true;
        t.flash = false;
    } else {
        const auto adopt = [&] {
            t.tracked = chosen->id;
            t.weapon_flags = chosen->flags;
        };
        if (!t.appeared) {
            // The first frame shows entry 0 at full scale. Step then becomes 8 and drops to 7
            // below, so the following frames run through entries 7 down to 0 and rest there.
            if (t.step == 0) {
                t.appeared = true;
                t.step = 8;
            }
            adopt();
            --t.step;
        } else if (t.step == 0 && chosen->id != t.tracked) {
            // A new target restarts the animation only once the last one has come to rest; a
            // change in the middle of it just swaps the id and flags.
            t.appeared = true;
            t.step = 8;
            adopt();
            --t.step;
        } else {
            adopt();
            if (t.step != 0) --t.step;
        }
        t.kind = chosen->kind;
        // False drops only the arrows. An empty value, set when idle, hides the frame picture as
        // well.
        t.visible = chosen->kind == 0 || chosen->p < 16000;
        const std::uint32_t r = math::isqrt(chosen->q);
        t.gap = static_cast<std::uint16_t>(r / 25);
        // The flash is on for one frame in n. For q = 6250000, r is 2500 and the gap 100, so it
        // flashes on every fifth frame; from r = 2525 it is every tenth and from 5025 every
        // thirtieth.
        const std::uint32_t n = r < 2525 ? 5 : (r < 5025 ? 10 : 30);
        t.flash = frame % n == 0;
    }
    t.scale_x = scales[0];
    t.scale_y = scales[1];
    t.shown_gap = t.gap;
    t.shown_kind = t.kind;
}

namespace {

using Srgb = std::array<std::uint8_t, 3>;
// c0, tip white, c2, c3, c4, c5 of the missile; the homing weapon swaps red and blue.
constexpr std::array<Srgb, 6> MISSILE_COLOURS = {{{156, 105, 0}, {255, 255, 255}, {255, 255, 0}, {50, 43, 1}, {91, 91, 0}, {255, 187, 0}}};

// Vertex colours are linear, hence the conversion. For kind 1 the first colour turns from 156,
// 105, 0 into 0, 105, 156.
glm::vec4 arrow_colour(std::size_t i, std::uint8_t kind) {
    Srgb c = MISSILE_COLOURS[i];
    if (kind == 1) std::swap(c[0], c[2]);
    const auto l = engine::LinearRgba::from_srgb(c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f);
    return {l.r, l.g, l.b, 1.0f};
}

// A triangle with no area keeps the mesh valid and invisible until show_tracker fills it in.
engine::Mesh placeholder(bool textured) {
    engine::Mesh m;
    m.positions.assign(3, glm::vec3(0.0f));
    m.colors.assign(3, glm::vec4(0.0f));
    if (textured) m.uvs.assign(3, glm::vec2(0.0f));
    m.indices = {0, 1, 2};
    return m;
}

void hide_parts(engine::Ctx& ctx) {
    for (auto [vis] : ctx.query<engine::Mut<engine::Visibility>, engine::With<Part>>()) vis.set_if_neq(engine::Visibility::Hidden);
}

void spawn_parts(engine::Ctx& ctx, const TrackerMeshes& m) {
    auto& cmd = ctx.commands();
    // Vertices are rewritten in window coordinates under an identity transform, so culling by
    // bounds is switched off.
    for (const auto& [mesh, material] : {std::pair{m.arrow_mesh, m.arrow_material}, std::pair{m.frame_mesh, m.frame_material}})
        cmd.spawn(Part{}, engine::Mesh3d{mesh}, engine::MeshMaterial{material}, engine::Transform{}, engine::Visibility::Hidden,
                  engine::RenderLayers::layer(5), engine::NoFrustumCulling{});
}

}  // namespace

void track_homing(engine::Ctx& ctx) {
    const auto* session = ctx.try_res<drive::RaceSession>();
    const auto* level = ctx.try_res<scene::LoadedLevel>();
    if (session == nullptr || level == nullptr || !session->rollback) return;
    const race::Race& race = session->rollback->race();
    if (session->viewed_slot >= race.karts.size()) return;
    auto& last = ctx.local<std::optional<std::uint32_t>>();
    if (last == race.records.frame) return;
    track_step(ctx.res_mut<Tracker>(), last, race, session->viewed_slot, level->level);
}

// Turns the Tracker's last values into meshes. Positions depend on the camera and the window, so
// they are rebuilt on each run that shows the warning, even if the race frame hasn't moved on.
void show_tracker(engine::Ctx& ctx) {
    const auto* meshes = ctx.try_res<TrackerMeshes>();
    if (meshes == nullptr) {
        const auto* vram = ctx.try_res<scene::LevelVram>();
        if (vram == nullptr || ctx.try_res<engine::Assets<engine::Mesh>>() == nullptr ||
            ctx.try_res<engine::Assets<engine::Material>>() == nullptr || ctx.try_res<engine::Assets<engine::Image>>() == nullptr)
            return;
        const auto& icons = hud::racer_pack_icons();
        if (std::none_of(icons.begin(), icons.end(), [](const auto& i) { return i.id == 45; })) return;
        const auto icon = render::hud_icons::tracker_icon(icons, vram->vram);
        TrackerMeshes made;
        made.icon_size = {static_cast<float>(icon.width), static_cast<float>(icon.height)};
        const auto image = hud::add_image(ctx, icon, engine::Sampler::nearest());
        auto& mesh_store = ctx.res_mut<engine::Assets<engine::Mesh>>();
        made.arrow_mesh = mesh_store.add(placeholder(false));
        made.frame_mesh = mesh_store.add(placeholder(true));
        auto& materials = ctx.res_mut<engine::Assets<engine::Material>>();
        engine::Material plain;
        plain.blend = engine::BlendMode::Mask;
        // The mirrored arrow and frame copies have reversed winding, so culling either side would
        // lose some of them.
        plain.cull = engine::CullMode::None;
        made.arrow_material = materials.add(plain);
        // The arrows' material is stored before the texture is set, which keeps it plain.
        plain.texture = image;
        made.frame_material = materials.add(plain);
        spawn_parts(ctx, made);
        ctx.commands().insert_resource(std::move(made));
        return;
    }
    // The scene's wipe takes every entity away between tracks; the meshes stay and serve again.
    if (ctx.query<engine::Entity, engine::With<Part>>().count() == 0) {
        spawn_parts(ctx, *meshes);
        return;
    }
    const Tracker& t = ctx.res<Tracker>();
    if (!t.visible) return hide_parts(ctx);
    const auto* window = ctx.try_res<engine::Window>();
    const auto* target = ctx.try_res<pixel::TargetSize>();
    auto cams = ctx.query<const engine::Camera, const engine::GlobalTransform, engine::With<drive::follow::ChaseCamera>>();
    auto karts = ctx.query<const engine::GlobalTransform, engine::With<drive::Kart>, engine::Without<drive::follow::ChaseCamera>>();
    // single() below needs exactly one match, so none or several hide the warning.
    if (window == nullptr || target == nullptr || cams.count() != 1 || karts.count() != 1) return hide_parts(ctx);
    auto [camera, cam_at] = cams.single();
    auto [kart_at] = karts.single();
    const glm::vec2 size = glm::vec2(static_cast<float>(target->width), static_cast<float>(target->height)) / target->scale_factor;
    const auto p = hud::project(camera, cam_at, size, target->scale_factor, kart_at.translation());
    if (!p) return hide_parts(ctx);
    const glm::vec2 anchor = hud::target_to_window(*p, *target);
    const float sf = window->effective_scale_factor();
    const float ww = static_cast<float>(window->physical_width) / sf, wh = static_cast<float>(window->physical_height) / sf;
    // Maps offsets on a 512 by 216 grid around the anchor to coordinates centred in the window
    // with y up. In a 1024 by 864 window with the anchor in the middle, place(0, 0) gives x = 0
    // and y = 120, as the 30 units of lift are 4 pixels each.
    const auto place = [&](float vx, float vy) {
        return glm::vec3(anchor.x + vx * ww / 512.0f - ww / 2.0f, wh / 2.0f - (anchor.y + (vy - 30.0f) * wh / 216.0f), -100.0f);
    };
    auto& store = ctx.res_mut<engine::Assets<engine::Mesh>>();
    if (auto* arrows = store.get_mut(meshes->arrow_mesh)) {
        arrows->positions.clear();
        arrows->colors.clear();
        if (*t.visible) {
            // At full scale 0x1000, w is 16 and h is 7. With a gap of 40 the left arrow has its
            // tip at -40 and its back at -56, so the arrows close in as the weapon nears.
            const float w = static_cast<float>(static_cast<std::int16_t>(t.scale_x) >> 8);
            const float h = static_cast<float>((7 * static_cast<std::int32_t>(static_cast<std::int16_t>(t.scale_y))) >> 12);
            const float g = t.shown_gap;
            for (const float side : {-1.0f, 1.0f}) {
                const std::array<std::pair<glm::vec2, std::size_t>, 6> tri = {{{{-(w + g), -12 - h}, 0}, {{-g, -12}, 1}, {{-(w + g), -12}, 2},
                                                                                {{-(w + g), -12}, 3}, {{-g, -12}, 4}, {{-(w + g), -12 + h}, 5}}};
                for (const auto& [v, c] : tri) {
                    arrows->positions.push_back(place(side < 0.0f ? v.x : -v.x, v.y));  // the right one mirrors the left
                    arrows->colors.push_back(arrow_colour(c, t.shown_kind));
                }
            }
        } else {
            arrows->positions.assign(3, place(0, 0));
            arrows->colors.assign(3, glm::vec4(0.0f));
        }
        // The renderer draws indexed triangles only.
        arrows->indices.resize(arrows->positions.size());
        std::iota(arrows->indices.begin(), arrows->indices.end(), 0u);
    }
    if (auto* frame = store.get_mut(meshes->frame_mesh)) {
        const auto verts = hud::mirrored_frame_mesh(static_cast<std::uint32_t>(std::max(0.0f, meshes->icon_size[0])),
                                                    static_cast<std::uint32_t>(std::max(0.0f, meshes->icon_size[1])),
                                                    static_cast<std::int16_t>(t.scale_x), static_cast<std::int16_t>(t.scale_y));
        // On flash frames the icon keeps its own hues at double brightness; otherwise only its red
        // channel is left.
        const float f = t.flash ? 2.0f : 0.0f;
        frame->positions.clear();
        frame->uvs.clear();
        frame->colors.assign(verts.size(), glm::vec4(2.0f, f, f, 1.0f));
        for (const auto& v : verts) {
            frame->positions.push_back(place(static_cast<float>(v.x), static_cast<float>(v.y)));
            frame->uvs.push_back({v.u, v.v});
        }
        frame->indices.resize(frame->positions.size());
        std::iota(frame->indices.begin(), frame->indices.end(), 0u);
    }
    for (auto [vis] : ctx.query<engine::Mut<engine::Visibility>, engine::With<Part>>()) vis.set_if_neq(engine::Visibility::Inherited);
}

void TrackerPlugin::build(engine::App& app) {
    // Both systems fetch Tracker without a check, so it is inserted before they are added.
    app.insert_resource(Tracker{});
    app.add_systems(engine::Schedule::FixedUpdate, track_homing);
    app.add_systems(engine::Schedule::Update, show_tracker);
}

}  // namespace client::tracker

namespace client::hud {

std::vector<tracker::FrameVertex> mirrored_frame_mesh(std::uint32_t w, std::uint32_t h, std::int16_t sx16, std::int16_t sy16) {
    const std::int32_t sx = sx16, sy = sy16;
    const auto wi = static_cast<std::int32_t>(w), hi = static_cast<std::int32_t>(h);
    // At full scale a 32 by 30 icon gets left = -32, top = -30 and right = bottom = 0. Its
    // mirrored copy spans -1 to 31 across and -1 to 29 down, overlapping the first by one unit so
    // that no seam opens.
    const std::int32_t left = -(sx >> 7), top = -((15 * sy) >> 11);
    const std::int32_t sw = util::wmul(wi, sx) >> 12, sh = util::wmul(hi, sy) >> 12;
    const std::int32_t right = left + sw, bottom = top + sh, ox = sx >> 12, oy = sy >> 12;
    const std::int32_t x2a = right - ox, x2b = left + 2 * sw - ox, y2a = bottom - oy, y2b = top + 2 * sh - oy;
    std::vector<tracker::FrameVertex> out;
    out.reserve(24);
    const auto quad = [&](std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1) {
        out.push_back({x0, y0, 0, 0});
        out.push_back({x1, y0, 1, 0});
        out.push_back({x0, y1, 0, 1});
        out.push_back({x1, y0, 1, 0});
        out.push_back({x1, y1, 1, 1});
        out.push_back({x0, y1, 0, 1});
    };
    quad(left, right, top, bottom);
    // Passing the edges in reverse puts u = 0 on the far side, which mirrors the picture without
    // separate texture coordinates.
    quad(x2b, x2a, top, bottom);
    quad(left, right, y2b, y2a);
    quad(x2b, x2a, y2b, y2a);
    return out;
}

}  // namespace client::hud
