/*
 * Computes the numbers, texts, colours and picture choices that the race display shows, from race
 * state passed in by the caller. Nothing is kept between calls: blinking, rolling and sliding come
 * from the frame number, the elapsed seconds or the step's overstep, so equal arguments give equal
 * results. The namespaces stand apart, one for each display element, and share mainly the flag
 * bits of `hud`. Out-of-range characters and states are mostly mapped to a fallback, while
 * functions that index by slot or kart rely on the caller unless they test it.
 */
#include "client/common/figures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "client/data/racer_names.hpp"
#include "math/fixed.hpp"
#include "render/font.hpp"
#include "render/weapons.hpp"
#include "util/unicode.hpp"
#include "util/int.hpp"

namespace client::speedometer {

// The scale has two pieces that meet at 2432 where `a` equals `b`: up to there it uses the range
// 3472 to 2432, beyond it 2432 to 1792. Both ends pass through the same `k`, whose integer steps
// would otherwise put the joint out of line; k(2560) is 10 * 108000 / 64000, so 16.
std::int32_t needle_angle(std::int16_t a, std::int16_t b, std::int16_t c) {
    const auto k = [](std::int32_t x) { return ((x >> 8) * 108000) / 64000; };
    const std::int32_t v = k(a);
    if (a <= b) return math::remap(v, 0, k(b), 3472, 2432);
    return math::remap(v, k(b), k(std::int32_t{b} + c), 2432, 1792);
}

// Reads 960 units as 1.00 on the digits. For 1000 the bar is 3 * 15 = 45, the stage is Yellow (960
// to 1439), and the digits are 1, 0 and 4. A negative value gives an empty bar, Blue and zeros;
// the bar ends at 111.
JumpMeter jump_meter(std::int16_t q16) {
    const std::int32_t q = q16;
    JumpMeter m;
    m.bar = static_cast<float>(3 * std::clamp(q * 38 / 2400, 0, 37));
    m.stage = q < 640 ? Stage::Blue : q < 960 ? Stage::Green : q < 1440 ? Stage::Yellow : Stage::Red;
    m.digits = {static_cast<std::uint8_t>(std::clamp(q / 960, 0, 9)),
                static_cast<std::uint8_t>(std::clamp((q % 960) / 96, 0, 9)),
                static_cast<std::uint8_t>(std::clamp(((q % 96) * 100) / 960, 0, 9))};
    return m;
}

}  // namespace client::speedometer

namespace client::slide_meter {

// The bar grows as `x` falls towards 0. With x = 320 and y = 20 the quotient is 15680 / 640 = 24,
// so the width is 2 * (49 - 24) = 50. The clamp limits it to 0 to 96, and `y` = 0 is taken out
// first because it is the divisor. An `x` of 0 has no width although `red` is then true.
SlideFill slide_fill(std::int16_t x, std::uint8_t y, std::uint8_t w) {
    SlideFill f;
    if (x == 0) f.width = 0.0f;
    else if (y == 0) f.width = 96.0f;
    else f.width = static_cast<float>(2 * std::clamp(49 - (std::int32_t{x} * 49) / (std::int32_t{y} * 32), 0, 48));
    f.red = !(std::int32_t{w} * 32 < x);
    return f;
}

}  // namespace client::slide_meter

namespace client::hud {

std::string bot_name(std::uint8_t character) {
    return fmt::format("{} (bot)", character < RACER_NAMES.size() ? RACER_NAMES[character] : std::string_view("?"));
}

std::size_t slot_count(const lobby::LobbyRace& r) { return r.characters.size() + r.retail.characters.size(); }

// Slots number the entries of `characters` first and those of `retail` after them. A slot without
// a stored name, or past both lists, gives an empty string.
std::string slot_name(const lobby::LobbyRace& r, std::size_t slot) {
    const std::size_t h = r.characters.size();
    if (slot < h) return slot < r.names.size() ? r.names[slot] : std::string();
    if (slot - h < r.retail.characters.size()) return bot_name(r.retail.characters[slot - h]);
    return {};
}

std::string slot_key(const lobby::LobbyRace& r, std::size_t slot) {
    // The last `brain_bots` entries of `characters` have no key: with 5 entries and 2 of them
    // bots, just slots 0 to 2 can give one. The min keeps the unsigned subtraction from wrapping.
    const std::size_t humans = r.characters.size() - std::min<std::size_t>(r.brain_bots, r.characters.size());
    return slot < humans && slot < r.keys.size() ? r.keys[slot] : std::string();
}

std::vector<std::uint8_t> slot_characters(const lobby::LobbyRace& r) {
    std::vector<std::uint8_t> out = r.characters;
    out.insert(out.end(), r.retail.characters.begin(), r.retail.characters.end());
    return out;
}

std::uint32_t highlighted_slot(const lobby::LobbyRace& r) {
    // An own slot outside `characters` means there is no own kart to mark, so the viewed slot is
    // taken.
    return r.own_slot < r.characters.size() ? r.own_slot : r.view_slot;
}

}  // namespace client::hud

namespace client::leaderboard {

std::vector<std::uint64_t> standings_order(std::span<const race::KartSim> karts) {
    std::vector<std::uint64_t> order(karts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
        // As unsigned, a negative rank sorts behind the others (-1 becomes 65535). The stable sort
        // leaves equal ranks in kart order, so ties do not flicker between calls.
        return static_cast<std::uint16_t>(karts[a].driver.driver_rank) <
               static_cast<std::uint16_t>(karts[b].driver.driver_rank);
    });
    return order;
}

// Gives the karts whose index fell, in their new order: from {0, 1, 2} to {2, 0, 1} it is just 2.
// A kart missing from `before` has no old place to compare and is left out.
std::vector<std::uint64_t> overtakers(std::span<const std::uint64_t> before, std::span<const std::uint64_t> now) {
    std::vector<std::uint64_t> out;
    for (std::size_t j = 0; j < now.size(); ++j) {
        auto it = std::find(before.begin(), before.end(), now[j]);
        if (it != before.end() && j < static_cast<std::size_t>(it - before.begin())) out.push_back(now[j]);
    }
    return out;
}

// Positive timers shift the tint to red, negative ones to green: 10 gives {175, 80, 80}, -10 gives
// {80, 175, 80}. The channels stay within 0 to 255 for timers from -30 to 30.
std::array<std::int32_t, 3> damage_tint(std::int16_t timer) {
    const std::int32_t d = timer;
    if (d > 0) return {135 + 4 * d, 120 - 4 * d, 120 - 4 * d};
    if (d < 0) return {120 + 4 * d, 135 - 4 * d, 120 + 4 * d};
    return {128, 128, 128};
}

std::pair<std::array<std::uint8_t, 3>, std::array<std::uint8_t, 3>> place_label_colours(std::uint64_t k,
                                                                                          std::uint64_t finished) {
    if (k < finished) return {{255, 112, 32}, {200, 24, 16}};
    return {{255, 255, 255}, {176, 176, 176}};
}

}  // namespace client::leaderboard

namespace client::portrait_row {

std::string ping_text(std::chrono::nanoseconds round_trip) {
    // The cast drops the fraction, so 1.9 ms reads "1 ms".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(round_trip).count();
    return fmt::format("{} ms", ms);
}

std::uint32_t portrait_cell(std::uint8_t character) { return std::min<std::uint32_t>(character, 15); }

}  // namespace client::portrait_row

namespace client::drive::overlay {

namespace {

// Indexed by the numeric value of `phys_state`, so the order must follow that enum; a value past
// the end is shown as "?". `DRIFT_NAMES` is tied to `last_drift_end` in the same way.
constexpr std::array<std::string_view, 11> PHYS_NAMES = {"Driving",    "SlamWall", "FreezeVShift", "PowerSlide",
                                                         "SpinFirst",  "SpinLast", "SpinStop",     "MaskGrab",
                                                         "PlantEaten", "RevEngine", "Tumble"};
constexpr std::array<std::string_view, 5> DRIFT_NAMES = {"SwitchWayLimit", "TooSlow", "WallScrape", "Brake",
                                                         "ButtonReleased"};

}  // namespace

std::string debug_readout(const vehicle::Driver& d, const FrameStats& stats,
                          const std::optional<std::string>& public_lobby, std::string_view version) {
    // Needs both figures. Without them the first line is empty, but its line break remains, so the
    // lines below keep their height.
    const std::string first =
        stats.fps && stats.frame_ms ? fmt::format("{:5.1f} fps  {:5.2f} ms", *stats.fps, *stats.frame_ms) : "";
    const auto phys = static_cast<std::size_t>(d.phys_state);
    const std::string_view state = phys < PHYS_NAMES.size() ? PHYS_NAMES[phys] : std::string_view("?");
    const std::string airborne = (d.actions_flag_set & 1) == 0 ? "  airborne" : "";
    const std::string wall = d.wall_rub_timer != 0 ? "  wall" : "";
    const std::string meter = d.phys_state == vehicle::PhysState::PowerSlide
                                  ? fmt::format("  meter {} boosts {}", d.turbo_meter_room_left, d.num_boosts_success)
                                  : "";
    std::string drift;
    if (d.last_drift_end) {
        const auto e = static_cast<std::size_t>(*d.last_drift_end);
        drift = fmt::format("  last drift ended: {}", e < DRIFT_NAMES.size() ? DRIFT_NAMES[e] : std::string_view("?"));
    }
    const std::string lobby = public_lobby ? fmt::format("\nlobby \"{}\" (public)", *public_lobby) : "";
    return fmt::format("{}\nspeed {:5}  {}{}{}{}{}{}\nbuild {}", first, d.speed_approx, state, airborne, wall, meter,
                       drift, lobby, version);
}

std::string reserves_text(const vehicle::Driver& d, bool debug_hud) {
    return debug_hud ? fmt::format("\nReserves: {}", d.reserves) : std::string();
}

}  // namespace client::drive::overlay

namespace client::place {

std::optional<std::uint32_t> shown_place(std::int16_t rank, bool lobby_race, std::size_t digit_pictures) {
    // Place n needs n digit pictures: rank 2 is shown as 3 and asks for at least three. The sign
    // is tested first, because the cast would turn a negative rank into a huge size.
    if (rank < 0 || !lobby_race || digit_pictures < static_cast<std::size_t>(rank) + 1) return std::nullopt;
    return static_cast<std::uint32_t>(rank) + 1;
}

}  // namespace client::place

namespace client::laps {

std::string time_text(std::int32_t t) {
    if (t < 1) t = 0;
    // Minutes, seconds and hundredths of a time in milliseconds, cut and not rounded: 83456 gives
    // "1:23:45".
    return fmt::format("{}:{:02}:{:02}", t / 60000, (t / 1000) % 60, (t % 1000) / 10);
}

// `slot` must be valid for both the karts and the lap times. While the kart drives, the running
// lap is added behind the finished ones and the total is the race clock. Once it has finished, the
// total is the sum of its laps, so it stands still while the clock runs on for others.
LapFigures lap_figures(const race::Race& race, std::size_t slot) {
    LapFigures f;
    const vehicle::Driver& d = race.karts[slot].driver;
    const auto& done = race.records.lap_times[slot];
    f.times = done;
    if ((d.actions_flag_set & hud::ACTION_FINISHED) != 0) {
        for (std::int32_t t : done) f.total = util::wadd(f.total, t);
    } else {
        f.times.push_back(util::wsub(race.records.race_time, d.lap_time));
        f.total = race.records.race_time;
    }
    // The index counts from 0. The cap holds the counter at "3/3" when the index moves past the
    // last of 3 laps.
    const auto shown = std::min<std::uint8_t>(static_cast<std::uint8_t>(d.lap_index + 1), race.records.laps);
    f.counter = fmt::format("{}/{}", shown, race.records.laps);
    return f;
}

}  // namespace client::laps

namespace client::wrong_way {

bool wrong_way_shown(const race::Race& race, std::size_t slot, bool pause_open) {
    if (race.records.laps == 255 || slot >= race.karts.size() || pause_open) return false;
    const vehicle::Driver& d = race.karts[slot].driver;
    // Bit 7 of the race time blinks the sign, 128 units off and 128 on: hidden at 100, shown at
    // 200. The distance threshold keeps a short roll backwards from raising it.
    return (d.actions_flag_set & hud::ACTION_WRONG_WAY) != 0 && d.distance_driven_backwards > 500 &&
           (static_cast<std::uint32_t>(race.records.race_time) & 128) != 0;
}

}  // namespace client::wrong_way

namespace client::lights {

LightsView lights_view(std::int32_t countdown, std::uint32_t frame, std::uint32_t countdown_start, float overstep,
                       bool active) {
    LightsView v;
    // The overstep moves the picture on between fixed steps, 32 countdown units for a whole one.
    // It is left out before the countdown starts and after it has run out, where the value is not
    // to be carried further.
    const float f = frame < countdown_start || countdown < -959 ? 0.0f : overstep;
    const float c = static_cast<float>(countdown) - 32.0f * f;
    // The smaller of two ramps: in from 3840 down to 3360, out from -480 to -960, and 1 between
    // them. At c = 3600 the slide is 0.5, which puts `top` at 12, between -96 (hidden) and 120
    // (fully in).
    if (active) v.slide = std::min(1.0f, std::max(0.0f, std::min((3840.0f - c) / 480.0f, (c + 960.0f) / 480.0f)));
    v.shown = v.slide > 0.0f;
    v.top = 3.0f * (40.0f - 72.0f * (1.0f - v.slide));
    // One more lamp at each threshold: 2880 lights one, 1920 two, 960 three and 0 all four. It
    // reads the whole countdown, not `c`, so lamps change on fixed steps.
    v.lit = (countdown < 2881 ? 1u : 0u) + (countdown < 1921 ? 1u : 0u) + (countdown < 961 ? 1u : 0u) +
            (countdown <= 0 ? 1u : 0u);
    return v;
}

std::pair<float, float> lamp_rows(std::uint64_t i, std::uint32_t lit) {
    // Lamp 3 has its own pair of rows starting at 64, the others share the pair at 0; the lit
    // picture lies 32 below the unlit one.
    const float y0 = (i == 3 ? 64.0f : 0.0f) + (i < lit ? 32.0f : 0.0f);
    return {y0, y0 + 32.0f};
}

}  // namespace client::lights

namespace client::weapon {

namespace {

std::uint32_t saturate_u32(float v) {
    // Written as a negation so that NaN gives 0 too. The conversion below is undefined outside the
    // target's range, and the float 4294967295.0f is really 2^32, so `>=` catches the first value
    // that does not fit.
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// Bits 0, 3, 6 and 7 of 201 are set, so characters 0, 3, 6 and 7 get icon 12 and 1, 2, 4 and 5 get
// 50. The modulo keeps the shift below the width of the type.
std::uint32_t item7_icon(std::uint8_t character) { return ((201u >> (character % 32)) & 1) != 0 ? 12 : 50; }

}  // namespace

WeaponView weapon_view(const vehicle::Driver& d, std::uint32_t frame, float elapsed_seconds) {
    WeaponView v;
    const std::uint8_t i = d.held_item_id;
    std::optional<std::uint32_t> icon;
    if (i == 16) {
        const std::uint32_t s = saturate_u32(elapsed_seconds * 15.0f);
        // Picks a new item 15 times a second without stored random state. Taking the high half of
        // the product scatters neighbouring steps: step 0 gives item 0, and step 1 gives 40503 %
        // 11 = 1.
        const std::uint32_t h = util::wmul(s, 0x9E3779B1u) >> 16;
        constexpr std::array<std::uint32_t, 11> ITEMS = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11};
        const std::uint32_t item = ITEMS[h % 11];
        icon = item == 7 ? item7_icon(d.character) : item + 5;
    } else if (i == 7) {
        // Tested before the general case, which would give 12 for every character. Item 15 matches
        // no branch and leaves the icon empty.
        icon = item7_icon(d.character);
    } else if (i != 15) {
        icon = std::uint32_t{i} + 5;
        if (d.num_pomrus >= 10 && (i == 3 || i == 4 || i == 6)) icon = i == 3 ? 20u : (i == 4 ? 21u : 23u);
    }
    v.cell = icon ? render::weapons::icon_cell(*icon) : std::nullopt;
    // A running timer shows the icon on odd frames only; the rolling item 16 is exempt.
    if (i != 16 && d.no_item_timer != 0) v.visible = (frame & 1) != 0 && v.cell.has_value();
    else v.visible = v.cell.has_value();
    if (i != 16 && d.num_held_items != 0) v.count = fmt::format("{}", d.num_held_items);
    return v;
}

ShineView shine_view(const vehicle::Driver& d, float elapsed_seconds) {
    ShineView v;
    float rate = 30.0f * 256.0f;
    if (d.num_pomrus >= 10 && (d.actions_flag_set & hud::ACTION_FINISHED) == 0) {
        if (d.held_item_id == 15) {
            v.shown = {false, true};
        } else {
            v.shown = {true, true};
            rate *= 2.0f;
        }
    }
    // 4096 steps make one sine period, and the absolute value halves that: 7680 steps a second are
    // 3.75 pulses, or 7.5 at the doubled rate. Brightness runs from 0.5 at p = 0 to 1 at p = 1024.
    const std::uint32_t p = saturate_u32(elapsed_seconds * rate) % 4096;
    v.brightness = (1.0f + std::fabs(std::sin(2.0f * std::numbers::pi_v<float> * float(p) / 4096.0f))) / 2.0f;
    return v;
}

}  // namespace client::weapon

namespace client::minimap {

namespace {

// a / b truncated, 0 where the division has no value.
std::int32_t q(std::int32_t a, std::int32_t b) {
    // The lowest value divided by -1 does not fit the type and would be undefined, like division
    // by 0.
    if (b == 0 || (a == std::numeric_limits<std::int32_t>::min() && b == -1)) return 0;
    return a / b;
}

}  // namespace

// Only the extents of x and z enter, not their starts, so world 0 lands on the origin, 16 above
// `origin_y`. In orientation 0, with an extent of 1000 and a map width of 100, x = 250 lies 25 to
// the right. Orientations 1 and 3 swap the axes, 2 reverses both, and values above 3 count as 3.
std::array<std::int32_t, 2> map_position(const MapView& v, std::int32_t x, std::int32_t z) {
    using util::wmul;
    const std::int32_t sx = std::int32_t{v.x_end} - v.x_start, sz = std::int32_t{v.z_end} - v.z_start;
    const std::int32_t mw = v.map_width, mh2 = 2 * std::int32_t{v.map_height};
    const std::int32_t ox = v.origin_x, oy = std::int32_t{v.origin_y} - 16;
    switch (std::min<std::uint16_t>(v.orientation, 3)) {
        case 0: return {ox + q(wmul(x, mw), sx), oy + q(wmul(z, mh2), sz)};
        case 1: return {ox - q(wmul(z, mw), sz), oy + q(wmul(x, mh2), sx)};
        case 2: return {ox - q(wmul(x, mw), sx), oy - q(wmul(z, mh2), sz)};
        default: return {ox + q(wmul(z, mw), sz), oy - q(wmul(x, mh2), sx)};
    }
}

std::array<float, 2> dot_corner(std::array<std::int32_t, 2> m, std::uint32_t w, std::uint32_t h) {
    // The sizes are made signed first, so that a dot left of or above the zero point gets a
    // negative corner and does not wrap.
    return {static_cast<float>((m[0] + static_cast<std::int32_t>(w) - 500) * 2),
            static_cast<float>((m[1] + static_cast<std::int32_t>(h) - 195) * 3)};
}

DotImage dot_image(std::uint8_t character, bool viewed, std::uint32_t frame) {
    const std::size_t c = std::min<std::uint8_t>(character, 15);
    if (!viewed) return {c, false};
    // The viewed kart's dot alternates every two frames between its own picture and picture 16.
    return {(frame & 2) != 0 ? c : 16, true};
}

}  // namespace client::minimap

namespace client::pomru_icon {

std::array<float, 2> flight_centre(std::array<float, 2> start, std::array<float, 2> target, std::int16_t cooldown,
                                   float overstep) {
    // Runs from 1 at a cooldown of 5 (at `start`) to 0 (at `target`): cooldown 3 with overstep 0.5
    // is halfway. The max stops the overstep from carrying it past the target.
    const float p = std::max(static_cast<float>(cooldown) - overstep, 0.0f) / 5.0f;
    return {target[0] + (start[0] - target[0]) * p, target[1] + (start[1] - target[1]) * p};
}

}  // namespace client::pomru_icon

namespace client::names {

bool depth_shown(float d) { return d >= 150.0f && d < 3200.0f; }
float tag_scale(float pixels) { return std::min(30.0f, std::max(14.0f, pixels)) / 30.0f; }

}  // namespace client::names

namespace client::toast {

std::pair<float, float> bitmap_scale(float size) {
    // The horizontal scale is a whole number of at least 1: size 28 gives {2, 3}, size 20 gives
    // {1, 1.5}.
    const float a = std::max(1.0f, std::round(2.0f * size / 28.0f));
    return {a, 1.5f * a};
}

// No value means the bitmap font cannot show the text: it is blank, is not valid UTF-8, or has a
// character without a glyph in 0 to 63. Blank lines are dropped, but a returned list has at least
// one line, since fully blank text was refused first.
std::optional<std::vector<std::string>> bitmap_lines(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f'; };
    if (std::all_of(text.begin(), text.end(), space)) return std::nullopt;
    const auto wide = util::decode_utf8(text);
    if (!wide) return std::nullopt;
    for (char32_t c : *wide) {
        if (c == U'\n' || c == U' ') continue;
        const auto g = render::font::glyph_index(c);
        if (!g || *g > 63) return std::nullopt;
    }
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!std::all_of(line.begin(), line.end(), space)) lines.emplace_back(line);
        at = end + 1;
    }
    return lines;
}

// Full until the last 300 ms, then falling evenly: 150 ms left gives 0.5.
float fade(std::uint64_t remaining_ms) { return std::min(static_cast<float>(remaining_ms) / 300.0f, 1.0f); }

// The second colour is the first at 176/255 brightness, so white pairs with 176 grey. Clamping
// before the cast keeps channels outside 0 to 1 from overflowing the byte.
std::pair<std::array<std::uint8_t, 3>, std::array<std::uint8_t, 3>> tints(float r, float g, float b) {
    const auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v * 255.0f), 0.0f, 255.0f)); };
    constexpr float SHADE = 176.0f / 255.0f;
    return {{byte(r), byte(g), byte(b)}, {byte(r * SHADE), byte(g * SHADE), byte(b * SHADE)}};
}

}  // namespace client::toast
