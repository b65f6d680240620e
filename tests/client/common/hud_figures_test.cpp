/*
 * Pins the numbers, texts and visibility flags that the race display derives from game state, with
 * expected values worked out by hand. Most tests feed a table of inputs to one function and
 * compare the result, with rows placed on both sides of a threshold or beyond a limit. Others fill
 * in a driver, lobby or synthetic race and then change a few fields between calls, so later
 * assertions in a test depend on the values left by earlier ones.
 */
#include <gtest/gtest.h>

#include "client/common/figures.hpp"

namespace {

using namespace std::chrono_literals;

// Builds a three-lap race whose records cover the same number of slots as its kart list, because
// the tests index both by slot.
race::Race synthetic_race(std::size_t karts) {
    race::Race r;
    r.karts.resize(karts);
    r.records = vehicle::LapRecords(karts, 3);
    return r;
}

TEST(Speedometer, NeedleAngles) {
    // Up to 12800 the angle falls evenly from 3472 to 2432, so 6400 gives the midpoint 2952. From
    // there to 12800 + 2560 it falls to 1792, but not evenly: 14080 gives 2131, not the midpoint
    // 2112. Inputs outside the range hold the end angles, and small steps are lost, as 255 and
    // 12900 show.
    const std::vector<std::pair<std::int16_t, std::int32_t>> cases = {
        {0, 3472}, {255, 3472}, {6400, 2952}, {12800, 2432}, {12900, 2432}, {14080, 2131}, {15360, 1792},
        {32767, 1792}, {-512, 3472}};
    for (const auto& [a, want] : cases) EXPECT_EQ(client::speedometer::needle_angle(a, 12800, 2560), want) << a;
}

TEST(Speedometer, JumpBarStagesAndDigits) {
    using client::speedometer::Stage;
    struct Case {
        std::int16_t q;
        float bar;
        Stage stage;
        std::array<std::uint8_t, 3> digits;
    };
    // The digits are q / 960 with two decimals, cut off and not rounded: 1000 / 960 is 1.041,
    // shown as 1, 0, 4. Only the whole part is capped at 9, so 32767, which is 34.13, shows 9, 1,
    // 3. The stage follows q and not the bar, since 639 and 640 share a bar of 30 but differ in
    // colour. The bar stops at 111.
    for (const Case& c : {Case{0, 0, Stage::Blue, {0, 0, 0}}, Case{639, 30, Stage::Blue, {0, 6, 6}},
                          Case{640, 30, Stage::Green, {0, 6, 6}}, Case{960, 45, Stage::Yellow, {1, 0, 0}},
                          Case{1000, 45, Stage::Yellow, {1, 0, 4}}, Case{1440, 66, Stage::Red, {1, 5, 0}},
                          Case{2336, 108, Stage::Red, {2, 4, 3}}, Case{2337, 111, Stage::Red, {2, 4, 3}},
                          Case{-100, 0, Stage::Blue, {0, 0, 0}}, Case{9600, 111, Stage::Red, {9, 0, 0}},
                          Case{32767, 111, Stage::Red, {9, 1, 3}}}) {
        SCOPED_TRACE(c.q);
        const auto m = client::speedometer::jump_meter(c.q);
        EXPECT_FLOAT_EQ(m.bar, c.bar);
        EXPECT_EQ(m.stage, c.stage);
        EXPECT_EQ(m.digits, c.digits);
    }
}

TEST(SlideMeter, WidthsAndColours) {
    struct Case {
        std::int16_t x;
        std::uint8_t y;
        float width;
        bool red;
    };
    // The bar widens as x falls, from 0 at 320 to the full 96 at 1. Exactly 0 is a special case
    // that empties the bar yet stays red, while -5 still gives a full one. A y of 0 would leave no
    // range to divide by, and gives a full red bar.
    for (const Case& c : {Case{320, 10, 0, false}, Case{200, 10, 38, false}, Case{96, 10, 70, true}, Case{1, 10, 96, true},
                          Case{0, 10, 0, true}, Case{500, 10, 0, false}, Case{50, 0, 96, true}, Case{-5, 10, 96, true}}) {
        SCOPED_TRACE(c.x);
        const auto f = client::slide_meter::slide_fill(c.x, c.y, 3);
        EXPECT_FLOAT_EQ(f.width, c.width);
        EXPECT_EQ(f.red, c.red);
    }
}

TEST(Leaderboard, OrderPulsesTintsAndLabels) {
    auto race = synthetic_race(4);
    const std::array<std::int16_t, 4> ranks = {1, -1, 1, 0};
    for (std::size_t i = 0; i < 4; ++i) race.karts[i].driver.driver_rank = ranks[i];
    const auto order = client::leaderboard::standings_order(race.karts);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 0, 2, 1}));  // ties by slot, rank -1 last
    // Slot 1 overtakes slot 0: only it pulses.
    EXPECT_EQ(client::leaderboard::overtakers(std::vector<std::uint64_t>{0, 1, 2}, std::vector<std::uint64_t>{1, 0, 2}),
              (std::vector<std::uint64_t>{1}));
    // Plus and minus 30 give pure red and pure green, and 0 gives neutral grey.
    EXPECT_EQ(client::leaderboard::damage_tint(30), (std::array<std::int32_t, 3>{255, 0, 0}));
    EXPECT_EQ(client::leaderboard::damage_tint(-30), (std::array<std::int32_t, 3>{0, 255, 0}));
    EXPECT_EQ(client::leaderboard::damage_tint(0), (std::array<std::int32_t, 3>{128, 128, 128}));
    using Rgb = std::array<std::uint8_t, 3>;
    EXPECT_EQ(client::leaderboard::place_label_colours(1, 2).first, (Rgb{255, 112, 32}));
    EXPECT_EQ(client::leaderboard::place_label_colours(2, 2).second, (Rgb{176, 176, 176}));
}

TEST(Lobby, SlotNamesKeysAndCharacters) {
    // Slots 0 to 2 come from characters and slots 3 and 4 from retail.characters. With one brain
    // bot, slot 2 is the bot: it has an entry in keys but no name.
    client::lobby::LobbyRace r;
    r.characters = {3, 5, 7};
    r.names = {"ann", "bob"};
    r.keys = {"ka", "kb", "kc"};
    r.brain_bots = 1;
    r.retail.characters = {2, 200};
    EXPECT_EQ(client::hud::slot_name(r, 0), "ann");
    EXPECT_EQ(client::hud::slot_name(r, 2), "");
    EXPECT_EQ(client::hud::slot_name(r, 3), "Gronk (bot)");
    // Character 200 has no known name, so a question mark stands in for it, while slot 5 is past
    // the end and gives an empty string.
    EXPECT_EQ(client::hud::slot_name(r, 4), "? (bot)");
    EXPECT_EQ(client::hud::slot_name(r, 5), "");
    EXPECT_EQ(client::hud::slot_key(r, 1), "kb");
    EXPECT_EQ(client::hud::slot_key(r, 2), "");  // a brain bot shows no ping
    EXPECT_EQ(client::hud::slot_characters(r), (std::vector<std::uint8_t>{3, 5, 7, 2, 200}));
    r.own_slot = 9;
    r.view_slot = 2;
    // With own_slot at 9, beyond the five slots, the highlight goes to view_slot.
    EXPECT_EQ(client::hud::highlighted_slot(r), 2u);
}

TEST(PortraitRow, PingTruncatesAndCellsClamp) {
    // The microseconds are cut to whole milliseconds: 1999.9 ms reads 1999, not 2000.
    EXPECT_EQ(client::portrait_row::ping_text(1999900us), "1999 ms");
    EXPECT_EQ(client::portrait_row::ping_text(42ms), "42 ms");
    EXPECT_EQ(client::portrait_row::portrait_cell(15), client::portrait_row::portrait_cell(200));
}

TEST(Overlay, DebugReadoutLines) {
    vehicle::Driver d{};
    d.speed_approx = 7;
    d.phys_state = vehicle::PhysState::PowerSlide;
    d.turbo_meter_room_left = 120;
    d.num_boosts_success = 2;
    d.wall_rub_timer = 3;
    d.last_drift_end = vehicle::DriftEnd::Brake;
    client::drive::overlay::FrameStats stats{59.94, 16.68};
    // The flag word is still 0 here, which is what makes the text say airborne; setting bit 0
    // below removes that word. The speed is padded to five characters, so 7 and -1234 end in the
    // same column.
    EXPECT_EQ(client::drive::overlay::debug_readout(d, stats, std::string("den"), "v0.2.5"),
              " 59.9 fps  16.68 ms\nspeed     7  PowerSlide  airborne  wall  meter 120 boosts 2  last drift ended: "
              "Brake\nlobby \"den\" (public)\nbuild v0.2.5");
    d.actions_flag_set = 1;
    d.speed_approx = -1234;
    d.phys_state = vehicle::PhysState::Driving;
    d.wall_rub_timer = 0;
    d.last_drift_end.reset();
    // Zeroed frame stats leave the first line empty but keep its line break, and a missing lobby
    // name drops the whole lobby line. The meter and boost fields still hold 120 and 2, yet they
    // are not printed once the state is Driving.
    EXPECT_EQ(client::drive::overlay::debug_readout(d, {}, std::nullopt, "v0.2.5"), "\nspeed -1234  Driving\nbuild v0.2.5");
    d.reserves = 40;
    EXPECT_EQ(client::drive::overlay::reserves_text(d, true), "\nReserves: 40");
    EXPECT_EQ(client::drive::overlay::reserves_text(d, false), "");
}

TEST(Place, ShownPlaces) {
    // Ranks count from zero and places from one. A negative rank, a false flag or a rank equal to
    // the count of 8 yields no place.
    EXPECT_EQ(client::place::shown_place(0, true, 8), 1u);
    EXPECT_EQ(client::place::shown_place(-1, true, 8), std::nullopt);
    EXPECT_EQ(client::place::shown_place(0, false, 8), std::nullopt);
    EXPECT_EQ(client::place::shown_place(8, true, 8), std::nullopt);
    EXPECT_FLOAT_EQ(client::place::digit_width(40), 25);
    EXPECT_FLOAT_EQ(client::place::digit_height(60), 45);
}

TEST(Laps, TimesAndCounter) {
    // Times are milliseconds shown as minutes, seconds and hundredths. Hundredths are cut off, so
    // 59999 stays at 0:59:99 and does not roll over to a minute. Negative times show as zero, and
    // minutes run past 59 without an hours field.
    for (const auto& [t, text] : std::vector<std::pair<std::int32_t, std::string>>{
             {83456, "1:23:45"}, {59999, "0:59:99"}, {-5, "0:00:00"}, {3600000, "60:00:00"}})
        EXPECT_EQ(client::laps::time_text(t), text);
    auto race = synthetic_race(2);
    race.records.race_time = 5000;
    // lap_time holds the race time at which the current lap began, so the running lap is 5000 -
    // 1200 = 3800.
    race.karts[1].driver.lap_time = 1200;
    auto f = client::laps::lap_figures(race, 1);
    EXPECT_EQ(f.counter, "1/3");
    EXPECT_EQ(f.times, (std::vector<std::int32_t>{3800}));
    EXPECT_EQ(f.total, 5000);
    race.records.lap_times[1] = {1000, 2000, 3000};
    // A finished kart has a lap_index equal to the lap count, and the counter must stop at 3/3 and
    // not read 4/3. No running lap is added, and the total is the sum of the recorded laps, 6000,
    // not the race time of 5000.
    race.karts[1].driver.lap_index = 3;
    race.karts[1].driver.actions_flag_set = client::hud::ACTION_FINISHED;
    f = client::laps::lap_figures(race, 1);
    EXPECT_EQ(f.counter, "3/3");
    EXPECT_EQ(f.times, (std::vector<std::int32_t>{1000, 2000, 3000}));
    EXPECT_EQ(f.total, 6000);
}

TEST(WrongWay, DistanceClockBitAndPause) {
    auto race = synthetic_race(1);
    auto& d = race.karts[0].driver;
    d.actions_flag_set = client::hud::ACTION_WRONG_WAY;
    struct Case {
        std::uint32_t distance;
        std::int32_t clock;
        bool pause;
        std::uint8_t laps;
        bool shown;
    };
    // The sign needs a distance above 500 and bit 128 of the clock, so it blinks: on for 128 to
    // 255, off at 127 and again at 256. A pause or a lap count of 255 hides it whatever the other
    // inputs say.
    for (const Case& c : {Case{500, 128, false, 3, false}, Case{501, 128, false, 3, true}, Case{501, 127, false, 3, false},
                          Case{501, 255, false, 3, true}, Case{501, 256, false, 3, false}, Case{501, 128, true, 3, false},
                          Case{501, 128, false, 255, false}}) {
        d.distance_driven_backwards = c.distance;
        race.records.race_time = c.clock;
        race.records.laps = c.laps;
        EXPECT_EQ(client::wrong_way::wrong_way_shown(race, 0, c.pause), c.shown) << c.distance << " " << c.clock;
    }
    // These values would show the sign for slot 0, so the false result comes only from slot 1
    // having no kart.
    race.records.laps = 3;
    race.records.race_time = 128;
    EXPECT_FALSE(client::wrong_way::wrong_way_shown(race, 1, false));
}

TEST(Lights, SlideAndLamps) {
    struct Case {
        std::int32_t countdown;
        bool shown;
        float top;
        std::uint32_t lit;
    };
    // The panel slides from -96 to 120 while the countdown falls from 3840 to 3360, so 3600 is
    // halfway, at 12. One lamp lights for each full 960 elapsed since 3840, up to four: 2881 gives
    // none and 2880 gives one. The panel is still fully down at -480 and gone by -960.
    for (const Case& c : {Case{3840, false, -96, 0}, Case{3600, true, 12, 0}, Case{3360, true, 120, 0},
                          Case{2881, true, 120, 0}, Case{2880, true, 120, 1}, Case{960, true, 120, 3},
                          Case{0, true, 120, 4}, Case{-480, true, 120, 4}, Case{-960, false, -96, 4}}) {
        SCOPED_TRACE(c.countdown);
        const auto v = client::lights::lights_view(c.countdown, 100, 10, 0.0f, true);
        EXPECT_EQ(v.shown, c.shown);
        EXPECT_NEAR(v.top, c.top, 1e-3);
        EXPECT_EQ(v.lit, c.lit);
    }
    // Not loaded: hidden while the lamps follow the countdown; before the countdown, no overstep.
    const auto idle = client::lights::lights_view(2000, 100, 10, 0.5f, false);
    EXPECT_FALSE(idle.shown);
    EXPECT_EQ(idle.lit, 1u);
    EXPECT_NEAR(client::lights::lights_view(3840, 5, 10, 0.9f, true).top, -96, 1e-3);
    // Half a step moves the slide by 1/30. As the slide is 480 long, that is 16 units, so a full
    // step is 32.
    EXPECT_NEAR(client::lights::lights_view(3840, 10, 10, 0.5f, true).slide, 1.0f / 30, 1e-4);
    EXPECT_EQ(client::lights::lamp_rows(3, 4), (std::pair<float, float>{96, 128}));
    EXPECT_EQ(client::lights::lamp_rows(0, 0), (std::pair<float, float>{0, 32}));
}

TEST(Weapon, CellsCountsAndBlinking) {
    vehicle::Driver d{};
    struct Case {
        std::uint8_t item, count, character;
        std::int8_t fruit;
        std::int16_t timer;
        std::uint32_t frame;
        std::optional<std::uint32_t> cell;
        bool visible;
        std::string text;
    };
    // Item 3 changes to cell 12 when the driver holds 12 fruit, but item 5 keeps its own cell.
    // Item 7 depends on the character instead. With the timer running, item 0 is drawn on frame 1
    // and hidden on frame 2, while item 16 stays visible on frame 2 and shows no count. Items 15
    // and 12 have no cell and stay hidden.
    for (const Case& c : {Case{0, 3, 0, 0, 0, 0, 0, true, "3"}, Case{3, 1, 0, 12, 0, 0, 12, true, "1"},
                          Case{5, 1, 0, 12, 0, 0, 5, true, "1"}, Case{7, 1, 3, 0, 0, 0, 7, true, "1"},
                          Case{7, 1, 1, 0, 0, 0, 15, true, "1"}, Case{15, 0, 0, 0, 5, 1, std::nullopt, false, ""},
                          Case{0, 1, 0, 0, 5, 1, 0, true, "1"}, Case{0, 1, 0, 0, 5, 2, 0, false, "1"},
                          Case{16, 4, 0, 0, 5, 2, 0, true, ""}, Case{12, 1, 0, 0, 0, 0, std::nullopt, false, "1"}}) {
        SCOPED_TRACE(int(c.item));
        d.held_item_id = c.item;
        d.num_held_items = c.count;
        d.character = c.character;
        d.num_pomrus = c.fruit;
        d.no_item_timer = c.timer;
        const auto v = client::weapon::weapon_view(d, c.frame, 0.0f);
        EXPECT_EQ(v.cell, c.cell);
        EXPECT_EQ(v.visible, c.visible);
        EXPECT_EQ(v.count, c.text);
    }
    d.num_pomrus = 10;
    d.held_item_id = 15;
    auto s = client::weapon::shine_view(d, 0.0f);
    // The first shine belongs to the held item and is off for item 15. The second is on because
    // num_pomrus is 10, whatever item is held.
    EXPECT_EQ(s.shown, (std::array<bool, 2>{false, true}));
    EXPECT_NEAR(s.brightness, 0.5f, 1e-6);
    d.held_item_id = 2;
    EXPECT_EQ(client::weapon::shine_view(d, 0.0f).shown, (std::array<bool, 2>{true, true}));
    d.actions_flag_set = client::hud::ACTION_FINISHED;
    EXPECT_EQ(client::weapon::shine_view(d, 0.0f).shown, (std::array<bool, 2>{false, false}));
}

TEST(Minimap, ProjectionInFourOrientations) {
    client::minimap::MapView v{1000, 2000, -1000, -2000, 100, 50, 300, 120, 0, 0};
    struct Case {
        std::uint16_t orientation;
        std::array<std::int32_t, 2> want;
    };
    // X = 500, Z = -1000: Sx 2000, Sz 4000.
    for (const Case& c : {Case{0, {300 + 25, 104 - 25}}, Case{1, {300 + 25, 104 + 25}}, Case{2, {300 - 25, 104 + 25}},
                          Case{3, {300 - 25, 104 - 25}}, Case{7, {300 - 25, 104 - 25}}}) {
        v.orientation = c.orientation;
        EXPECT_EQ(client::minimap::map_position(v, 500, -1000), c.want) << c.orientation;
        EXPECT_EQ(client::minimap::map_position(v, 0, 0), (std::array<std::int32_t, 2>{300, 104}));
    }
    v.orientation = 0;
    // The zero span would otherwise be a divisor.
    v.x_end = v.x_start;  // equal span ends: no offset on that axis
    EXPECT_EQ(client::minimap::map_position(v, 500, -1000)[0], 300);
    EXPECT_EQ(client::minimap::dot_corner({500, 195}, 40, 30), (std::array<float, 2>{80, 90}));
    using client::minimap::DotImage;
    EXPECT_EQ(client::minimap::dot_image(13, false, 0), (DotImage{13, false}));
    // Character 200 is clamped to image 15. A last argument of 1 replaces the character's image
    // with 16, and the flag is passed through unchanged.
    EXPECT_EQ(client::minimap::dot_image(200, true, 2), (DotImage{15, true}));
    EXPECT_EQ(client::minimap::dot_image(3, true, 1), (DotImage{16, true}));
}

TEST(PomruIcon, FlightFromStartToCounter) {
    const std::array<float, 2> start{100, 300}, target{776, 51};
    // The third value is the share of the path still to go, (cooldown - f) / 5: a cooldown of 3
    // with f at 0.5 gives 2.5 / 5 = 0.5. It stops at 0, so the icon cannot overshoot the counter.
    for (const auto& [cooldown, f, p] : std::vector<std::tuple<std::int16_t, float, float>>{{5, 0, 1}, {0, 0.5f, 0}, {3, 0.5f, 0.5f}}) {
        const auto c = client::pomru_icon::flight_centre(start, target, cooldown, f);
        EXPECT_NEAR(c[0], target[0] + (start[0] - target[0]) * p, 1e-3);
        EXPECT_NEAR(c[1], target[1] + (start[1] - target[1]) * p, 1e-3);
    }
}

TEST(Names, DepthWindowAndScale) {
    EXPECT_TRUE(client::names::depth_shown(150));
    EXPECT_TRUE(client::names::depth_shown(3199));
    EXPECT_FALSE(client::names::depth_shown(140));
    EXPECT_FALSE(client::names::depth_shown(3300));
    // Small sizes do not shrink in proportion: 45 gives 1, but 10 gives 14 / 30 and not 10 / 45.
    EXPECT_NEAR(client::names::tag_scale(10), 14.0f / 30, 1e-6);
    EXPECT_NEAR(client::names::tag_scale(45), 1.0f, 1e-6);
}

TEST(Toast, ScaleLinesFadeAndTints) {
    // The x scale is a whole number, size / 14 but at least 1, and y is one and a half times x. So
    // 16 and 4 both give 1 and 1.5.
    EXPECT_EQ(client::toast::bitmap_scale(28), (std::pair<float, float>{2, 3}));
    EXPECT_EQ(client::toast::bitmap_scale(16), (std::pair<float, float>{1, 1.5f}));
    EXPECT_EQ(client::toast::bitmap_scale(4), (std::pair<float, float>{1, 1.5f}));
    EXPECT_EQ(client::toast::bitmap_scale(42), (std::pair<float, float>{3, 4.5f}));
    using Lines = std::optional<std::vector<std::string>>;
    EXPECT_EQ(client::toast::bitmap_lines("MUSIC ON"), (Lines{{"MUSIC ON"}}));
    // Blank lines are dropped. A text with nothing else in it gives nullopt, as does one with a
    // non-ASCII letter or a brace.
    EXPECT_EQ(client::toast::bitmap_lines("ONE\n \nTWO\n"), (Lines{{"ONE", "TWO"}}));
    EXPECT_EQ(client::toast::bitmap_lines("caf\xc3\xa9"), std::nullopt);
    EXPECT_EQ(client::toast::bitmap_lines("{x}"), std::nullopt);
    EXPECT_EQ(client::toast::bitmap_lines("  \n "), std::nullopt);
    // The fade rises linearly and reaches full strength at 300, so 150 is half and larger values
    // stay at 1.
    EXPECT_NEAR(client::toast::fade(150), 0.5f, 1e-6);
    EXPECT_NEAR(client::toast::fade(300), 1.0f, 1e-6);
    EXPECT_NEAR(client::toast::fade(5000), 1.0f, 1e-6);
    const auto [top, bottom] = client::toast::tints(1, 1, 1);
    EXPECT_EQ(top, (std::array<std::uint8_t, 3>{255, 255, 255}));
    EXPECT_EQ(bottom, (std::array<std::uint8_t, 3>{176, 176, 176}));
}

}  // namespace
