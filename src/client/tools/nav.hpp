#pragma once
// The bot-path display: the level's three bot paths drawn in the scene with markers for their
// frame flags, and one frame described in full in an overlay. In the viewer the key N picks which
// paths show and the frame nearest the camera (or the editor's selection) is described; in a race
// nothing shows until "/debug navpaths" turns it on, and then every kart's tracked frame is ringed
// and the local racer's is described.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "client/common/toast.hpp"
#include "engine/app/app.hpp"
#include "engine/render/lines.hpp"
#include "engine/ui/node.hpp"
#include "loader/level.hpp"
#include "race/race.hpp"

namespace client::nav {

// Resource: draw the bot paths during races too.
struct InRace {
    bool on = false;
};

// Resource: which paths the viewer shows.
struct ShownPaths {
    enum class Mode : std::uint8_t { All, Path, Hidden };
    Mode mode = Mode::All;
    std::uint64_t path = 0;  // with Mode::Path, 0-2
    bool operator==(const ShownPaths&) const = default;
};

// Marker of the overlay text.
struct NavText {};

// What the display knows of a kart's progress along the bot paths.
struct Tracking {
    std::optional<std::uint8_t> own_line;
    std::uint8_t path = 0;
    std::uint16_t frame = 0;
    std::uint16_t relocations = 0, stuck = 0, reversing = 0;
};
// The tracking record of a kart that follows a bot path (a retail bot, or a kart under the
// race's lane steering); none for a kart driven by its pad alone.
std::optional<Tracking> tracking(const race::KartSim& kart);

// The editor's part of the viewer overlay (editing off when there is no editor).
struct EditView {
    bool editing = false;
    std::optional<std::pair<std::size_t, std::size_t>> selection;  // (path, frame)
    std::string hint = "editing: off (E)";
};

// A frame's place in the world: level units / 100, lifted by 0.24.
glm::vec3 display_position(const loader::level::NavFrame& frame);
// The colour of path 0-2.
engine::LinearRgba path_colour(std::size_t path);
// The names of the set flags that have one, in table order, joined by single spaces.
std::string flag_names(std::uint16_t flags);
// The full description of frame `f` of path `p`.
std::string frame_description(std::size_t p, std::size_t f, const loader::level::NavPath& path);

// The frames of a path joined in a loop, with a sphere at each and markers for their flags.
void draw_path(engine::LineGroup& lines, std::span<const loader::level::NavFrame> frames, engine::LinearRgba colour);

// The segments of the paths as last drawn, kept from frame to frame with the frames they were built
// from: a path changes only when edited, and rebuilding its ~100,000 segments every frame costs more
// than comparing the few thousand frames behind them.
struct PathCache {
    struct Drawn {
        std::vector<loader::level::NavFrame> frames;
        std::vector<engine::LineSegment> segments;
        bool built = false;
    };
    std::vector<Drawn> paths;  // by path index
};

// draw_path of path `p` in its colour, through `cache` when there is one.
void draw_path(engine::LineGroup& lines, std::size_t p, std::span<const loader::level::NavFrame> frames, PathCache* cache);

// N: All, path 0, 1, 2, Hidden, All.
void step_shown(ShownPaths& shown);

// Whether `shown` shows path `p` of `paths` (an empty path never shows).
bool shows(const ShownPaths& shown, const loader::level::NavPaths& paths, std::size_t p);

// The viewer's drawing and overlay text for a camera at `camera`; `lines` may be null.
std::string viewer_text(const loader::level::NavPaths& paths, const ShownPaths& shown, glm::vec3 camera,
                        const EditView& edit, engine::LineGroup* lines, PathCache* cache = nullptr);
// The race's drawing and overlay text: empty unless `in_race`.
std::string race_text(const loader::level::NavPaths& paths, const race::Race& race, std::optional<std::uint32_t> local,
                      bool in_race, engine::LineGroup* lines, PathCache* cache = nullptr);

// Flips `in_race` once per command; the toasts announce each new value.
std::vector<toast::Toast> toggle(InRace& in_race, std::size_t commands);

// An overlay node, 8 pixels from the window's left edge and `bottom` above its bottom edge.
void spawn_nav_text(engine::Commands& commands, engine::ui::Val bottom);
// The scene's one-shot spawners: the viewer's overlay 8 pixels above the bottom edge, the race's
// 30 percent of the window's height above it. The plugin registers them with `SceneSystems`
// when that exists as it is built.
void spawn_viewer_text(engine::Ctx& ctx);
void spawn_race_text(engine::Ctx& ctx);

void cycle_paths(engine::Ctx& ctx);
void draw_paths(engine::Ctx& ctx);
void show_frame_info(engine::Ctx& ctx);
void toggle_in_race(engine::Ctx& ctx);

class NavPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::nav
