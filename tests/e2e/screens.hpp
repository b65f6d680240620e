#pragma once
// What the screens' test shares between its files: the script that plays the program through its
// screens and what it keeps of them, the helpers that look at a picture's pixels, and those that
// read its texts (screen_text.hpp).
#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec2.hpp>

#include "client/common/font.hpp"
#include "engine/engine.hpp"
#include "render/font.hpp"
#include "screen_text.hpp"
#include "support/e2e.hpp"
#include "vehicle/driver.hpp"

namespace screens {

namespace fs = std::filesystem;
using support::e2e::Picture;

inline constexpr const char* child_flag = "BRUMAK_E2E_SCREENS_CHILD";
inline constexpr const char* data_var = "BRUMAK_E2E_SCREENS_DATA";

// ---- The script: steps run one after another, one frame at least each (screens_script.cpp). ----

struct Script;

// Where an overhead name stands: the window point its kart's top projects to.
struct TagPlace {
    std::uint32_t slot = 0;
    glm::vec2 at{};
};

// Where the homing tracker stands: the window point the viewed kart projects to, and the arrows'
// distance term in the tracker's units.
struct TrackerPlace {
    glm::vec2 at{};
    std::uint16_t gap = 0;
};
// A step's work in one frame; true once it is done.
using Step = std::function<bool(engine::Ctx&, Script&)>;

// A text the window showed in a frame, as the world had it after the frame's layout: in the game's
// font or in the engine's, its box in the window, and what it belongs to.
struct HudText {
    engine::Entity entity;
    enum class Part : std::uint8_t {
        Hud,      // the race's HUD
        Toast,    // a toast, on the panel of its row
        Debug,    // the debug display: its column and the reserves
        Console,  // the console's corner, drawn over the HUD
        Picture,  // a picture of the HUD: its box, looked at only against the debug display
    };
    Part part = Part::Hud;
    std::optional<client::font::ZkrText> bitmap;  // with the scale it is drawn at
    float sx = 1.0f, sy = 1.0f;
    std::vector<engine::text::TextSpan> spans;  // an engine text: its spans and how it lays them out
    engine::text::Justify justify = engine::text::Justify::Left;
    engine::text::LineBreak linebreak = engine::text::LineBreak::WordOrCharacter;
    float line_height = 1.2f;
    screen_text::Box box;    // the text's content box in the window
    float x = 0.0f, y = 0.0f, width = 0.0f;  // and its corner and width, unrounded
    screen_text::Box panel;  // a toast's: its row's
    // The HUD element it is part of (its topmost node), and the notice it is a line of: its own,
    // or a toast's row.
    engine::Entity root, group;
    std::string label;       // the whole text, for messages
    bool faded = false;      // drawn at less than full strength, or cut by a clip: not to be read
    bool cut = false;        // cut by a clip: its layout's place is more than the window shows
    friend bool operator==(const HudText&, const HudText&) = default;
};

struct Script {
    std::vector<Step> steps;
    std::size_t next = 0;
    std::uint64_t frames = 0, step_start = 0, quit_at = 0;
    std::map<std::string, Picture> shots;
    std::vector<std::string> failures;  // steps that gave up waiting
    std::shared_ptr<support::e2e::WindowReader> reader;
    bool wrong_way_last = false;  // the sign was meant to show in the frame that was presented last
    // The window may still show the frame before the one presented last, whose presentation may
    // not have reached the display yet: a picture is taken once what it is to show held in both.
    // How many frames before this one a `shot_when`'s wait held in, one after the other.
    std::uint32_t held = 0;
    // The loading of the lobby race's start is held, as a slow loader would hold it, until its
    // screen has been seen in place: at a few frames a second the screen's two seconds run out
    // before its flag has come all the way in.
    bool hold_loading = false;
    // The lobby race's countdown in the frames before this one while the row of lamps stood fully
    // in with no loading screen over it, the newest last.
    std::vector<std::int32_t> countdowns;
    std::int32_t lights_countdown = 0;  // that of the start lights' picture
    // While the lamps are waited for, the game's clock steps at most a tenth of a second a frame:
    // the race and the loading screen's leaving both keep to it, as they keep to the program's own
    // cap, so that a frame slowed by load takes neither past the lamps it was to show.
    bool cap_clock = false;
    std::vector<TagPlace> tags_last, tags_shot;  // the overhead names in the frame before, and in the lights' picture
    std::vector<TrackerPlace> trackers;  // the tracker in the frames before this one, the newest last
    std::optional<TrackerPlace> tracker_shot;  // and in its picture
    std::optional<std::uint32_t> missile;  // the id of the missile aimed at this player's kart
    // The About page's list in each of its pictures: which sections were open, the first row shown
    // and the selected line.
    struct AboutState {
        std::set<std::size_t> open;
        std::size_t top = 0, selected = 0, rows = 0;
    };
    std::map<std::string, AboutState> about;
    // The lobby race's finish as the race had it in its picture, and the debug display's reserves.
    struct Finish {
        std::vector<std::string> toasts;  // the finish toasts, first finisher first
        std::string placing;
        std::vector<std::int32_t> laps;   // the viewed kart's lap times
        std::string counter;              // the lap counter
        std::size_t karts = 0, finished = 0;
        // The split toast of this player's finish, which stands among the finish toasts.
        std::optional<std::string> split;
        bool split_ahead = false;
    };
    std::optional<Finish> finish;
    std::optional<std::int16_t> reserves_shot;
    // The finish toasts are held, as racers finishing close together would keep them up, until
    // the finish's picture: the toast column at its longest.
    bool hold_toasts = false;
    // The texts of the last frames, the newest last, and those of the frames before each picture;
    // and whether the standings board stood at rest in the two frames before it (a portrait that
    // gains a place slides over the place numbers on its way).
    std::deque<std::vector<HudText>> recent_texts;
    std::deque<bool> recent_rest;
    std::map<std::string, std::vector<std::vector<HudText>>> texts_at;
    std::map<std::string, bool> board_rest_at;
    // While set, the debug display shows its longest state: every flag of the speed line with the
    // widest figures, the widest reserves and the longest public lobby name (`show_longest`); what
    // the race and the lobby had is put back after the debug texts are written (`put_back`).
    bool longest = false;
    struct Saved {
        vehicle::Driver driver;
        std::optional<std::string> public_name;
    };
    std::optional<Saved> saved;
};

// The steps of the one run, in order.
std::vector<Step> script();
// The systems the run adds: the script's step each frame, and the overhead names it pins while
// the finish waits for its picture.
void run_script(engine::Ctx& ctx);
void pin_names(engine::Ctx& ctx);
void show_longest(engine::Ctx& ctx);
void put_back(engine::Ctx& ctx);
void cap_clock(engine::Ctx& ctx);

// ---- Looking at the pictures (screens_pictures.cpp). ----

struct Rgb {
    int r = 0, g = 0, b = 0;
    int max() const { return std::max({r, g, b}); }
    int min() const { return std::min({r, g, b}); }
};

Rgb at(const Picture& p, std::uint32_t x, std::uint32_t y);
Rgb at(const Picture& p, int x, int y);
int distance(Rgb a, Rgb b);

struct Rect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 past the end
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
};

std::string str(const Rect& r);
Rect whole(const Picture& p);
Rect clip(const Picture& p, Rect r);

// The pixels of `area` for which `is` holds: how many, and their bounding box.
struct Ink {
    std::size_t count = 0;
    Rect box{1 << 20, 1 << 20, -1, -1};
    bool any() const { return count > 0; }
};

template <class F>
Ink ink(const Picture& p, Rect area, F&& is) {
    Ink out;
    area = clip(p, area);
    for (int y = area.y0; y < area.y1; ++y)
        for (int x = area.x0; x < area.x1; ++x)
            if (is(x, y)) {
                ++out.count;
                out.box.x0 = std::min(out.box.x0, x);
                out.box.y0 = std::min(out.box.y0, y);
                out.box.x1 = std::max(out.box.x1, x + 1);
                out.box.y1 = std::max(out.box.y1, y + 1);
            }
    return out;
}

// What moves by itself between two pictures of the same still view (smoke, the turning fruit), a
// little widened: no ink is looked for there.
struct Mask {
    std::uint32_t width = 0;
    std::vector<bool> moving;
    bool at(int x, int y) const { return moving[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)]; }
};

Mask moving(const Picture& a, const Picture& b, int widen = 12);

// Pixels of `area` unlike the picture `before` at the same place.
std::size_t changed(const Picture& before, const Picture& p, Rect area, int by = 40);
// The pixels of `area` unlike its surroundings: the colours that fill at least a tenth of a band
// `margin` wide around the area are its background.
Ink unlike_around(const Picture& p, Rect area, int margin = 12);
void expect_ink(const Picture& p, const std::string& what, Rect area, std::size_t at_least);

// The pause panel's border box: the outermost columns and rows that hold long runs of the
// border's colour.
std::optional<Rect> border_box(const Picture& p);

struct Scale {
    int x = 1, y = 1;
};

// The text scale of a window this high: whole steps of 240 lines, the width two thirds of that.
Scale scale_of(const Picture& p);

void write_png(const fs::path& path, const Picture& p);

// ---- Reading the texts. ----

namespace st = screen_text;

// The program's own bitmap fonts.
struct Glyphs {
    const render::font::FontAtlas& big;
    const render::font::FontAtlas& small;
};

using Tint = client::font::Rgb;

st::Template zkr(const Glyphs& g, client::font::FontKind kind, std::string_view text, float sx, float sy, Tint top, Tint bottom);
st::Box box(Rect r);
// Every text reads, and no two meet.
void expect_read(const std::string& picture, const std::vector<st::Reading>& texts);
// The first of the looks that reads in the area: a row is drawn in one look when selected and
// in another when not.
st::Reading read_any(const Picture& p, const std::vector<st::Template>& looks, st::Box area);

// ---- The menus, the console and the loading screens (screens_menus.cpp). ----

std::optional<Rect> check_panel(const std::string& name, const Picture& before, const Mask& still, const Picture& p,
                                std::size_t min_rows, bool centred_rows);
void check_about(const Picture& before, const Mask& still, const Picture& p);
void check_loading(const std::string& prefix, const Picture& before, const std::map<std::string, Picture>& shots);
void check_track_panel(const Picture& p);
void read_panel(const std::string& name, const Picture& p, const Glyphs& g, const std::string& title,
                const std::vector<std::string>& rows);
void read_about(const std::string& name, const Picture& p, const Glyphs& g, const Script::AboutState& a);

// ---- The lobby and the race (screens_race.cpp). ----

void check_roster(const Picture& before, const Picture& p);
void check_lights(const Picture& lit, const Picture& gone, std::int32_t c);
void check_hud(const Picture& p, const std::vector<const Picture*>& all);
void check_names(const Picture& p, const std::vector<TagPlace>& tags);
void check_tracker(const Picture& before, const Picture& p, const TrackerPlace& t);
void check_wrong_way(const std::map<std::string, Picture>& shots);
void read_finish(const Picture& p, const Glyphs& g, const Script::Finish& f);
void read_debug(const Picture& p, std::int16_t reserves);

// ---- Every text on the race screen (screens_texts.cpp). ----

// Every text the window showed in the picture `name` is read where the layout put it, in the two
// frames the picture may show, and no two stand less than a space apart on a line or meet; the
// debug display keeps a space from everything else in every direction, and the console's corner,
// which the console draws over the HUD, is looked at only against the debug display.
void read_every_text(const std::string& name, const Picture& p, const Glyphs& g, const std::vector<std::vector<HudText>>& frames);

}  // namespace screens
