// The HUD over a synthetic eight-kart lobby race in a headless world: every element spawns once,
// follows the race and then stays put.
#include <gtest/gtest.h>

#include "support/hud_world.hpp"

namespace {

using engine::Entity;
using support::HudWorld;

TEST(HudWorld, ElementsFollowTheRaceAndStayPut) {
    HudWorld h;
    for (int i = 0; i < 5; ++i) h.frame();
    const std::size_t settled = h.app.world().entity_count();
    // Spawned once each: the lights and four lamps, the place, laps, weapon and glints, the map
    // with eight dots, the slide meter and the speedometer.
    EXPECT_EQ(h.count<client::minimap::Dot>(), 8u);
    EXPECT_EQ(h.count<client::lights::Light>(), 4u);
    EXPECT_EQ(h.count<client::speedometer::Part>(), 2u);
    EXPECT_EQ(h.count<client::weapon::Shine>(), 2u);
    EXPECT_EQ(h.visibility<client::lights::Lights>(), engine::Visibility::Inherited);  // sliding in
    EXPECT_EQ(h.visibility<client::place::PlaceHud>(), engine::Visibility::Inherited);
    EXPECT_EQ(h.text<client::place::Suffix>(), "TH");  // slot 0 runs last
    EXPECT_EQ(h.visibility<client::weapon::WeaponHud>(), engine::Visibility::Hidden);  // nothing held
    EXPECT_EQ(h.visibility<client::speedometer::Part>(), engine::Visibility::Hidden);
    EXPECT_EQ(h.visibility<client::minimap::Map>(), engine::Visibility::Inherited);
    // The board: eight portraits by place (slot 7 leads), the first four shown, four labels.
    EXPECT_EQ(h.count<client::leaderboard::Row>(), 8u);
    EXPECT_EQ(h.count<client::leaderboard::PlaceLabel>(), 4u);
    std::size_t shown_rows = 0;
    for (auto [row, vis] : engine::Query<const client::leaderboard::Row, const engine::Visibility>(h.app.world()))
        shown_rows += vis == engine::Visibility::Inherited && row.slot >= 4;
    EXPECT_EQ(shown_rows, 4u);
    for (auto [tag, text] : engine::Query<const client::leaderboard::NameTag, const engine::text::Text>(h.app.world())) {
        EXPECT_EQ(text.spans.at(0).text, std::string(1, static_cast<char>('a' + tag.slot)));
        EXPECT_EQ(text.spans[0].style.color == engine::LinearRgba::white(), tag.slot != 0);
    }
    // Seven name tags for the others (slot 0 is the viewed one).
    EXPECT_EQ(h.count<client::names::OverheadName>(), 8u);
    std::size_t tags = 0;
    for (auto [tag, vis] : engine::Query<const client::names::OverheadName, const engine::Visibility>(h.app.world()))
        tags += vis == engine::Visibility::Inherited;
    EXPECT_GT(tags, 0u);
    EXPECT_LE(tags, 7u);
    EXPECT_EQ(h.count<client::tracker::Part>(), 2u);
    EXPECT_EQ(h.visibility<client::tracker::Part>(), engine::Visibility::Hidden);
    EXPECT_EQ(h.count<client::pomru_icon::FlyingPomru>(), 1u);

    h.race().karts[0].driver.actions_flag_set = client::hud::ACTION_WRONG_WAY;
    h.race().karts[0].driver.distance_driven_backwards = 600;
    h.race().karts[0].driver.held_item_id = 2;
    h.race().karts[0].driver.num_held_items = 3;
    h.app.world().resource_mut<client::speedometer::ShowSpeedometer>().show = true;
    h.race().karts[0].driver.pickup_pomru_collected = 2;
    h.race().karts[0].driver.pickup_pomru_cooldown = 3;
    weapon::Projectile missile{};
    missile.id = 1;
    missile.kind = weapon::ProjectileKind::Missile;
    missile.target = 0;
    h.race().weapons.projectiles.push_back(missile);
    int wrong_way_frames = 0;
    for (int i = 0; i < 295; ++i) {
        h.frame();
        wrong_way_frames += h.visibility<client::wrong_way::WrongWay>() == engine::Visibility::Inherited;
        if (i == 40) h.app.world().write(client::toast::Toast{"MUSIC ON", 500, {}, 28.0f, 0.0f, false});
        if (i == 41) {
            EXPECT_EQ(h.count<client::toast::Showing>(), 1u);
        }
    }
    EXPECT_EQ(h.count<client::toast::Showing>(), 0u);
    EXPECT_GT(wrong_way_frames, 0);
    EXPECT_LT(wrong_way_frames, 295);
    EXPECT_EQ(h.visibility<client::lights::Lights>(), engine::Visibility::Hidden);  // gone after the start
    EXPECT_EQ(h.visibility<client::minimap::Map>(), engine::Visibility::Hidden);   // the speedometer shows
    EXPECT_EQ(h.visibility<client::speedometer::Part>(), engine::Visibility::Inherited);
    EXPECT_EQ(h.visibility<client::weapon::WeaponHud>(), engine::Visibility::Inherited);
    EXPECT_EQ(h.text<client::weapon::Quantity>(), "3");
    EXPECT_EQ(h.text<client::laps::Total>(), client::laps::time_text(h.race().records.race_time));
    EXPECT_EQ(h.text<client::laps::LapCount>(), "1/3");
    EXPECT_EQ(h.visibility<client::tracker::Part>(), engine::Visibility::Inherited);
    EXPECT_EQ(h.visibility<client::pomru_icon::FlyingPomru>(), engine::Visibility::Inherited);
    // The toast's column stays; everything else is as it was.
    EXPECT_EQ(h.app.world().entity_count(), settled + 1);
}

}  // namespace
