#pragma once
// What each HUD element shows, as plain functions of the race and the lobby's record, so that the
// element plugins only copy the results into their nodes and tests read the figures directly.
// Integer figures follow the game's arithmetic (32-bit, wrapping where it wrapped, truncating
// division); the few float formulas are single precision as the elements use them.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/race.hpp"
#include "loader/level.hpp"
#include "race/race.hpp"
#include "vehicle/driver.hpp"

namespace client::speedometer {

// The needle's 12-bit angle for needle speed `a`, top speed `b` and boost headroom `c`.
std::int32_t needle_angle(std::int16_t a, std::int16_t b, std::int16_t c);

enum class Stage : std::uint8_t { Blue, Green, Yellow, Red };
struct JumpMeter {
    float bar = 0.0f;  // logical pixels
    Stage stage = Stage::Blue;
    std::array<std::uint8_t, 3> digits{};  // seconds, tenths, hundredths
    bool operator==(const JumpMeter&) const = default;
};
JumpMeter jump_meter(std::int16_t q);

}  // namespace client::speedometer

namespace client::slide_meter {

struct SlideFill {
    float width = 0.0f;
    bool red = false;
    bool operator==(const SlideFill&) const = default;
};
// Room left `x`, full room `y` and warning level `w` (both in 32nds).
SlideFill slide_fill(std::int16_t x, std::uint8_t y, std::uint8_t w);

}  // namespace client::slide_meter

namespace client::hud {

inline constexpr std::uint32_t ACTION_FINISHED = 0x02000000;
inline constexpr std::uint32_t ACTION_WRONG_WAY = 0x100;

// "{} (bot)" with the racer's name, "?" past the table.
std::string bot_name(std::uint8_t character);

// The lobby record's racers: players (their brain bots last), then the retail bots.
std::string slot_name(const lobby::LobbyRace& r, std::size_t slot);
std::string slot_key(const lobby::LobbyRace& r, std::size_t slot);
std::vector<std::uint8_t> slot_characters(const lobby::LobbyRace& r);
std::size_t slot_count(const lobby::LobbyRace& r);
// The slot whose figures are shown: the own slot while racing, else the watched one.
std::uint32_t highlighted_slot(const lobby::LobbyRace& r);

}  // namespace client::hud

namespace client::leaderboard {

// Slots by rank read unsigned (no position after every position), ties by slot.
std::vector<std::uint64_t> standings_order(std::span<const race::KartSim> karts);
// The slots that stand higher in `now` than in `before`: the ones that pulse.
std::vector<std::uint64_t> overtakers(std::span<const std::uint64_t> before, std::span<const std::uint64_t> now);
// Portrait tint (r, g, b) over 128 for a damage colour timer.
std::array<std::int32_t, 3> damage_tint(std::int16_t timer);
// Top and bottom colours of place label `k` with `finished` racers done.
std::pair<std::array<std::uint8_t, 3>, std::array<std::uint8_t, 3>> place_label_colours(std::uint64_t k,
                                                                                          std::uint64_t finished);

}  // namespace client::leaderboard

namespace client::portrait_row {

// Icon ids of the sixteen racer portraits, by character.
inline constexpr std::array<std::uint32_t, 16> PORTRAIT_ICON_IDS = {32, 33, 34, 35, 36, 37, 38, 39,
                                                                    43, 41, 40, 42, 44, 53, 54, 55};
// "{} ms", truncated.
std::string ping_text(std::chrono::nanoseconds round_trip);
std::uint32_t portrait_cell(std::uint8_t character);

}  // namespace client::portrait_row

namespace client::drive::overlay {

struct FrameStats {
    std::optional<double> fps;
    std::optional<double> frame_ms;
};
// The debug readout of kart `d`.
std::string debug_readout(const vehicle::Driver& d, const FrameStats& stats,
                          const std::optional<std::string>& public_lobby, std::string_view version);
std::string reserves_text(const vehicle::Driver& d, bool debug_hud);

}  // namespace client::drive::overlay

namespace client::place {

// The place shown for rank `rank`, or none (no place, no lobby race, no picture for it).
std::optional<std::uint32_t> shown_place(std::int16_t rank, bool lobby_race, std::size_t digit_pictures);
inline float digit_width(std::uint32_t pixels) { return static_cast<float>(pixels) * 0.25f * 1.25f * 2.0f; }
inline float digit_height(std::uint32_t pixels) { return static_cast<float>(pixels) * 0.25f * 3.0f; }

}  // namespace client::place

namespace client::laps {

// "{}:{:02}:{:02}" of a time in race clock units; below 1 as 0.
std::string time_text(std::int32_t t);
struct LapFigures {
    std::vector<std::int32_t> times;
    std::int32_t total = 0;
    std::string counter;
    bool operator==(const LapFigures&) const = default;
};
LapFigures lap_figures(const race::Race& race, std::size_t slot);

}  // namespace client::laps

namespace client::wrong_way {

bool wrong_way_shown(const race::Race& race, std::size_t slot, bool pause_open);

}  // namespace client::wrong_way

namespace client::lights {

struct LightsView {
    float slide = 0.0f;
    bool shown = false;
    float top = 0.0f;  // logical pixels
    std::uint32_t lit = 0;
    bool operator==(const LightsView&) const = default;
};
// `overstep` is the fixed clock's overstep over its step, 0 to 1; `active` a loaded lobby race
// without a pending restart.
LightsView lights_view(std::int32_t countdown, std::uint32_t frame, std::uint32_t countdown_start, float overstep,
                       bool active);
// The strip rows lamp `i` shows with `lit` lamps lit: (y0, y1).
std::pair<float, float> lamp_rows(std::uint64_t i, std::uint32_t lit);

}  // namespace client::lights

namespace client::weapon {

struct WeaponView {
    std::optional<std::uint32_t> cell;
    bool visible = false;
    std::string count;
    bool operator==(const WeaponView&) const = default;
};
WeaponView weapon_view(const vehicle::Driver& d, std::uint32_t frame, float elapsed_seconds);

struct ShineView {
    std::array<bool, 2> shown{};
    float brightness = 1.0f;
};
ShineView shine_view(const vehicle::Driver& d, float elapsed_seconds);

}  // namespace client::weapon

namespace client::minimap {

struct MapView {
    std::int16_t x_end = 0, z_end = 0, x_start = 0, z_start = 0;
    std::int16_t map_width = 0, map_height = 0, origin_x = 0, origin_y = 0;
    std::uint16_t orientation = 0;
    std::int16_t single_icon = 0;
    bool operator==(const MapView&) const = default;
};

// Racer colours by character (red, green, blue); entry 16 is the blink colour.
inline constexpr std::array<std::array<std::uint8_t, 3>, 17> DOT_COLOURS = {{
    {0, 102, 245}, {246, 0, 0},    {91, 220, 0},   {245, 0, 245},   {169, 0, 255},   {170, 204, 0},
    {0, 230, 230}, {85, 0, 255},   {64, 96, 128},  {230, 211, 0},   {255, 127, 0},   {204, 151, 71},
    {64, 191, 255}, {255, 255, 255}, {128, 128, 128}, {128, 230, 80}, {255, 255, 255},
}};
inline std::uint32_t dot_colour_word(std::size_t i) {
    return DOT_COLOURS[i][0] | (std::uint32_t{DOT_COLOURS[i][1]} << 8) | (std::uint32_t{DOT_COLOURS[i][2]} << 16);
}

// Map pixel of the level point (x, z) in level units.
std::array<std::int32_t, 2> map_position(const MapView& v, std::int32_t x, std::int32_t z);
// The dot's top-left corner in the picture node of w x h pixels, in logical pixels.
std::array<float, 2> dot_corner(std::array<std::int32_t, 2> map, std::uint32_t w, std::uint32_t h);
// Which of the 17 images a kart's dot shows, and whether from the followed set.
struct DotImage {
    std::size_t index = 0;
    bool followed = false;
    bool operator==(const DotImage&) const = default;
};
DotImage dot_image(std::uint8_t character, bool viewed, std::uint32_t frame);

}  // namespace client::minimap

namespace client::pomru_icon {

// The centre of the flying fruit between `start` and `target` for the fruit cooldown and the
// fixed clock's overstep fraction.
std::array<float, 2> flight_centre(std::array<float, 2> start, std::array<float, 2> target, std::int16_t cooldown,
                                   float overstep);

}  // namespace client::pomru_icon

namespace client::names {

bool depth_shown(float d);
float tag_scale(float pixels);

}  // namespace client::names

namespace client::toast {

// Logical pixels per font pixel for a toast of nominal `size`.
std::pair<float, float> bitmap_scale(float size);
// The lines a toast shows in the bitmap font, or none when it must use the engine's text.
std::optional<std::vector<std::string>> bitmap_lines(std::string_view text);
// The fade factor with `remaining_ms` left: 1 down to 0 over the last 300 ms.
float fade(std::uint64_t remaining_ms);
// Top and bottom tints of an sRGB colour.
std::pair<std::array<std::uint8_t, 3>, std::array<std::uint8_t, 3>> tints(float r, float g, float b);

}  // namespace client::toast
