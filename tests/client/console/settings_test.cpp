// Settings at run time: each change's answer and what it stores and saves; the nickname wait; the
// relay list's limits; a failed save; the push of settings into the window, cameras and relays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/common/command.hpp"
#include "client/console/settings.hpp"
#include "engine/ecs/query.hpp"
#include "engine/ecs/world.hpp"
#include "engine/render/camera.hpp"
#include "engine/window/window.hpp"
#include "net/relays.hpp"

namespace {

using namespace client;
namespace s = command::setting;
using toast::Toast;

// Stands in for the running program around apply_change: it owns the config and the state kept
// between changes, counts writes and saves, and records the nicknames sent. Tests set now,
// in_lobby and save_fails before a call.
struct Harness {
    config::Config config;
    config::SettingState state;
    int writes = 0, saves = 0;
    bool save_fails = false;
    bool in_lobby = false;
    std::vector<std::string> sent;
    float now = 0.0f;

    std::vector<Toast> apply(const command::SettingChange& change) {
        // The config is passed twice, once for reading and once through a function that counts. A
        // change that is refused can thus be shown never to have asked for write access.
        config::SettingEnv env{config, [this]() -> config::Config& {
                                   ++writes;
                                   return config;
                               },
                               [this](const config::Config&) -> util::Result<void> {
                                   ++saves;
                                   // The error text reaches the player unchanged as a toast, so
                                   // the test can compare it whole.
                                   if (save_fails) return std::unexpected(std::string("Could not save c.json: disk full"));
                                   return {};
                               }};
        env.now = now;
        env.in_lobby = in_lobby;
        env.send_nickname = [this](std::string n) { sent.push_back(std::move(n)); };
        std::vector<Toast> out;
        // The state outlives the call, which is how the nickname wait carries over from one apply
        // to the next.
        config::apply_change(change, state, env, out);
        return out;
    }
};

constexpr toast::Rgb WHITE{1.0f, 1.0f, 1.0f};
constexpr toast::Rgb RED{1.0f, 0.4f, 0.4f};

TEST(ApplySetting, EachKindStoresSavesAndAnswers) {
    struct Case {
        command::SettingChange change;
        std::string text;
        std::uint32_t ms;
    };
    const std::vector<Case> cases = {
        {s::Vsync{false}, "Vsync off", 2000},
        {s::Vsync{true}, "Vsync on", 2000},
        {s::FpsMax{0}, "Frame rate: no limit", 2000},
        {s::FpsMax{144}, "Frame rate: at most 144 a second", 2000},
        {s::Msaa{1}, "Multisampling off", 2000},
        {s::Msaa{4}, "Multisampling: 4x", 2000},
        {s::ShaderEffects{false}, "Shader effects off", 2000},
        {s::RelayOnly{true}, "Relay only: the others will not see your address", 3500},
        {s::RelayOnly{false}, "Relay only off: connections go straight when they can", 3500},
        {s::RelayAdd{"https://r.example/"}, "Relay added: https://r.example/\nIt takes hold in the next lobby", 3000},
        {s::VolumeFx{30}, "Effects volume: 30", 2000},
        {s::VolumeMusic{0}, "Music volume: 0", 2000},
        {s::VolumeVoice{100}, "Voice volume: 100", 2000},
        {s::GlobalVoices{true}, "Voice lines: heard from anywhere", 2000},
        {s::GlobalVoices{false}, "Voice lines: heard from where the kart is", 2000},
        {s::PixelScale{1}, "Pixel scale off", 2000},
        {s::PixelScale{3}, "Pixel scale 3", 2000},
        {s::Nickname{"Ann"}, "Nickname: Ann", 2500},
    };
    for (const Case& c : cases) {
        // A fresh harness per case keeps one change from affecting the next.
        Harness h;
        const auto out = h.apply(c.change);
        ASSERT_EQ(out.size(), 1u) << c.text;
        EXPECT_EQ(out[0], (Toast{c.text, c.ms, WHITE, 28.0f}));
        // Both values of a switch are tried on a fresh config, so one of the two changes nothing,
        // yet it is still written, saved and answered. Nicknames differ: repeating the present one
        // is refused.
        EXPECT_EQ(h.writes, 1) << c.text;
        EXPECT_EQ(h.saves, 1) << c.text;
    }
    // All five go to one config, which shows that a later change leaves the earlier ones alone.
    Harness h;
    h.apply(s::FpsMax{60});
    h.apply(s::Msaa{2});
    h.apply(s::PixelScale{4});
    h.apply(s::VolumeMusic{7});
    h.apply(s::RelayOnly{true});
    EXPECT_EQ(h.config.fps_max, 60u);
    EXPECT_EQ(h.config.msaa, 2);
    EXPECT_EQ(h.config.pixel_scale, 4u);
    EXPECT_EQ(h.config.volume_music, 7);
    EXPECT_TRUE(h.config.relay_only);
}

TEST(ApplySetting, NicknameWaitAndLobby) {
    Harness h;
    h.in_lobby = true;
    EXPECT_EQ(h.apply(s::Nickname{" Bo\tb "}).at(0).text, "Nickname:  Bo\tb ");
    EXPECT_EQ(h.config.nickname, " Bo\tb ");  // stored as received, sent cleaned
    // The outer spaces and the tab are removed for sending, so " Bo\tb " goes out as "Bob".
    EXPECT_EQ(h.sent, std::vector<std::string>{"Bob"});
    h.now = 10.0f;
    // The same name again is no change, even during the wait.
    EXPECT_EQ(h.apply(s::Nickname{" Bo\tb "}).at(0).text, "That is your nickname already");
    // The wait is 60 s from the change at 0. At 30.2 there are 29.8 s left, told as 30 because the
    // rest is rounded up.
    h.now = 30.2f;
    const auto wait = h.apply(s::Nickname{"Cy"});
    EXPECT_EQ(wait.at(0), (Toast{"You can change your nickname in 30 s", 3000, RED, 28.0f}));
    EXPECT_EQ(h.config.nickname, " Bo\tb ");
    // Exactly 60 s later a change is allowed again. The repeated name at 10 s did not restart the
    // wait, or this one would be refused.
    h.now = 60.0f;
    EXPECT_EQ(h.apply(s::Nickname{""}).at(0).text, "Nickname cleared");
    // Clearing the name is sent as well, as an empty string, so that the lobby hears of it.
    EXPECT_EQ(h.sent.back(), "");
    // Four nickname changes were tried and two accepted; the repeat and the early one touched
    // neither config nor disk.
    EXPECT_EQ(h.saves, 2);
    EXPECT_EQ(h.writes, 2);
    // Relay only in a lobby takes hold later.
    EXPECT_EQ(h.apply(s::RelayOnly{true}).at(0).text, "Relay only changes\nIt takes hold in the next lobby");
}

TEST(ApplySetting, RelayListLimitsAndClear) {
    Harness h;
    // Clearing an empty list has nothing to change, so it is answered without a write or a save.
    const auto cleared = h.apply(s::RelayClear{});
    EXPECT_EQ(cleared.at(0).text, "No relays added");
    EXPECT_EQ(h.saves, 0);
    EXPECT_EQ(h.writes, 0);
    for (int i = 0; i < 8; ++i) h.apply(s::RelayAdd{"https://r" + std::to_string(i) + ".example/"});
    EXPECT_EQ(h.apply(s::RelayAdd{"https://r9.example/"}).at(0).text, "Too many relays (at most 8)");
    // The list is full here too, so this answer shows that duplicates are looked for before the
    // limit is checked.
    EXPECT_EQ(h.apply(s::RelayAdd{"https://r3.example/"}).at(0).text, "Relay already added: https://r3.example/");
    EXPECT_EQ(h.config.relays.size(), 8u);
    // Just the eight accepted relays were saved, not the two refused ones.
    EXPECT_EQ(h.saves, 8);
    EXPECT_EQ(h.apply(s::RelayClear{}).at(0).text, "Relays cleared\nIt takes hold in the next lobby");
    EXPECT_TRUE(h.config.relays.empty());
}

TEST(ApplySetting, AFailedSaveIsToldFirstAndTheValueStays) {
    Harness h;
    h.save_fails = true;
    // The value is set before the save is tried and is not taken back when that fails. The player
    // gets the error first and then the usual answer, since the setting does apply for now.
    const auto out = h.apply(s::FpsMax{30});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Toast{"Could not save c.json: disk full", 3000, RED, 28.0f}));
    EXPECT_EQ(out[1].text, "Frame rate: at most 30 a second");
    EXPECT_EQ(h.config.fps_max, 30u);
}

TEST(ConfigPlugin, TwoCommandsInAFrameAndThePushIntoWindowCamerasAndRelays) {
    engine::App app;
    app.insert_resource(config::Config{});
    app.insert_resource(engine::Window{});
    app.add_plugin(config::ConfigPlugin{});
    engine::World& w = app.world();
    engine::Camera own;
    // A count the config does not have, so the check below can tell that adding the camera to the
    // world replaced it, even before an update.
    own.msaa = 8;
    const engine::Entity cam3d = w.spawn(own);
    engine::Camera flat;
    flat.projection = engine::Orthographic{};
    const engine::Entity cam2d = w.spawn(flat);
    EXPECT_EQ(w.get<engine::Camera>(cam3d)->msaa, 1u);  // a new 3-D camera gets the configured count
    app.update();
    // vsync on is the window's mode already: the window is left as it was.
    const std::uint64_t window_tick = w.resource_changed_tick<engine::Window>();
    w.resource_mut<config::Config>().relays = {"https://a.example", "not a url", "https://a.example/"};
    app.update();
    EXPECT_EQ(w.resource_changed_tick<engine::Window>(), window_tick);
    // The entry that is no URL is dropped, and the other two differ just in the final slash, so
    // one relay is left.
    EXPECT_EQ(net::relays_from_env().size(), 1u);

    // Both commands fall in one frame; the toasts further down must come out in the order they
    // were written.
    w.write(command::Action{command::Setting{s::Msaa{4}}});
    w.write(command::Action{command::Setting{s::Vsync{false}}});
    app.update();
    EXPECT_EQ(w.resource<config::Config>().msaa, 4);
    EXPECT_EQ(w.get<engine::Camera>(cam3d)->msaa, 4u);
    EXPECT_EQ(w.get<engine::Camera>(cam2d)->msaa, 4u);
    EXPECT_EQ(w.resource<engine::Window>().present_mode, engine::PresentMode::AutoNoVsync);
    std::vector<std::string> texts;
    const auto& toasts = w.messages<Toast>();
    // Message ids run from oldest_id up to, but not including, end_id.
    for (std::uint64_t id = toasts.oldest_id(); id < toasts.end_id(); ++id) texts.push_back(toasts.at(id).text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Multisampling: 4x", "Vsync off"}));
    // The change is made straight in the resource, without a command, and must still reach the
    // cameras; 8 is not taken over and becomes 1.
    w.resource_mut<config::Config>().msaa = 8;  // hand-edited: off
    app.update();
    EXPECT_EQ(w.get<engine::Camera>(cam3d)->msaa, 1u);
    // The extra relays live outside the app, so they are emptied for the tests that follow.
    net::set_extra_relays({});
}

}  // namespace
