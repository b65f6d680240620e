/*
 * Keeps a user's changes to a level's bot paths as a table of amendments and rebuilds the paths
 * from it. Key edits and drags alter the table in NavEdit, then reapply lays it over the unamended
 * copy, so undo means putting an earlier table back. sync_level has to run first, because the
 * other steps rely on the key and unamended paths it stores for the loaded level. A drag lasts
 * many frames but becomes one history step when end_drag closes it. The editor stamps its own
 * level writes in written_tick, which keeps sync_level from taking them for a new level.
 */
#include "client/tools/nav_edit.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <glm/geometric.hpp>

#include "client/common/command_line.hpp"
#include "client/drive/drive.hpp"
#include "client/tools/fly.hpp"
#include "client/tools/gizmos.hpp"
#include "client/data/maps.hpp"
#include "client/tools/probe.hpp"
#include "client/common/scene.hpp"
#include "coll/search.hpp"
#include "engine/ecs/query.hpp"
#include "engine/ecs/system.hpp"
#include "engine/input/messages.hpp"
#include "engine/render/camera.hpp"
#include "engine/transform/transform.hpp"
#include "engine/window/window.hpp"
#include "map/map.hpp"
#include "util/log.hpp"

namespace client::nav_edit {

namespace {

using loader::level::Level;
using loader::nav_amend::FlagAmendment;
using loader::nav_amend::PositionAmendment;

// Largest radius the Equal key reaches; radius_frames may still reach less far on a short path.
constexpr std::uint32_t MAX_RADIUS = 32;
constexpr float PICK_PIXELS = 16.0f;
constexpr float RAY_LENGTH = 122.88f;  // 12,288 level units

// The cast drops any fraction, which costs nothing here because the callers pass whole numbers.
// Doubles hold sums of 16-bit and 32-bit integers exactly, so the clamp sees the true value:
// -32000 - 1024 = -33024 becomes -32768 instead of wrapping.
std::int16_t saturate16(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

// Halves away from zero; a value that is not a number counts as 0.
std::int32_t round_away(float v) {
    if (std::isnan(v)) return 0;
    // The upper bound is the largest float below 2^31. 2147483647 is not a float and would round
    // up to 2^31, which overflows the cast.
    return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0f, 2147483520.0f));
}

math::SVec3 to_math(const loader::level::SVec3& v) { return {v.x, v.y, v.z}; }
loader::level::SVec3 to_level(const math::SVec3& v) { return {v.x, v.y, v.z}; }

// The first three arguments name the wanted frame, the last three come from an amendment. The
// track must match too, since the table holds amendments of other tracks as well.
bool same_frame(std::uint32_t track, std::size_t path, std::size_t frame, std::uint32_t t, std::uint64_t p, std::uint64_t f) {
    return t == track && p == path && f == frame;
}

// Set anew before each search, so that ray_hit and ground_height use the same filter whatever the
// Collision held before.
void prepare_search(coll::Collision& c) {
    coll::QuadBlockColl& filter = c.sps.quad_block_coll;
    filter.quad_flags_wanted = 0x3000;
    filter.quad_flags_ignored = 0x10;
    filter.search_flags = coll::SEARCH_HIGH_DETAIL;
}

// The order of the ends matters: of several crossings the one nearest `to` is kept. The result is
// read out of the shared scratchpad and returned by value, so a later search through the same
// Collision cannot change it.
std::optional<math::SVec3> search(coll::Collision& c, const Level& level, math::SVec3 from, math::SVec3 to) {
    prepare_search(c);
    coll::search_segment(c, level, from, to, 0);
    const coll::Scratchpad& sps = c.sps;
    if (sps.did_touch_quadblock == 0 || !sps.hit.quad) return std::nullopt;
    return sps.hit.hit_pos;
}

// Writes through a temporary name beside the file and renames it into place; the folder must exist.
std::optional<std::string> write_file(const std::filesystem::path& path, const std::string& text) {
    // The old file stays whole until the rename, so a failed write loses only the temporary file.
    const std::filesystem::path temp = path.string() + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) return std::string(std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // errno is taken before fclose, which may overwrite it. When the write succeeded and only the
    // close fails, this stays 0 and EIO is reported below.
    const int error = written ? 0 : errno;
    if (std::fclose(f) != 0 || !written) {
        std::remove(temp.c_str());
        return std::string(std::strerror(error != 0 ? error : EIO));
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::remove(temp.c_str());
        return ec.message();
    }
    return std::nullopt;
}

// Writes the whole table, other tracks included. On failure `unsaved` keeps its value, so the hint
// goes on saying that there are unsaved edits; either way the outcome goes to both the overlay
// message and a toast.
void save(NavEdit& edit, std::vector<toast::Toast>& toasts) {
    if (const auto error = write_file(edit.source, loader::nav_amend::write(edit.tables))) {
        edit.message = fmt::format("not saved: {}: {}", edit.source.string(), *error);
    } else {
        edit.unsaved = false;
        edit.message = fmt::format("saved to {}", edit.source.string());
    }
    toasts.push_back(toast::Toast{edit.message, 3000, toast::Rgb{}, 28.0f});
}

// An edit step: when the tables changed, the previous ones go onto the history.
void commit(NavEdit& edit, NavAmendments before, Level& level) {
    // An edit that changed nothing, such as a reset of frames without amendments, must not leave
    // an undo step that seems to do nothing.
    if (edit.tables == before) return;
    edit.history.push_back(std::move(before));
    edit.unsaved = true;
    edit.reapply(level);
}

void toggle_flag(NavEdit& edit, Level& level, std::uint16_t bit, bool shift) {
    if (!edit.selection || !edit.unamended) return;
    const auto [p, f] = *edit.selection;
    if (p >= level.nav_paths.size()) return;
    const auto& frames = level.nav_paths[p].frames;
    const auto& original = (*edit.unamended)[p].frames;
    if (f >= frames.size() || frames.size() != original.size()) return;
    // The two drift bits exclude each other: setting one clears the other. A frame with 0x0800
    // given 0x1000 goes through 0x1800 & ~0x0800 to 0x1000. Removing a bit leaves its partner
    // alone.
    const std::uint16_t clears = bit == 0x0800 ? 0x1000 : bit == 0x1000 ? 0x0800 : 0;
    // The selected frame decides the direction for the whole radius. If it has the bit, the bit is
    // cleared on every target, even where neighbours are mixed; if not, it is set on every target.
    const bool had = (frames[f].flags & bit) != 0;
    NavAmendments before = edit.tables;
    const auto targets = shift ? radius_frames(f, frames.size(), edit.radius)
                               : std::vector<std::pair<std::size_t, std::size_t>>{{f, 0}};
    for (const auto& [frame, distance] : targets) {
        (void)distance;
        // The new flags start from the level's current, already amended flags, so earlier flag
        // edits of this frame survive. The amendment itself is recorded against the unamended
        // flags.
        const std::uint16_t z = frames[frame].flags;
        const auto to = static_cast<std::uint16_t>(had ? (z & ~bit) : ((z | bit) & ~clears));
        edit.tables.set_flags(FlagAmendment{p, frame, edit.key, original[frame].flags, to});
    }
    commit(edit, std::move(before), level);
}

// Drops position and flag amendments alike, and covers the radius without Shift, unlike
// toggle_flag. One call makes at most one undo step. Amendments of other tracks are kept.
void reset_frames(NavEdit& edit, Level& level) {
    if (!edit.selection || !edit.unamended) return;
    const auto [p, f] = *edit.selection;
    if (p >= edit.unamended->size()) return;
    NavAmendments before = edit.tables;
    for (const auto& [frame, distance] : radius_frames(f, (*edit.unamended)[p].frames.size(), edit.radius)) {
        (void)distance;
        std::erase_if(edit.tables.positions,
                      [&](const PositionAmendment& a) { return same_frame(edit.key, p, frame, a.track, a.path, a.frame); });
        std::erase_if(edit.tables.flags,
                      [&](const FlagAmendment& a) { return same_frame(edit.key, p, frame, a.track, a.path, a.frame); });
    }
    commit(edit, std::move(before), level);
}

}  // namespace

NavEdit NavEdit::make(const std::filesystem::path& source, UnamendedLookup lookup) {
    NavEdit edit;
    edit.source = source;
    edit.lookup = std::move(lookup);
    // The built-in table is the fallback for the early returns below: a file that does not open, a
    // read error, or text that does not parse.
    edit.tables = loader::nav_amend::builtin();
    std::ifstream in(source, std::ios::binary);
    if (!in) return edit;
    // The reader's own cap applies; a bigger file is refused by it rather than read whole here.
    std::string text;
    // One byte beyond the cap is enough for the parser to tell an oversized file from one that
    // just fits.
    text.resize(loader::nav_amend::MAX_TEXT_BYTES + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reaching the end of a shorter file sets the eof and fail bits but not the bad bit, so a
    // normal short read passes and gcount gives its real length.
    if (in.bad()) return edit;
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto parsed = loader::nav_amend::parse(text);
    if (!parsed) {
        util::log::get("client::nav_edit")
            .warn("{}: {}: the compiled-in bot path amendments are edited", source.string(), parsed.error());
        return edit;
    }
    edit.tables = *std::move(parsed);
    return edit;
}

void NavEdit::reapply(Level& level) {
    if (!unamended) return;
    // Starts from a fresh copy of the unamended paths, so repeated calls do not pile amendments
    // up, and an amendment removed from the table disappears from the level too.
    NavPaths paths = *unamended;
    const std::vector<std::string> left = loader::nav_amend::apply(tables, key, paths);
    // The message is replaced only when something was left out; otherwise an earlier one, such as
    // the result of a save, stays on the overlay.
    if (!left.empty()) {
        std::string joined;
        for (const std::string& t : left) joined += (joined.empty() ? "" : "; ") + t;
        message = "left out: " + joined;
    }
    level.nav_paths = std::move(paths);
}

std::string hint_text(const NavEdit& edit) {
    if (!edit.editing) return "editing: off (E)";
    const std::uint32_t k = edit.unamended ? edit.key : 0;
    const auto moved = std::count_if(edit.tables.positions.begin(), edit.tables.positions.end(),
                                     [&](const PositionAmendment& a) { return a.track == k; });
    const auto flagged = std::count_if(edit.tables.flags.begin(), edit.tables.flags.end(),
                                       [&](const FlagAmendment& a) { return a.track == k; });
    return fmt::format(
        "editing (E): drag a frame  radius {} (-/=)  reset (Backspace)  undo (Z)  save (Ctrl+S)\nflags: jump (1) drift left "
        "(2) right (3) turbo (4), Shift: the radius too\n{} frames moved, {} flagged here{}{}",
        edit.radius, moved, flagged, edit.unsaved ? ", not saved" : "", edit.message.empty() ? "" : "\n" + edit.message);
}

std::vector<std::pair<std::size_t, std::size_t>> radius_frames(std::size_t f, std::size_t n, std::uint32_t radius) {
    std::vector<std::pair<std::size_t, std::size_t>> out{{f, 0}};
    // Capped at (n - 1) / 2 so that the two directions never meet and no frame is listed twice.
    // With f = 0, n = 5 and radius 4 the reach is 2: (0,0), (1,1), (4,1), (2,2), (3,2). With n = 6
    // it is also 2, and frame 3, opposite f, is left out.
    const std::size_t reach = n == 0 ? 0 : std::min<std::size_t>(radius, (n - 1) / 2);
    for (std::size_t j = 1; j <= reach; ++j) {
        out.emplace_back((f + j) % n, j);
        // n is added first because the indices are unsigned: f - j would wrap below zero for f =
        // 0.
        out.emplace_back((n + f - j) % n, j);
    }
    return out;
}

std::optional<math::SVec3> ray_hit(coll::Collision& c, const Level& level, glm::vec3 from, glm::vec3 to) {
    // The search keeps the crossing nearest its second point, coming from that point's side: the
    // segment runs from the far end back to the start.
    return search(c, level, probe::level_units(to), probe::level_units(from));
}

std::optional<std::int16_t> ground_height(coll::Collision& c, const Level& level, math::SVec3 at) {
    // Running upward makes the search keep the highest ground in the range, as the crossing
    // nearest the upper end wins. The ends are saturated, so near the 16-bit limits the range is
    // shorter instead of wrapping round.
    const auto hit = search(c, level, {at.x, saturate16(at.y - 1024.0), at.z}, {at.x, saturate16(at.y + 256.0), at.z});
    if (!hit) return std::nullopt;
    return hit->y;
}

EditKeys read_keys(const engine::input::Keyboard& keys) {
    using engine::KeyCode;
    EditKeys k;
    k.toggle = keys.just_pressed(KeyCode::KeyE);
    k.minus = keys.just_pressed(KeyCode::Minus);
    k.equal = keys.just_pressed(KeyCode::Equal);
    const bool command = keys.pressed(KeyCode::ControlLeft) || keys.pressed(KeyCode::ControlRight) ||
                         keys.pressed(KeyCode::MetaLeft) || keys.pressed(KeyCode::MetaRight);
    // S counts only with Control or Meta held, while Z undoes with or without them.
    k.save = command && keys.just_pressed(KeyCode::KeyS);
    k.undo = keys.just_pressed(KeyCode::KeyZ);
    k.reset = keys.just_pressed(KeyCode::Backspace);
    k.shift = keys.pressed(KeyCode::ShiftLeft) || keys.pressed(KeyCode::ShiftRight);
    constexpr std::pair<KeyCode, std::uint16_t> DIGITS[] = {
        {KeyCode::Digit1, 0x0400}, {KeyCode::Digit2, 0x0800}, {KeyCode::Digit3, 0x1000}, {KeyCode::Digit4, 0x0001}};
    for (const auto& [key, bit] : DIGITS) {
        if (keys.just_pressed(key)) k.flags.push_back(bit);
    }
    return k;
}

std::vector<toast::Toast> apply_keys(NavEdit& edit, Level& level, const EditKeys& keys) {
    std::vector<toast::Toast> toasts;
    if (keys.toggle) {
        // The toggle comes before the other keys, so keys pressed in the same frame already follow
        // the new mode. edit_keys predicts this same order when it decides whether the level will
        // be written.
        edit.editing = !edit.editing;
        // Leaving the mode closes an open drag as a release would, so the moves made so far can
        // still be undone.
        end_drag(edit);
    }
    if (!edit.editing) return toasts;
    if (keys.minus && edit.radius > 0) --edit.radius;
    if (keys.equal && edit.radius < MAX_RADIUS) ++edit.radius;
    if (keys.save) save(edit, toasts);
    // A history entry is a whole table, and the history is kept across level changes, so a step
    // can take back an edit made on another track. There is no redo: the replaced table is
    // dropped.
    if (keys.undo && !edit.history.empty()) {
        edit.tables = std::move(edit.history.back());
        edit.history.pop_back();
        edit.unsaved = true;
        edit.reapply(level);
    }
    for (const std::uint16_t bit : keys.flags) toggle_flag(edit, level, bit, keys.shift);
    if (keys.reset) reset_frames(edit, level);
    return toasts;
}

// Notes the table and the start of each frame in the radius; nothing moves yet. drag_to works from
// these starts rather than from the last position, so rounding does not build up over a long drag.
void begin_drag(NavEdit& edit, const Level& level) {
    if (!edit.selection) return;
    const auto [p, f] = *edit.selection;
    if (p >= level.nav_paths.size() || f >= level.nav_paths[p].frames.size()) return;
    const auto& frames = level.nav_paths[p].frames;
    Drag drag;
    drag.before = edit.tables;
    drag.path = p;
    drag.frame = f;
    for (const auto& [frame, distance] : radius_frames(f, frames.size(), edit.radius)) {
        const math::SVec3 pos = to_math(frames[frame].pos);
        const auto ground = ground_height(edit.search, level, pos);
        // The lift is the height above the ground, so that frames keep it on slopes: y 500 over
        // ground at 480 gives 20. Without ground the lift is 0.
        drag.entries.push_back({frame, distance, pos, ground ? std::int32_t{pos.y} - *ground : 0});
    }
    edit.drag = std::move(drag);
}

bool drag_to(NavEdit& edit, Level& level, glm::vec3 origin, glm::vec3 direction) {
    if (!edit.drag || edit.drag->entries.empty()) return false;
    const auto hit = ray_hit(edit.search, level, origin, origin + RAY_LENGTH * direction);
    // A ray that misses the track leaves the frames where the last hit put them, and the drag
    // stays open.
    if (!hit) return false;
    const Drag& drag = *edit.drag;
    // The first entry is the dragged frame itself, because radius_frames puts distance 0 first.
    const DragEntry& dragged = drag.entries.front();
    const float dx = static_cast<float>(std::int32_t{hit->x} - dragged.pos.x);
    const float dz = static_cast<float>(std::int32_t{hit->z} - dragged.pos.z);
    // Taken from the entries, not from edit.radius: the radius can change during the drag, and a
    // short path may reach less far than it.
    std::size_t farthest = 0;
    for (const DragEntry& e : drag.entries) farthest = std::max(farthest, e.distance);
    const float m = static_cast<float>(farthest + 1);
    const std::size_t p = drag.path;
    for (const DragEntry& e : drag.entries) {
        // A raised cosine: 1 at the dragged frame, falling smoothly to 0 one step past the
        // farthest. With farthest 4, m is 5 and the weights for distances 0 to 4 are about 1,
        // 0.90, 0.65, 0.35 and 0.10, so dx = 100 moves them 100, 90, 65, 35 and 10 units.
        const float w = 0.5f * (1.0f + std::cos(3.14159265f * static_cast<float>(e.distance) / m));
        math::SVec3 to;
        to.x = saturate16(static_cast<double>(e.pos.x) + round_away(w * dx));
        to.z = saturate16(static_cast<double>(e.pos.z) + round_away(w * dz));
        if (e.frame == drag.frame) {
            // The ground under the hit, found as the lift was: the ray's own crossing can round a
            // unit differently, and a frame dragged back would then not come home exactly.
            const auto ground = ground_height(edit.search, level, *hit);
            to.y = saturate16(static_cast<double>(ground.value_or(hit->y)) + e.lift);
        } else {
            const auto ground = ground_height(edit.search, level, {to.x, e.pos.y, to.z});
            // Where a neighbour's new place has no ground in range, it keeps the height it had
            // when the drag began.
            to.y = ground ? saturate16(static_cast<double>(*ground) + e.lift) : e.pos.y;
        }
        // An amendment stores the unamended position beside the new one, so a frame without an
        // unamended counterpart cannot be recorded.
        if (!edit.unamended || p >= edit.unamended->size() || e.frame >= (*edit.unamended)[p].frames.size()) continue;
        edit.tables.set_position(PositionAmendment{p, e.frame, edit.key, (*edit.unamended)[p].frames[e.frame].pos, to_level(to)});
    }
    // Shows the move at once but adds no history; that waits for end_drag, or one drag would fill
    // the history with a step per frame.
    edit.reapply(level);
    return true;
}

// Does nothing without an open drag, so it can be called freely on a toggle or a level change. A
// click that moved nothing leaves the table equal to `before` and adds no step. The level needs no
// rebuild here, since drag_to has already shown the moves.
void end_drag(NavEdit& edit) {
    if (!edit.drag) return;
    NavAmendments before = std::move(edit.drag->before);
    edit.drag.reset();
    if (edit.tables == before) return;
    edit.history.push_back(std::move(before));
    edit.unsaved = true;
}

void hover(NavEdit& edit, const Level& level, const nav::ShownPaths& shown, glm::vec2 cursor,
           const std::function<std::optional<glm::vec2>(glm::vec3)>& project) {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    float best_distance = 0.0f;
    for (std::size_t p = 0; p < level.nav_paths.size(); ++p) {
        if (!nav::shows(shown, level.nav_paths, p)) continue;
        const auto& frames = level.nav_paths[p].frames;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            const auto at = project(nav::display_position(frames[f]));
            if (!at) continue;
            const float d = glm::length(*at - cursor);
            // Written as a negation so that a distance that is not a number is rejected as well.
            if (!(d <= PICK_PIXELS)) continue;
            // The strict comparison keeps the earlier path and frame when two are equally near, so
            // the pick does not flicker between them.
            if (!best || d < best_distance) {
                best = {p, f};
                best_distance = d;
            }
        }
    }
    // Also clears the selection when no frame is near enough, so the flag and reset keys then do
    // nothing.
    edit.selection = best;
}

void draw(const NavEdit& edit, const Level& level, const nav::ShownPaths& shown, engine::LineGroup& lines) {
    if (!edit.editing || !edit.unamended) return;
    const engine::LinearRgba track = engine::LinearRgba::from_srgb(0.7f, 0.7f, 0.7f, 0.7f);
    const engine::LinearRgba offset = engine::LinearRgba::from_srgb(0.7f, 0.7f, 0.7f, 0.4f);
    for (std::size_t p = 0; p < level.nav_paths.size(); ++p) {
        const auto& frames = level.nav_paths[p].frames;
        const auto& original = (*edit.unamended)[p].frames;
        // The lambda below indexes both lists with one index, so paths of different length are
        // skipped.
        if (!nav::shows(shown, level.nav_paths, p) || frames.size() != original.size()) continue;
        const std::size_t n = frames.size();
        const auto moved = [&](std::size_t i) { return frames[i].pos != original[i].pos; };
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t j = (i + 1) % n;
            // An unamended segment is drawn if either end moved, which shows the old course right
            // up to the frames that stayed in place. The modulo closes the loop from the last
            // frame to the first.
            if (moved(i) || moved(j)) lines.line(nav::display_position(original[i]), nav::display_position(original[j]), track);
            if (moved(i)) lines.line(nav::display_position(original[i]), nav::display_position(frames[i]), offset);
        }
    }
    std::optional<std::pair<std::size_t, std::size_t>> centre = edit.selection;
    // An open drag outranks the selection as the centre of the radius preview.
    if (edit.drag) centre = std::pair{edit.drag->path, edit.drag->frame};
    if (!centre || centre->first >= level.nav_paths.size()) return;
    const auto& frames = level.nav_paths[centre->first].frames;
    if (centre->second >= frames.size()) return;
    const engine::LinearRgba yellow = engine::LinearRgba::from_srgb(1.0f, 0.9f, 0.2f);
    for (const auto& [frame, distance] : radius_frames(centre->second, frames.size(), edit.radius)) {
        lines.sphere(nav::display_position(frames[frame]), distance == 0 ? 0.48f : 0.24f, yellow);
    }
}

void sync_level(engine::World& world, engine::Ctx& ctx) {
    auto* loaded = world.try_resource<scene::LoadedLevel>();
    auto* edit = world.try_resource<NavEdit>();
    if (loaded == nullptr || edit == nullptr) return;
    const std::uint64_t tick = world.resource_changed_tick<scene::LoadedLevel>();
    // A newer tick means that the level was written since the last run; a tick equal to
    // written_tick means that the editor did it. Without the second test each edit would look like
    // a new level and clear the selection.
    const bool changed = tick > ctx.last_run() && tick != edit->written_tick;
    if (!changed && edit->unamended && loaded->id == edit->key) return;
    if (!edit->lookup) return;
    std::optional<NavPaths> paths = edit->lookup(loaded->id);
    // When the track is unknown the old key and paths stay, so the id still differs and the lookup
    // is tried again on the next run.
    if (!paths) return;
    // Must come before the key and paths are replaced, because an open drag holds frame numbers of
    // the previous paths. The table and history are kept, as they span tracks.
    end_drag(*edit);
    edit->unamended = std::move(paths);
    edit->key = loaded->id;
    edit->selection.reset();
    edit->message.clear();
    edit->reapply(world.resource_mut<scene::LoadedLevel>().level);
    // Read back after the write above, so that the next run recognises this change as the editor's
    // own.
    edit->written_tick = world.resource_changed_tick<scene::LoadedLevel>();
}

void edit_keys(engine::Ctx& ctx) {
    const auto* keys = ctx.try_res<engine::input::Keyboard>();
    if (keys == nullptr || ctx.try_res<NavEdit>() == nullptr || ctx.try_res<scene::LoadedLevel>() == nullptr) return;
    // While the command line is open the letters and digits are text being typed, not edits.
    if (const auto* line = ctx.try_res<command::CommandLine>(); line != nullptr && line->open) return;
    const EditKeys k = read_keys(*keys);
    if (!k.toggle && !k.minus && !k.equal && !k.save && !k.undo && !k.reset && k.flags.empty()) return;
    NavEdit& edit = ctx.res_mut<NavEdit>();
    // Written only when an edit rewrites it, so that nothing else sees a change of level.
    scene::LoadedLevel* loaded = nullptr;
    loader::level::Level scratch;
    // The mode as it will be after apply_keys has handled the toggle: off with a toggle gives on,
    // on with a toggle gives off.
    const bool editing = edit.editing != k.toggle;
    // Must list each key that makes apply_keys touch the level. With other keys it is handed the
    // empty scratch level, and an edit made there would be lost.
    const bool writes = editing && (k.undo || k.reset || !k.flags.empty());
    if (writes) loaded = &ctx.res_mut<scene::LoadedLevel>();
    for (auto& t : apply_keys(edit, loaded ? loaded->level : scratch, k)) ctx.write<toast::Toast>(std::move(t));
    if (writes) edit.written_tick = ctx.this_run();
}

void drag_frames(engine::Ctx& ctx) {
    const auto* edit_ro = ctx.try_res<NavEdit>();
    const auto* loaded_ro = ctx.try_res<scene::LoadedLevel>();
    const auto* mouse = ctx.try_res<engine::input::Mouse>();
    const auto* shown = ctx.try_res<nav::ShownPaths>();
    if (edit_ro == nullptr || loaded_ro == nullptr || mouse == nullptr || shown == nullptr) return;
    if (!edit_ro->drag && !edit_ro->editing) return;
    // Checked before the cursor position and camera, so releasing the button ends the drag even
    // when the cursor has no position.
    if (edit_ro->drag && !mouse->buttons.pressed(engine::input::MouseButton::Left)) {
        end_drag(ctx.res_mut<NavEdit>());
        return;
    }
    if (!mouse->position) return;
    const auto* window = ctx.try_res<engine::Window>();
    std::optional<std::pair<engine::Camera, glm::mat4>> camera;
    std::size_t cameras = 0;
    for (auto [fly, cam, global] : ctx.query<const fly::FlyCamera, const engine::Camera, const engine::GlobalTransform>()) {
        (void)fly;
        camera.emplace(cam, global.matrix);
        ++cameras;
    }
    // With no fly camera, or with several, there is no single view to pick through; an open drag
    // then waits.
    if (cameras != 1) return;
    const engine::TargetInfo target = window ? engine::TargetInfo{{window->physical_width, window->physical_height},
                                                                  window->effective_scale_factor()}
                                             : engine::TargetInfo{};
    const auto& [cam, world_from_view] = *camera;
    // While a drag is open hover is not called, so the selection stays on the dragged frame even
    // if the cursor passes others.
    if (edit_ro->drag) {
        const auto ray = engine::viewport_to_world(cam.projection, target, world_from_view, *mouse->position);
        if (!ray) return;
        NavEdit& edit = ctx.res_mut<NavEdit>();
        loader::level::Level& level = ctx.res_mut<scene::LoadedLevel>().level;
        drag_to(edit, level, ray->origin, ray->direction);
        // The level was taken for writing even if the ray missed, so it is stamped whatever
        // drag_to returned.
        edit.written_tick = ctx.this_run();
        return;
    }
    NavEdit& edit = ctx.res_mut<NavEdit>();
    hover(edit, loaded_ro->level, *shown, *mouse->position, [&](glm::vec3 p) {
        return engine::world_to_viewport(cam.projection, target, world_from_view, p);
    });
    // Comes after hover so that a press takes the frame under the cursor now, not the one from the
    // previous frame. The frames begin to move on the next run.
    if (mouse->buttons.just_pressed(engine::input::MouseButton::Left) && edit.selection) begin_drag(edit, loaded_ro->level);
}

void draw_edits(engine::Ctx& ctx) {
    const auto* edit = ctx.try_res<NavEdit>();
    const auto* loaded = ctx.try_res<scene::LoadedLevel>();
    const auto* shown = ctx.try_res<nav::ShownPaths>();
    if (edit == nullptr || loaded == nullptr || shown == nullptr || !edit->editing) return;
    engine::LineGroup* lines = gizmos::tools(ctx.try_res_mut<engine::Lines>());
    if (lines) draw(*edit, loaded->level, *shown, *lines);
}

namespace {

// The copy made here becomes `unamended`, the base for each reapply, so these paths must not have
// amendments in them already.
std::optional<NavPaths> catalogue_paths(std::uint32_t track) {
    const auto map = maps::find_map(track);
    if (!map) return std::nullopt;
    return map->level.nav_paths;
}

}  // namespace

void NavEditPlugin::build(engine::App& app) {
    app.insert_resource(NavEdit::make(loader::nav_amend::source_path(), &catalogue_paths));
    // Chained so that sync_level settles the level before keys and drags index into it, and placed
    // before nav::draw_paths so that an edit shows in the same frame. The steps do not run while a
    // Drive resource exists.
    app.add_systems(engine::Schedule::Update, engine::systems(&sync_level, edit_keys, drag_frames, draw_edits)
                                                  .chain()
                                                  .before(&nav::draw_paths)
                                                  .run_if(engine::not_(engine::resource_exists<drive::Drive>())));
}

}  // namespace client::nav_edit
