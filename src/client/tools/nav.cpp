/*
 * Draws the navigation paths of a level as debug lines and describes one of their frames in a text
 * overlay. Without a Drive resource, draw_paths shows the paths chosen with the N key and
 * describes the frame nearest the camera or the one selected in the editor. With a Drive,
 * show_frame_info marks the frames that the karts are tracking. Both systems leave the text and
 * the lines to one function, viewer_text or race_text, share draw_path, and write into the entity
 * marked NavText, which a spawn system creates for the scene.
 */
#include "client/tools/nav.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <glm/geometric.hpp>

#include "client/common/command.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/tick.hpp"
#include "client/tools/gizmos.hpp"
#include "client/tools/nav_edit.hpp"
#include "client/scene/rebuild.hpp"
#include "client/common/scene.hpp"
#include "client/common/sky.hpp"
#include "engine/ecs/query.hpp"
#include "engine/ecs/system.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/render/camera.hpp"
#include "engine/text/plugin.hpp"
#include "engine/transform/transform.hpp"

namespace client::nav {

namespace {

using loader::level::NavFrame;
using loader::level::NavPath;
using loader::level::NavPaths;

constexpr std::uint16_t TURBO = 0x0001, SUPER_TURBO = 0x0100, KILL_PLANE = 0x0200, JUMP = 0x0400, DRIFT_LEFT = 0x0800,
                        DRIFT_RIGHT = 0x1000;
constexpr std::uint8_t RAMP = 0x10;

struct FlagName {
    std::uint16_t bit;
    const char* name;
};
// The order here is the order of the names in the text. Bits 4 to 7 have no entry because
// frame_description prints them as the terrain number, and other bits without an entry, such as
// 0x0008, show up only in the hexadecimal value.
constexpr std::array<FlagName, 11> FLAG_NAMES{{{0x0001, "turbo"},
                                               {0x0002, "skid-back"},
                                               {0x0004, "skid-front"},
                                               {0x0100, "super-turbo"},
                                               {0x0200, "kill-plane"},
                                               {0x0400, "jump"},
                                               {0x0800, "drift-left"},
                                               {0x1000, "drift-right"},
                                               {0x2000, "echo"},
                                               {0x4000, "0x4000"},
                                               {0x8000, "split-line"}}};

engine::LinearRgba srgb(float r, float g, float b, float a = 1.0f) { return engine::LinearRgba::from_srgb(r, g, b, a); }

const glm::vec3 UP{0.0f, 1.0f, 0.0f};

// The unit vector of v, or zero when its length is not a normal non-zero number.
glm::vec3 unit_or_zero(glm::vec3 v) {
    const float length = glm::length(v);
    return std::isnormal(length) ? v / length : glm::vec3(0.0f);
}

// Reads first and asks for write access only when the text differs. Several spans collapse into
// one, which keeps the style of the first.
void set_text(engine::Mut<engine::text::Text>& overlay, std::string text) {
    const engine::text::Text& shown = overlay.read();
    if (shown.spans.size() == 1 && shown.spans[0].text == text) return;
    if (shown.spans.empty() && text.empty()) return;
    engine::text::TextStyle style = shown.spans.empty() ? engine::text::TextStyle{} : shown.spans[0].style;
    overlay.write().spans = {{std::move(text), style}};
}

}  // namespace

// Where a kart stands on the paths: a bot's place comes from its driver, another kart's from its
// nav state, and NAV_PAD gives none. Path and frame are not checked against the level here, so a
// caller must do that before using them as indices.
std::optional<Tracking> tracking(const race::KartSim& kart) {
    if (kart.driver.bot) {
        Tracking t;
        t.path = static_cast<std::uint8_t>(kart.driver.bot->path);
        t.frame = static_cast<std::uint16_t>(kart.driver.bot->nav_frame);
        return t;
    }
    if (kart.nav.mode == race::NAV_PAD) return std::nullopt;
    Tracking t;
    t.path = kart.nav.lane;
    t.frame = static_cast<std::uint16_t>(kart.nav.frame);
    t.stuck = kart.nav.stuck;
    return t;
}

// Converts stored positions to world units by dividing by 100 and lifts them by 0.24: a stored y
// of 250 becomes 2.74. Drawing, rings and the search for the nearest frame all use this function,
// so they agree on where a frame is.
glm::vec3 display_position(const NavFrame& frame) {
    return {static_cast<float>(frame.pos.x) / 100.0f, static_cast<float>(frame.pos.y) / 100.0f + 0.24f,
            static_cast<float>(frame.pos.z) / 100.0f};
}

engine::LinearRgba path_colour(std::size_t path) {
    switch (path) {
        case 0: return srgb(0.2f, 1.0f, 0.3f);
        case 1: return srgb(0.2f, 0.8f, 1.0f);
        default: return srgb(1.0f, 0.3f, 0.9f);
    }
}

// Joins the names of the set bits with spaces: 0x0401 gives "turbo jump", and 0 gives an empty
// string.
std::string flag_names(std::uint16_t flags) {
    std::string out;
    for (const FlagName& f : FLAG_NAMES) {
        if ((flags & f.bit) == 0) continue;
        if (!out.empty()) out += ' ';
        out += f.name;
    }
    return out;
}

std::string frame_description(std::size_t p, std::size_t f, const NavPath& path) {
    // at throws when f is past the end. viewer_text and race_text check both indices before they
    // call.
    const NavFrame& fr = path.frames.at(f);
    std::string text = fmt::format(
        "path {} frame {}/{}  pos ({}, {}, {})  rot [{}, {}, {}, {}]\nflags {:#06x}: {}  terrain {}\ndist {} (xz {})  path "
        "change {}  go back {}  special {:#04x}",
        p, f, path.frames.size(), fr.pos.x, fr.pos.y, fr.pos.z, fr.rot[0], fr.rot[1], fr.rot[2], fr.rot[3], fr.flags,
        flag_names(fr.flags), (fr.flags >> 4) & 0xF, fr.dist_to_next_xyz, fr.dist_to_next_xz, fr.path_change_opcode,
        fr.go_back_count, fr.special_bits);
    // With the ramp bit set, the low four bits select the entry in both head tables: special bits
    // of 0x13 name entry 3.
    if ((fr.special_bits & RAMP) != 0) {
        const std::size_t r = fr.special_bits & 0xF;
        text += fmt::format("  (ramp {}: xz {}, y {})", r, path.head_a[r], path.head_b[r]);
    }
    return text;
}

// Adds the lines of one path to the group. Any field read here must also be compared in
// same_drawing, or a cached drawing would outlive a change to it.
void draw_path(engine::LineGroup& lines, std::span<const NavFrame> frames, engine::LinearRgba colour) {
    const std::size_t n = frames.size();
    engine::LinearRgba faint = colour;
    faint.a = 0.6f;
    for (std::size_t i = 0; i < n; ++i) {
        const NavFrame& fr = frames[i];
        const glm::vec3 p = display_position(fr);
        // The modulo closes the loop: the last frame is joined to the first. With a single frame q
        // equals p, and the directions below become zero.
        const glm::vec3 q = display_position(frames[(i + 1) % n]);
        lines.line(p, q, colour);
        // The first frame gets a large white sphere, which shows where the numbering starts.
        if (i == 0) lines.sphere(p, 0.576f, engine::LinearRgba::white());
        else lines.sphere(p, 0.1152f, faint);
        const glm::vec2 flat(q.x - p.x, q.z - p.z);
        const float flat_length = glm::length(flat);
        // A horizontal unit vector square to the way to the next frame: a step of 2 along z gives
        // (1, 0, 0). It is zero when the frames lie straight above each other, where dividing by
        // the length would give NaN.
        const glm::vec3 s = std::isnormal(flat_length) ? glm::vec3(flat.y, 0.0f, -flat.x) / flat_length : glm::vec3(0.0f);
        if ((fr.flags & DRIFT_RIGHT) != 0) lines.line(p, p + 0.96f * s, srgb(1.0f, 0.9f, 0.1f));
        if ((fr.flags & DRIFT_LEFT) != 0) lines.line(p, p - 0.96f * s, srgb(1.0f, 0.9f, 0.1f));
        // Super turbo takes precedence: with both bits set, the tall line of 1.92 is drawn and the
        // short one of 0.96 is left out.
        if ((fr.flags & SUPER_TURBO) != 0) lines.line(p, p + glm::vec3(0.0f, 1.92f, 0.0f), srgb(1.0f, 0.3f, 0.1f));
        else if ((fr.flags & TURBO) != 0) lines.line(p, p + glm::vec3(0.0f, 0.96f, 0.0f), srgb(1.0f, 0.6f, 0.1f));
        if ((fr.flags & JUMP) != 0) lines.line(p, p + glm::vec3(0.0f, 1.44f, 0.0f), engine::LinearRgba::white());
        if ((fr.special_bits & RAMP) != 0) lines.circle(p, UP, 0.576f, srgb(0.65f, 0.35f, 1.0f));
        if ((fr.flags & KILL_PLANE) != 0) {
            // The cross is made of the diagonals of a rectangle that reaches 0.48 along the step
            // and 0.48 to each side. If the next frame is at the same place, it shrinks to a
            // point.
            const glm::vec3 h = 0.48f * unit_or_zero(q - p), c = 0.48f * s;
            const engine::LinearRgba red = srgb(1.0f, 0.1f, 0.1f);
            lines.line(p - h - c, p + h + c, red);
            lines.line(p - h + c, p + h - c, red);
        }
    }
}

namespace {
// Whether the frames draw the same: only place, flags and ramp bits go into the drawing.
bool same_drawing(std::span<const NavFrame> a, std::span<const NavFrame> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].pos.x != b[i].pos.x || a[i].pos.y != b[i].pos.y || a[i].pos.z != b[i].pos.z || a[i].flags != b[i].flags ||
            a[i].special_bits != b[i].special_bits)
            return false;
    }
    return true;
}
}  // namespace

void draw_path(engine::LineGroup& lines, std::size_t p, std::span<const NavFrame> frames, PathCache* cache) {
    // Without a cache the path is drawn straight into the group, with the same result.
    if (cache == nullptr) {
        draw_path(lines, frames, path_colour(p));
        return;
    }
    if (cache->paths.size() <= p) cache->paths.resize(p + 1);
    PathCache::Drawn& drawn = cache->paths[p];
    // Compares with a copy of the frames last drawn, so frames edited in place are noticed without
    // any signal from the editor.
    if (!drawn.built || !same_drawing(drawn.frames, frames)) {
        engine::LineGroup built;
        // The old segments are moved in and emptied instead of dropped, so that their memory can
        // serve the new drawing.
        built.segments = std::move(drawn.segments);
        built.segments.clear();
        draw_path(built, frames, path_colour(p));
        drawn.segments = std::move(built.segments);
        drawn.frames.assign(frames.begin(), frames.end());
        drawn.built = true;
    }
    // Runs on each call, rebuilt or not: the cache saves the work of building the lines, not of
    // copying them into the group.
    lines.segments.insert(lines.segments.end(), drawn.segments.begin(), drawn.segments.end());
}

// Steps through all paths, path 0, path 1, path 2, hidden, and back to all. Paths that the level
// lacks are not skipped; viewer_text reports them as empty.
void step_shown(ShownPaths& shown) {
    using Mode = ShownPaths::Mode;
    if (shown.mode == Mode::All) shown = {Mode::Path, 0};
    else if (shown.mode == Mode::Path && shown.path < 2) shown = {Mode::Path, shown.path + 1};
    else if (shown.mode == Mode::Path) shown = {Mode::Hidden, 0};
    else shown = {Mode::All, 0};
}

bool shows(const ShownPaths& shown, const NavPaths& paths, std::size_t p) {
    // Checked before the mode, so a chosen path that is missing or has no frames counts as not
    // shown, and a true result means that paths[p] has a frame to draw.
    if (p >= paths.size() || paths[p].frames.empty()) return false;
    switch (shown.mode) {
        case ShownPaths::Mode::All: return true;
        case ShownPaths::Mode::Path: return shown.path == p;
        case ShownPaths::Mode::Hidden: return false;
    }
    return false;
}

// Returns the overlay's text and draws the shown paths on the way; with null lines it gives the
// text alone. The returns for a level without frames and for the hidden mode come before any
// drawing.
std::string viewer_text(const NavPaths& paths, const ShownPaths& shown, glm::vec3 camera, const EditView& edit,
                        engine::LineGroup* lines, PathCache* cache) {
    bool any = false;
    for (const NavPath& p : paths) any = any || !p.frames.empty();
    if (!any) return "no bot paths on this level";
    if (shown.mode == ShownPaths::Mode::Hidden) return "bot paths: hidden (N)";
    std::optional<std::pair<std::size_t, std::size_t>> nearest;
    float best = 0.0f;
    for (std::size_t p = 0; p < paths.size(); ++p) {
        if (!shows(shown, paths, p)) continue;
        if (lines) draw_path(*lines, p, paths[p].frames, cache);
        for (std::size_t f = 0; f < paths[p].frames.size(); ++f) {
            const glm::vec3 d = display_position(paths[p].frames[f]) - camera;
            const float d2 = glm::dot(d, d);
            // best means nothing until a frame has been taken, hence the test of nearest. Squared
            // distances are enough for comparing, and on a tie the earlier frame stays.
            if (!nearest || d2 < best) {
                nearest = {p, f};
                best = d2;
            }
        }
    }
    std::optional<std::pair<std::size_t, std::size_t>> described;
    // While editing, the selection replaces the nearest frame, even if its path is not among those
    // shown. Without a selection just the hint appears.
    if (edit.editing) {
        if (!edit.selection) return fmt::format("bot paths (N)\n{}", edit.hint);
        described = edit.selection;
    } else {
        if (!nearest) return "bot paths: this one is empty (N)";
        described = nearest;
    }
    const auto [p, f] = *described;
    // A selection is kept apart from the paths and may no longer fit them, so it is checked before
    // it is used as an index. The nearest frame was found in these paths and passes.
    if (p >= paths.size() || f >= paths[p].frames.size()) return fmt::format("bot paths (N)\n{}", edit.hint);
    if (lines) lines->circle(display_position(paths[p].frames[f]), UP, 0.96f, engine::LinearRgba::white());
    const std::string which = shown.mode == ShownPaths::Mode::All ? std::string("all") : fmt::format("{}", shown.path);
    return fmt::format("bot paths: {} (N)\n{}\n{}", which, frame_description(p, f, paths[p]), edit.hint);
}

std::string race_text(const NavPaths& paths, const race::Race& race, std::optional<std::uint32_t> local, bool in_race,
                      engine::LineGroup* lines, PathCache* cache) {
    // The empty text makes set_text clear what an earlier frame left in the overlay.
    if (!in_race) return {};
    if (lines) {
        // The race draws all paths that have frames; the choice made with the N key plays no part
        // here.
        for (std::size_t p = 0; p < paths.size(); ++p) {
            if (!paths[p].frames.empty()) draw_path(*lines, p, paths[p].frames, cache);
        }
    }
    std::string text;
    for (std::size_t slot = 0; slot < race.karts.size(); ++slot) {
        const race::KartSim& kart = race.karts[slot];
        const std::optional<Tracking> t = tracking(kart);
        // The indices come from the simulation, not from these paths. A kart whose place does not
        // exist gets no ring and, if it is the local one, no text.
        if (!t || t->path >= paths.size() || t->frame >= paths[t->path].frames.size()) continue;
        const glm::vec3 at = display_position(paths[t->path].frames[t->frame]);
        // The local kart gets the large white ring and the text; the others get a smaller ring in
        // the colour of their path.
        if (local && *local == slot) {
            if (lines) lines->circle(at, UP, 0.96f, engine::LinearRgba::white());
            const std::string own = t->own_line ? fmt::format("  (own line {})", *t->own_line) : std::string();
            text = fmt::format("kart {}: {}{}\nrelocations {}  stuck {}  reversing {}  speed {}", slot,
                               frame_description(t->path, t->frame, paths[t->path]), own, t->relocations, t->stuck,
                               t->reversing, kart.driver.speed);
        } else if (lines) {
            lines->circle(at, UP, 0.576f, path_colour(t->path));
        }
    }
    return text;
}

std::vector<toast::Toast> toggle(InRace& in_race, std::size_t commands) {
    std::vector<toast::Toast> out;
    // Each command flips the switch and gets its own toast, so two commands in one frame leave the
    // switch as it was and announce both changes.
    for (std::size_t i = 0; i < commands; ++i) {
        in_race.on = !in_race.on;
        out.push_back(toast::Toast{fmt::format("(debug) bot paths in the race: {}", in_race.on ? "on" : "off"), 2000,
                                   toast::Rgb{}, 28.0f});
    }
    return out;
}

// The viewer and the race differ in the distance from the bottom edge. The NavText marker is what
// draw_paths and show_frame_info look for.
void spawn_nav_text(engine::Commands& commands, engine::ui::Val bottom) {
    engine::ui::Node node;
    node.position_type = engine::ui::PositionType::Absolute;
    node.left = engine::ui::Val::px(8.0f);
    node.bottom = bottom;
    commands.spawn(NavText{}, engine::text::Text{}, node);
}

void spawn_viewer_text(engine::Ctx& ctx) {
    auto& commands = ctx.commands();
    spawn_nav_text(commands, engine::ui::Val::px(8.0f));
}
void spawn_race_text(engine::Ctx& ctx) {
    auto& commands = ctx.commands();
    spawn_nav_text(commands, engine::ui::Val::percent(30.0f));
}

void cycle_paths(engine::Ctx& ctx) {
    const auto* keys = ctx.try_res<engine::input::Keyboard>();
    if (keys == nullptr || !keys->just_pressed(engine::KeyCode::KeyN)) return;
    step_shown(ctx.res_mut<ShownPaths>());
}

void draw_paths(engine::Ctx& ctx) {
    const auto* loaded = ctx.try_res<scene::LoadedLevel>();
    const auto* shown = ctx.try_res<ShownPaths>();
    if (loaded == nullptr || shown == nullptr) return;
    std::optional<glm::vec3> camera;
    std::size_t cameras = 0;
    for (auto [cam, global] : ctx.query<const engine::Camera, const engine::GlobalTransform, engine::Without<scene::OverlayCamera>,
                                        engine::Without<sky::SkyCamera>>()) {
        (void)cam;
        camera = global.translation();
        ++cameras;
    }
    // The nearest frame is measured from the camera, so there must be exactly one besides the
    // overlay and sky cameras. With none or several, neither lines nor text are updated.
    if (cameras != 1) return;
    std::optional<engine::Mut<engine::text::Text>> overlay;
    std::size_t overlays = 0;
    for (auto [text] : ctx.query<engine::Mut<engine::text::Text>, engine::With<NavText>>()) {
        overlay.emplace(text);
        ++overlays;
    }
    // Unlike show_frame_info, which takes the first overlay it finds, this needs exactly one, and
    // without it the paths are not drawn either.
    if (overlays != 1) return;
    EditView edit;
    if (const auto* e = ctx.try_res<nav_edit::NavEdit>()) {
        edit.editing = e->editing;
        edit.selection = e->selection;
        edit.hint = nav_edit::hint_text(*e);
    }
    // Null when there is no Lines resource or the tools' gizmos are off; the text is still written
    // then.
    engine::LineGroup* lines = gizmos::tools(ctx.try_res_mut<engine::Lines>());
    // The cache is local to this system and separate from the one in show_frame_info, so each
    // keeps its own built lines.
    set_text(*overlay, viewer_text(loaded->level.nav_paths, *shown, *camera, edit, lines, &ctx.local<PathCache>()));
}

void show_frame_info(engine::Ctx& ctx) {
    const auto* loaded = ctx.try_res<scene::LoadedLevel>();
    if (loaded == nullptr) return;
    const auto* in_race = ctx.try_res<InRace>();
    const auto* session = ctx.try_res<drive::RaceSession>();
    // Stays empty when there is no session or no rollback, and writing it below then clears the
    // overlay.
    std::string text;
    if (session != nullptr && session->rollback) {
        engine::LineGroup* lines = gizmos::tools(ctx.try_res_mut<engine::Lines>());
        const auto& rb = *session->rollback;
        // A watcher has no kart of its own: it describes the kart it watches.
        const std::optional<std::uint32_t> local = rb.local_slot() ? rb.local_slot() : std::optional(session->viewed_slot);
        text = race_text(loaded->level.nav_paths, rb.race(), local, in_race != nullptr && in_race->on, lines,
                         &ctx.local<PathCache>());
    }
    for (auto [overlay] : ctx.query<engine::Mut<engine::text::Text>, engine::With<NavText>>()) {
        set_text(overlay, text);
        break;
    }
}

void toggle_in_race(engine::Ctx& ctx) {
    std::size_t commands = 0;
    for (const command::Action& a : ctx.read<command::Action>()) {
        if (std::holds_alternative<command::NavPaths>(a)) ++commands;
    }
    if (commands == 0) return;
    // Reached only after a command, so InRace is not asked for mutably in other frames.
    for (auto& t : toggle(ctx.res_mut<InRace>(), commands)) ctx.write<toast::Toast>(std::move(t));
}

void NavPlugin::build(engine::App& app) {
    app.init_resource<InRace>();
    app.init_resource<ShownPaths>();
    const auto no_race = engine::not_(engine::resource_exists<drive::Drive>());
    // Chained so that a press of N shows in the same frame's drawing. The condition is the
    // opposite of the one for show_frame_info, so the two do not write the overlay in the same
    // frame.
    app.add_systems(engine::Schedule::Update, engine::systems(cycle_paths, draw_paths).chain().run_if(no_race));
    app.add_systems(engine::Schedule::Update,
                    engine::system(&show_frame_info).run_if(engine::resource_exists<drive::Drive>()));
    app.add_systems(engine::Schedule::Update, engine::system(&toggle_in_race));
    // SceneSystems must already exist when this plugin is built. Otherwise the spawn systems are
    // not registered, and without a NavText entity from elsewhere draw_paths returns before it
    // draws.
    if (auto* scene_systems = app.world().try_resource<scene::SceneSystems>()) {
        scene_systems->in_viewer.push_back(app.register_system(&spawn_viewer_text));
        scene_systems->in_race.push_back(app.register_system(&spawn_race_text));
    }
}

}  // namespace client::nav
