#pragma once
// The bot-path amendment editor of the viewer: frames are dragged with the mouse onto the track,
// flag bits switched with number keys, corrections reset and undone, and the whole table written
// back to the amendments source the built-in table is compiled from. The level's bot paths always
// show the unamended paths with the editor's table applied, so the display shows every edit at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "client/tools/nav.hpp"
#include "coll/records.hpp"
#include "engine/app/app.hpp"
#include "engine/input/keyboard.hpp"
#include "loader/level.hpp"
#include "loader/nav_amend.hpp"
#include "math/types.hpp"

namespace client::nav_edit {

using loader::level::NavPaths;
using loader::nav_amend::NavAmendments;

struct DragEntry {
    std::size_t frame = 0;
    std::size_t distance = 0;
    math::SVec3 pos;
    std::int32_t lift = 0;
};

struct Drag {
    NavAmendments before;
    std::vector<DragEntry> entries;
    std::size_t path = 0, frame = 0;
};

// The bot paths of a track as the catalogue's level has them (no amendments); none for a track
// the catalogue does not hold.
using UnamendedLookup = std::function<std::optional<NavPaths>(std::uint32_t track)>;

// Resource.
struct NavEdit {
    std::optional<std::pair<std::size_t, std::size_t>> selection;  // (path, frame)
    coll::Collision search{};
    NavAmendments tables;
    std::vector<NavAmendments> history;  // newest last
    std::string message;
    std::optional<Drag> drag;
    std::uint32_t key = 0;
    std::optional<NavPaths> unamended;
    std::uint32_t radius = 4;
    bool editing = false;
    bool unsaved = false;
    // Where saves go: the amendments source of the build.
    std::filesystem::path source;
    UnamendedLookup lookup;
    // The change tick of the editor's own last write of the level (not a change of level).
    std::uint64_t written_tick = 0;

    // Reads the source file; when it cannot be read the built-in table is edited (and when it
    // does not parse, with a warning).
    static NavEdit make(const std::filesystem::path& source, UnamendedLookup lookup);

    // The level's bot paths := the unamended ones with this track's amendments applied; amendments
    // left out are reported in `message`. Nothing without unamended paths.
    void reapply(loader::level::Level& level);
};

// The editor's line of the viewer overlay.
std::string hint_text(const NavEdit& edit);

// (frame, distance) of the frames an edit of frame `f` reaches on a closed path of `n` frames.
std::vector<std::pair<std::size_t, std::size_t>> radius_frames(std::size_t f, std::size_t n, std::uint32_t radius);

// The hit of a world segment with ground or surface quads, in level units.
std::optional<math::SVec3> ray_hit(coll::Collision& search, const loader::level::Level& level, glm::vec3 from, glm::vec3 to);
// The ground height under a level point (from 1024 below to 256 above it).
std::optional<std::int16_t> ground_height(coll::Collision& search, const loader::level::Level& level, math::SVec3 at);

// The keys of one frame, as the editor sees them.
struct EditKeys {
    bool toggle = false, minus = false, equal = false, save = false, undo = false, reset = false, shift = false;
    std::vector<std::uint16_t> flags;  // the digit keys' bits in order 1-4
};
EditKeys read_keys(const engine::input::Keyboard& keys);

// One frame's keys; returns the toasts to show. The level is written only through `reapply`.
std::vector<toast::Toast> apply_keys(NavEdit& edit, loader::level::Level& level, const EditKeys& keys);

// Starts a drag of the selected frame (the left button went down over it).
void begin_drag(NavEdit& edit, const loader::level::Level& level);
// Moves the dragged frames toward the ray's hit with the track; false without a hit.
bool drag_to(NavEdit& edit, loader::level::Level& level, glm::vec3 origin, glm::vec3 direction);
// Ends a drag like a release: a change of the tables is one step of the history.
void end_drag(NavEdit& edit);

// Selects the shown frame nearest `cursor` within 16 logical pixels; `project` gives a world
// point's place on the screen.
void hover(NavEdit& edit, const loader::level::Level& level, const nav::ShownPaths& shown, glm::vec2 cursor,
           const std::function<std::optional<glm::vec2>(glm::vec3)>& project);

// The edit drawing: lines to the unamended places and the radius preview.
void draw(const NavEdit& edit, const loader::level::Level& level, const nav::ShownPaths& shown, engine::LineGroup& lines);

void sync_level(engine::World& world, engine::Ctx& ctx);
void edit_keys(engine::Ctx& ctx);
void drag_frames(engine::Ctx& ctx);
void draw_edits(engine::Ctx& ctx);

class NavEditPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::nav_edit
