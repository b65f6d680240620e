/*
 * Runs the debug commands against a small two-kart race and checks the changed kart, the returned
 * toasts and the stalls passed to a callback. The online flag decides which commands act: offline
 * the kart commands change the local kart and a stall is refused, online it is the other way
 * round. The last two tests cover the text for durations and the saved HUD switch.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "client/drive/debug_commands.hpp"

namespace {

using namespace client;
using namespace std::chrono_literals;

drive::RaceRollback two_karts() {
    race::Race r;
    r.karts.resize(2);
    return drive::RaceRollback(std::move(r), 2, 1u, false);
}

TEST(DriveDebugCommands, OfflineChangesTheLocalKart) {
    auto rb = two_karts();
    // Refers into rb's race, so it shows what each command below has changed. Bit 15 and the roll
    // timer are set beforehand to make their clearing visible.
    auto& d = rb.race_mut().karts[1].driver;
    d.actions_flag_set = 1u << 15;
    d.item_roll_timer = 9;
    std::vector<std::chrono::nanoseconds> stalls;
    const auto stall = [&](std::chrono::nanoseconds t) { stalls.push_back(t); };
    auto toasts = drive::debug_command(command::SetWeapon{10}, &rb, false, stall);
    EXPECT_EQ(d.held_item_id, 10);
    // Item 10 comes with a count of three, while item 3 below resets the count to zero.
    EXPECT_EQ(d.num_held_items, 3);
    EXPECT_EQ(d.item_roll_timer, 0);
    EXPECT_EQ(d.actions_flag_set & (1u << 15), 0u);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "(debug) rolled item 10");
    EXPECT_EQ(toasts[0].duration_ms, 2000u);
    drive::debug_command(command::SetWeapon{3}, &rb, false, stall);
    EXPECT_EQ(d.held_item_id, 3);
    EXPECT_EQ(d.num_held_items, 0);
    EXPECT_EQ(drive::debug_command(command::SetPomru{7}, &rb, false, stall)[0].text, "(debug) pomru set to 7");
    EXPECT_EQ(d.num_pomrus, 7);
    d.driver_rank = 5;
    drive::debug_command(command::Fx{command::FxKind::Finish, 0, 1.0f}, &rb, false, stall);
    EXPECT_NE(d.actions_flag_set & (1u << 25), 0u);
    EXPECT_EQ(d.driver_rank, 0);
    EXPECT_EQ(rb.race().karts[0].driver.num_pomrus, 0);  // only the local kart

    // A stall is only for online races.
    toasts = drive::debug_command(command::Stall{3s}, &rb, false, stall);
    EXPECT_EQ(toasts[0].text, "Only online");
    EXPECT_TRUE(stalls.empty());
    // Other effects are not ours.
    EXPECT_TRUE(drive::debug_command(command::Fx{command::FxKind::Flash, 0, 1.0f}, &rb, false, stall).empty());
}

TEST(DriveDebugCommands, OnlineRefusesAndStalls) {
    auto rb = two_karts();
    // A copy taken before the loop, so that any change to either kart shows up in the comparison.
    const auto before = rb.race().karts;
    std::vector<std::chrono::nanoseconds> stalls;
    const auto stall = [&](std::chrono::nanoseconds t) { stalls.push_back(t); };
    for (const command::Action& a : {command::Action{command::SetWeapon{1}}, command::Action{command::SetPomru{3}},
                                     command::Action{command::Fx{command::FxKind::Finish, 0, 1.0f}}}) {
        const auto toasts = drive::debug_command(a, &rb, true, stall);
        ASSERT_EQ(toasts.size(), 1u);
        EXPECT_EQ(toasts[0].text, "Not online");
        EXPECT_EQ(toasts[0].duration_ms, 2500u);
    }
    EXPECT_EQ(rb.race().karts, before);
    // Online the stall goes to the callback with its full length, and no toast is returned.
    EXPECT_TRUE(drive::debug_command(command::Stall{3s}, &rb, true, stall).empty());
    EXPECT_EQ(stalls, std::vector<std::chrono::nanoseconds>{3s});
}

TEST(DriveDebugCommands, DurationText) {
    // The largest unit that fits is used, with a fraction only when needed: 1500 ms is "1.5s".
    // There is nothing above seconds, so a minute is "60s", and zero falls to "0ns".
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {3s, "3s"}, {500ms, "500ms"}, {1500ms, "1.5s"}, {60s, "60s"}, {1ms, "1ms"}, {20us, "20us"}, {7ns, "7ns"}, {0ns, "0ns"},
        {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"}};
    for (const auto& [d, text] : cases) EXPECT_EQ(drive::duration_text(d), text);
}

TEST(DriveDebugCommands, HudToggleSavesEachTime) {
    config::Config c;
    int saves = 0;
    const auto save = [&](const config::Config&) -> util::Result<void> {
        ++saves;
        return {};
    };
    // An empty result means the save worked; a toast comes back only when it failed.
    EXPECT_FALSE(drive::toggle_hud(c, command::SWITCH_TOGGLE, save));
    EXPECT_TRUE(c.debug_hud);
    EXPECT_FALSE(drive::toggle_hud(c, command::SWITCH_TOGGLE, save));
    EXPECT_FALSE(c.debug_hud);
    EXPECT_EQ(saves, 2);
    // Switching on twice must leave the HUD on, unlike two toggles.
    drive::toggle_hud(c, command::SWITCH_ON, save);
    drive::toggle_hud(c, command::SWITCH_ON, save);
    EXPECT_TRUE(c.debug_hud);
    const auto failed = drive::toggle_hud(c, command::SWITCH_OFF, [](const config::Config&) -> util::Result<void> {
        return util::fail("Could not save x: disk full");
    });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "Could not save x: disk full");
    EXPECT_EQ(failed->duration_ms, 3000u);
    EXPECT_FALSE(c.debug_hud);  // changed in memory all the same
}

}  // namespace
