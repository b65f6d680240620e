/*
 * Casts one segment per frame from the viewer's camera into the level's collision quads and
 * reports what it struck as line gizmos and overlay text. The key system flips the switches in
 * ProbeState, then the update system finds the camera and the overlay, runs the search and stores
 * the resulting string. The search's scratch data also lives in ProbeState and is reused between
 * frames, so run_probe sets the filter again before searching. Positions convert between float
 * world units and 16-bit level units at 1 to 100.
 */
#include "client/tools/probe.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <glm/geometric.hpp>

#include "client/drive/drive.hpp"
#include "client/tools/gizmos.hpp"
#include "client/scene/rebuild.hpp"
#include "client/common/scene.hpp"
#include "client/common/sky.hpp"
#include "coll/search.hpp"
#include "engine/ecs/query.hpp"
#include "engine/ecs/system.hpp"
#include "engine/render/camera.hpp"
#include "engine/text/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/node.hpp"

namespace client::probe {

namespace {

constexpr std::uint16_t FLAG_GROUND = 0x1000, FLAG_SURFACE = 0x2000, FLAG_NO_RESPONSE = 0x10;

struct FlagName {
    std::uint16_t bit;
    const char* name;
};
// Kept in ascending bit order, since flag_names emits names in table order. Bits 0x8, 0x20 and
// 0x100 have no entry, so they add nothing to the text.
constexpr std::array<FlagName, 13> FLAG_NAMES{{{0x1, "reflect1"},
                                               {0x2, "low-gravity"},
                                               {0x4, "reflect0"},
                                               {0x10, "no-response"},
                                               {0x40, "trigger"},
                                               {0x80, "echo"},
                                               {0x200, "kill-plane"},
                                               {0x400, "door"},
                                               {0x800, "camera"},
                                               {0x1000, "ground"},
                                               {0x2000, "surface"},
                                               {0x4000, "no-respawn-probe"},
                                               {0x8000, "skip-water"}}};

std::int16_t level_unit(float world) {
    const float v = std::round(world * 100.0f);  // halves away from zero
    // The negated test also catches NaN, which becomes 0; casting NaN or an out-of-range float to
    // int16 would be undefined behaviour. For example, -0.125 gives -12.5 and rounds to -13, while
    // 400.0 gives 40000 and is held at 32767.
    if (!(v > -32768.0f)) return v != v ? 0 : -32768;
    if (v > 32767.0f) return 32767;
    return static_cast<std::int16_t>(v);
}

glm::vec3 world_of(math::SVec3 p) { return glm::vec3(float(p.x), float(p.y), float(p.z)) * 0.01f; }

}  // namespace

math::SVec3 level_units(glm::vec3 world) { return {level_unit(world.x), level_unit(world.y), level_unit(world.z)}; }

std::string flag_names(std::uint16_t flags) {
    std::string out;
    for (const FlagName& f : FLAG_NAMES) {
        if ((flags & f.bit) == 0) continue;
        if (!out.empty()) out += ' ';
        out += f.name;
    }
    return out;
}

std::string run_probe(ProbeState& state, const loader::level::Level& level, glm::vec3 camera, glm::vec3 forward,
                      engine::LineGroup* gizmos) {
    // Looking reaches 4096 level units along the view, which relies on `forward` having unit
    // length; straight down reaches 2048.
    const glm::vec3 end = state.look ? camera + forward * 40.96f : camera + glm::vec3(0.0f, -20.48f, 0.0f);
    coll::QuadBlockColl& filter = state.search.sps.quad_block_coll;
    filter.quad_flags_wanted = state.anything ? 0xFFFFu : std::uint32_t{FLAG_GROUND | FLAG_SURFACE};
    filter.quad_flags_ignored = state.anything ? 0u : std::uint32_t{FLAG_NO_RESPONSE};
    filter.search_flags = coll::SEARCH_HIGH_DETAIL;
    coll::search_segment(state.search, level, level_units(end), level_units(camera), 0);
    const coll::Scratchpad& sps = state.search.sps;

    // Drawn from slightly under the camera: a line that starts at the eye and runs along the view
    // would shrink to a single point on screen.
    if (gizmos) gizmos->line(camera - glm::vec3(0.0f, 0.05f, 0.0f), end, engine::LinearRgba::white());

    std::string text = fmt::format("probe: {}\n  wanted: {}  (F / T to change)\ntriangles tested: {}",
                                   state.look ? "look" : "down", state.anything ? "anything" : "ground | surface",
                                   sps.num_triangles_tested);
    // The stored quad index is checked against this level's quad count before it is used; a search
    // that touched nothing or left no quad falls through to the "no hit" text.
    const bool hit = sps.did_touch_quadblock > 0 && sps.hit.quad && *sps.hit.quad < level.quad_blocks.size();
    if (hit) {
        const std::uint32_t index = *sps.hit.quad;
        const loader::level::QuadBlock& quad = level.quad_blocks[index];
        const math::SVec3 n = sps.hit.plane.normal;
        const glm::vec3 normal = glm::vec3(float(n.x), float(n.y), float(n.z)) / 4096.0f;
        const glm::vec3 at = world_of(sps.hit.hit_pos);
        if (gizmos) {
            // The outline needs all three vertex indices present and inside the level; without
            // them the normal and the hit marker are still drawn.
            std::array<glm::vec3, 3> corners{};
            bool whole = true;
            for (std::size_t i = 0; i < 3; ++i) {
                const auto& v = sps.hit_level_triangle[i];
                if (!v || *v >= level.vertices.size()) {
                    whole = false;
                    break;
                }
                const auto& pos = level.vertices[*v].pos;
                // Lifted 0.02 along the normal so that the outline does not lie in the same plane
                // as the surface.
                corners[i] = world_of({pos.x, pos.y, pos.z}) + normal * 0.02f;
            }
            if (whole) gizmos->strip(corners, {1.0f, 0.9f, 0.1f, 1.0f}, true);
            gizmos->line(at, at + normal * 2.0f, {0.1f, 0.9f, 1.0f, 1.0f});
            gizmos->sphere(at, 0.08f, {1.0f, 0.1f, 0.1f, 1.0f});
        }
        text += fmt::format(
            "\nhit: quad block {} (id {}), terrain {}, checkpoint {}\nflags {:#06x}: {}\nbarycentrics {} {}, hit ({}, {}, {}), "
            "normal ({:.3f}, {:.3f}, {:.3f}) x4096",
            index, quad.id, quad.terrain, quad.checkpoint, quad.flags, flag_names(quad.flags), sps.hit_barycentrics.v1,
            sps.hit_barycentrics.v2, sps.hit.hit_pos.x, sps.hit.hit_pos.y, sps.hit.hit_pos.z, normal.x, normal.y, normal.z);
    } else {
        text += "\nno hit";
    }
    // Reported apart from the hit, so these flags can appear under "no hit" as well.
    if (sps.collision.step_flags != 0)
        text += fmt::format("\nstep flags {:#x} (trigger payload / water)", sps.collision.step_flags);
    return text;
}

void apply_keys(ProbeState& state, const engine::input::Keyboard& keys) {
    if (keys.just_pressed(engine::KeyCode::KeyF)) state.look = !state.look;
    if (keys.just_pressed(engine::KeyCode::KeyT)) state.anything = !state.anything;
}

void probe_keys(engine::Ctx& ctx) {
    const auto& keys = ctx.res<engine::input::Keyboard>();
    if (keys.just_pressed(engine::KeyCode::KeyF) || keys.just_pressed(engine::KeyCode::KeyT))
        apply_keys(ctx.res_mut<ProbeState>(), keys);
}

void update_probe(engine::Ctx& ctx) {
    const auto* loaded = ctx.try_res<scene::LoadedLevel>();
    if (loaded == nullptr) return;
    std::optional<engine::GlobalTransform> camera;
    std::size_t cameras = 0;
    for (auto [cam, global] : ctx.query<const engine::Camera, const engine::GlobalTransform, engine::Without<scene::OverlayCamera>,
                                        engine::Without<sky::SkyCamera>>()) {
        (void)cam;
        camera = global;
        ++cameras;
    }
    // With several matching cameras the choice would fall to query order, so the probe runs with
    // exactly one and otherwise leaves the old text standing.
    if (cameras != 1) return;
    std::optional<engine::Mut<engine::text::Text>> overlay;
    std::size_t overlays = 0;
    for (auto [text] : ctx.query<engine::Mut<engine::text::Text>, engine::With<ProbeText>>()) {
        overlay.emplace(text);
        ++overlays;
    }
    if (overlays != 1) return;
    // Column 2 of the matrix is the camera's local Z axis; the view runs along its negative, and
    // normalizing removes any scale.
    const glm::vec3 forward = glm::normalize(-glm::vec3(camera->matrix[2]));
    engine::LineGroup* lines = gizmos::tools(ctx.try_res_mut<engine::Lines>());
    std::string text = run_probe(ctx.res_mut<ProbeState>(), loaded->level, camera->translation(), forward, lines);
    const engine::text::Text& shown = overlay->read();
    if (shown.spans.size() == 1 && shown.spans[0].text == text) return;
    // `shown` refers to the component about to be overwritten, so its style is copied out first; a
    // freshly spawned text has no spans and gets the default style.
    engine::text::TextStyle style = shown.spans.empty() ? engine::text::TextStyle{} : shown.spans[0].style;
    overlay->write().spans = {{std::move(text), style}};
}

void spawn_probe_text(engine::Ctx& ctx) {
    engine::ui::Node node;
    node.position_type = engine::ui::PositionType::Absolute;
    node.left = engine::ui::Val::px(8.0f);
    node.top = engine::ui::Val::px(8.0f);
    ctx.commands().spawn(ProbeText{}, engine::text::Text{}, node);
}

void ProbePlugin::build(engine::App& app) {
    app.init_resource<ProbeState>();
    // Chained so that a key press takes effect in the same frame's probe.
    app.add_systems(engine::Schedule::Update, engine::systems(probe_keys, update_probe)
                                                  .chain()
                                                  .run_if(engine::not_(engine::resource_exists<drive::Drive>())));
    // SceneSystems has to exist by the time this plugin is built: otherwise the overlay is not
    // registered here, and update_probe stops at its overlay count.
    if (auto* scene_systems = app.world().try_resource<scene::SceneSystems>())
        scene_systems->in_viewer.push_back(app.register_system(&spawn_probe_text));
}

}  // namespace client::probe
