// The pause menu's pages, volume steps, ramp, rebinding and one frame of its input at a time.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/common/menu_audio.hpp"
#include "client/menus/pause/menu.hpp"
#include "client/menus/public_lobbies.hpp"

namespace {

using namespace client::pause;
using client::config::Config;
using client::public_lobbies::Listed;
using client::public_lobbies::PublicLobbies;
using client::public_lobbies::PublicLobby;
using engine::KeyCode;
using engine::input::GamepadButton;
using engine::input::KeyboardInput;

// Reduces a page to its labels in order, so one comparison covers the number of rows, their order
// and their wording.
std::vector<std::string> labels(const PageView& v) {
    std::vector<std::string> out;
    for (const auto& r : v.rows) out.push_back(r.label);
    return out;
}

// The host number becomes the first byte of the peer id, so lobbies with different numbers can be
// told apart when one is joined. Every lobby has room for 8 players.
PublicLobby lobby(std::string name, std::uint8_t players, bool same = true, bool racing = false, std::uint8_t host = 1) {
    net::PeerId::Bytes b{};
    b[0] = host;
    return PublicLobby{std::move(name), "track", net::PeerId::trusted(b), racing, same, players, 8};
}

TEST(PausePages, MainPageByLobbyState) {
    const Config config;
    const PublicLobbies lobbies;
    // Being in a lobby puts "Leave lobby" in the place of "Public lobbies". Once its race runs as
    // well, Restart goes and the title is no longer "Paused".
    struct Case {
        LobbyView lobby;
        std::string title;
        std::vector<std::string> rows;
    } cases[] = {
        {{false, false}, "Paused", {"Resume", "Restart", "Public lobbies", "Options", "About", "Quit"}},
        {{true, false}, "Paused", {"Resume", "Restart", "Leave lobby", "Options", "About", "Quit"}},
        {{true, true}, "Menu", {"Resume", "Leave lobby", "Options", "About", "Quit"}},
    };
    for (const auto& c : cases) {
        // 255 as the third argument means that no control is waiting for a key.
        const PageView v = build_page(c.lobby, Page::Main, 255, lobbies, config);
        EXPECT_EQ(v.title, c.title);
        EXPECT_EQ(labels(v), c.rows);
    }
    EXPECT_EQ(labels(build_page({}, Page::Options, 255, lobbies, config)),
              (std::vector<std::string>{"FX", "Music", "Voice", "Controls", "Back"}));
    EXPECT_EQ(labels(build_page({}, Page::About, 255, lobbies, config)), (std::vector<std::string>{"Back"}));
}

TEST(PausePages, ControlsShowBindings) {
    Config config;
    // One control for each way a value can read: several keys joined by slashes, none at all, a
    // key without a name, and the control being rebound, whose prompt hides its Z.
    config.controls.keys[0] = {KeyCode::KeyA, KeyCode::Space, KeyCode::Numpad1};
    config.controls.keys[1] = {};
    config.controls.keys[2] = {KeyCode::MetaLeft};  // not in the key table
    config.controls.keys[3] = {KeyCode::KeyZ};
    const PageView v = build_page({}, Page::Controls, 3, PublicLobbies{}, config);
    // Fifteen controls, numbered 0 to 14, then Reset and Back.
    ASSERT_EQ(v.rows.size(), 17u);
    EXPECT_EQ(v.rows[0].label, "Gas");
    EXPECT_EQ(v.rows[0].value, "A / Space / Num 1");
    EXPECT_EQ(v.rows[1].value, "---");
    EXPECT_EQ(v.rows[2].value, "?");
    EXPECT_EQ(v.rows[3].value, "Press a key");
    EXPECT_EQ(v.rows[14].label, "Mute sound");
    EXPECT_EQ(v.rows[14].number, 14);
    EXPECT_EQ(v.rows[15].kind, RowKind::Reset);
    EXPECT_EQ(v.rows[16].kind, RowKind::Back);
}

TEST(PausePages, PublicLobbiesInEveryState) {
    const Config config;
    PublicLobbies l;
    // Holds l by reference, so each call builds the page from the state set just before it.
    const auto rows = [&] { return labels(build_page({}, Page::PublicLobbies, 255, l, config)); };
    // Before any search has begun the page already reads as if one were running.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Looking...", "Back"}));
    l.state = client::public_lobbies::Looking{};
    EXPECT_EQ(rows(), (std::vector<std::string>{"Looking...", "Back"}));
    l.state = client::public_lobbies::Failed{};
    EXPECT_EQ(rows(), (std::vector<std::string>{"Could not reach the realm", "Try again", "Back"}));
    l.state = Listed{};
    EXPECT_EQ(rows(), (std::vector<std::string>{"No public lobbies", "Refresh", "Back"}));

    std::vector<PublicLobby> list;
    list.push_back(lobby("Abcdefghijklmnopqrstuvwxy", 3));  // 25 characters
    list.push_back(lobby("Zoom", 2, true, true));
    // Both racing and of another version; only the version is mentioned, since that note takes
    // precedence.
    list.push_back(lobby("Old", 1, false, true));
    for (int i = 3; i < 12; ++i) list.push_back(lobby("L" + std::to_string(i), 1));
    l.state = Listed{list};
    const PageView v = build_page({}, Page::PublicLobbies, 255, l, config);
    // Twelve lobbies are listed but only eight get a row: 8, then one line for the 12 - 8 = 4 left
    // over, then Refresh and Back.
    ASSERT_EQ(v.rows.size(), 11u);
    EXPECT_EQ(v.title, "Public lobbies");
    // The name is cut to 20 characters, here after the t, and the player count follows uncut.
    EXPECT_EQ(v.rows[0].label, "Abcdefghijklmnopqrst  3/8");
    EXPECT_EQ(v.rows[1].label, "Zoom  2/8  racing");
    EXPECT_EQ(v.rows[2].label, "Old  1/8  other version");
    // The row carries the index into the list, which is what activating it uses to find the lobby.
    EXPECT_EQ(v.rows[7].lobby, 7u);
    EXPECT_EQ(v.rows[7].kind, RowKind::Lobby);
    EXPECT_EQ(v.rows[8].label, "and 4 more");
    EXPECT_EQ(v.rows[8].kind, RowKind::Text);
    EXPECT_EQ(v.rows[9].kind, RowKind::Refresh);
    EXPECT_EQ(v.rows[10].kind, RowKind::Back);
}

// The same second is played at 60 and at 30 frames and must end on the same volume, 10 + 47 = 57.
// At 60 frames that is less than one unit a frame, so the fraction has to be carried over in
// volume_carry or it would be lost.
TEST(PauseVolume, OneSecondAtAnyFrameRateAndTheTop) {
    for (int fps : {60, 30}) {
        PauseMenu menu;
        Config config;
        config.volume_music = 10;
        for (int i = 0; i < fps; ++i) step_volume(menu, config, 1, 1, 1.0f / static_cast<float>(fps));
        EXPECT_EQ(config.volume_music, 57) << fps;
        EXPECT_TRUE(menu.dirty);
        // Direction 0, the key let go, drops the carried fraction so that it cannot leak into the
        // next change.
        step_volume(menu, config, 1, 0, 1.0f / 60.0f);
        EXPECT_EQ(menu.volume_carry, 0.0f);
    }
    PauseMenu menu;
    Config config;
    for (int i = 0; i < 60; ++i) step_volume(menu, config, 0, 1, 1.0f / 60.0f);
    EXPECT_EQ(config.volume_fx, 100);
    // The volume is already at its top, so nothing changed and nothing needs saving.
    EXPECT_FALSE(menu.dirty);
}

TEST(PauseVolume, RampColumns) {
    const engine::Image img = ramp_image();
    ASSERT_EQ(img.width, 160u);
    ASSERT_EQ(img.height, 10u);
    const auto alpha_height = [&](std::uint32_t x) {
        std::uint32_t h = 0;
        // Four bytes a pixel with alpha last, so the index is (y * 160 + x) * 4 + 3. The sum is
        // the number of opaque pixels in the column.
        for (std::uint32_t y = 0; y < 10; ++y) h += img.pixels[(y * 160 + x) * 4 + 3] == 255 ? 1 : 0;
        return h;
    };
    EXPECT_EQ(alpha_height(0), 1u);
    EXPECT_EQ(alpha_height(8), 1u);
    // The first step up falls between columns 8 and 9, which pins the rounding of the ramp.
    EXPECT_EQ(alpha_height(9), 2u);
    EXPECT_EQ(alpha_height(159), 10u);
    const auto px = [&](std::uint32_t x, std::uint32_t y) {
        const auto* p = &img.pixels[(y * 160 + x) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // Row 9 is the bottom one: a column grows upwards from it, with nothing drawn above its
    // height, and the colour brightens from left to right.
    EXPECT_EQ(px(0, 9), (std::vector<int>{0, 0, 32, 255}));
    EXPECT_EQ(px(0, 8), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(px(159, 0), (std::vector<int>{128, 128, 255, 255}));
}

TEST(PauseBinding, MovesAndSwaps) {
    using client::config::Control;
    auto c = client::config::default_controls();
    // Hop 2 would be left without a key, so it receives the one Gas gives up, ArrowUp.
    set_binding(c, 0, KeyCode::KeyQ);  // gas takes hop 2's only key
    EXPECT_EQ(c[Control::Gas], (std::vector<KeyCode>{KeyCode::KeyQ}));
    EXPECT_EQ(c[Control::Hop2], (std::vector<KeyCode>{KeyCode::ArrowUp}));

    client::config::Controls m;
    m.keys[0] = {KeyCode::KeyA, KeyCode::KeyB};
    m.keys[1] = {KeyCode::KeyC, KeyCode::KeyX, KeyCode::KeyD, KeyCode::KeyX};
    m.keys[2] = {KeyCode::KeyX};
    // X is bound twice in control 1 and once in control 2. Control 0 ends with X alone; control 1
    // loses both copies and keeps C and D; control 2 would be empty, so it takes over control 0's
    // old keys, A and B.
    set_binding(m, 0, KeyCode::KeyX);
    EXPECT_EQ(m.keys[0], (std::vector<KeyCode>{KeyCode::KeyX}));
    EXPECT_EQ(m.keys[1], (std::vector<KeyCode>{KeyCode::KeyC, KeyCode::KeyD}));
    EXPECT_EQ(m.keys[2], (std::vector<KeyCode>{KeyCode::KeyA, KeyCode::KeyB}));

    EXPECT_FALSE(is_bindable(KeyCode::KeyP));
    EXPECT_FALSE(is_bindable(KeyCode::F3));
    // Refused for having no entry in the key table, while P and F3 are refused because they have
    // fixed uses.
    EXPECT_FALSE(is_bindable(KeyCode::MetaLeft));
    EXPECT_TRUE(is_bindable(KeyCode::KeyQ));
}

// ---- One frame of input at a time ----

struct FakeAudio final : client::MenuAudio {
    // Every recorded call in one list of text, so a test can check the order across different
    // kinds of call.
    std::vector<std::string> calls;
    void play_menu_sound(std::uint16_t s) override { calls.push_back("play " + std::to_string(s)); }
    void stop_sound(std::uint16_t s) override { calls.push_back("stop " + std::to_string(s)); }
    void pause_all() override { calls.push_back("pause"); }
    void resume_sounds() override { calls.push_back("resume"); }
    // Leaves no entry, so the volume preview does not get mixed into the lists the tests compare.
    void preview_volume(const client::MenuView&, bool, std::optional<std::uint8_t>, double) override {}
    // Keeps only the sounds started, for tests where stops and pauses do not matter.
    std::vector<std::string> plays() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind("play", 0) == 0) out.push_back(c);
        return out;
    }
};

// A frame: keys pressed (with their messages) and pads, as the engine would report them.
struct Frame {
    std::vector<KeyCode> press;
    std::vector<KeyCode> repeat;  // auto-repeat messages only
    // pad_press holds the buttons that go down in this frame, pad_hold those already down before
    // it.
    std::vector<GamepadButton> pad_press, pad_hold;
    float stick_y = 0.0f;
    std::vector<engine::input::MouseWheel> wheel;
    float secs = 1.0f / 60.0f;
    std::vector<KeyboardInput> raw;  // messages besides the presses
};

// Keeps the menu, its settings and the keyboard from frame to frame, and plays one frame through
// menu_step at a time. A test sets fields directly, calls run() and reads the results from the
// members.
struct Harness {
    PauseMenu menu;
    Config config;
    PublicLobbies lobbies;
    FakeAudio audio;
    LobbyView lobby;
    // Counts the attempts to save, failed ones included.
    int saves = 0;
    // When set, each save fails with this text.
    std::optional<std::string> save_error;
    Config saved;
    // Results of the latest frame only. run() returns a reference to this member, so a reference
    // kept by a test shows the new results after the next run.
    MenuOutput out;
    engine::input::Keyboard keyboard;

    MenuOutput& run(const Frame& f) {
        std::vector<KeyboardInput> msgs = f.raw;
        // Clears last frame's presses first, so only the keys of this frame count as new.
        keyboard.clear_just();
        for (KeyCode k : f.press) {
            KeyboardInput m;
            m.key = k;
            m.scancode = 1;
            msgs.push_back(m);
            keyboard.press(k);
        }
        for (KeyCode k : f.repeat) {
            KeyboardInput m;
            m.key = k;
            m.scancode = 1;
            m.repeat = true;
            msgs.push_back(m);
        }
        // Built anew for each frame, so a button not listed in the frame is up.
        engine::input::Gamepad pad;
        for (auto b : f.pad_press) pad.buttons.press(b);
        for (auto b : f.pad_hold) pad.buttons.press(b);
        pad.axes[std::size_t(engine::input::GamepadAxis::LeftStickY)] = f.stick_y;
        std::vector<engine::input::Gamepad> pads;
        pads.push_back(pad);
        // Pressing marks every button as new. The marks are wiped for all of them, and those in
        // pad_press are then released and pressed again to get theirs back.
        if (!f.pad_hold.empty()) {  // held from an earlier frame: not just pressed
            pads[0].buttons.clear_just();
            for (auto b : f.pad_press) pads[0].buttons.release(b), pads[0].buttons.press(b);
        }
        MenuInput in;
        in.keys = msgs;
        in.keyboard = &keyboard;
        in.pads = pads;
        in.wheel = f.wheel;
        in.frame_secs = f.secs;
        MenuEnv env;
        env.lobby = lobby;
        env.lobbies = &lobbies;
        env.config = &config;
        env.audio = &audio;
        // Counts and keeps the config before failing, so a test can see what would have been
        // written.
        env.save = [this](const Config& c) -> util::Result<void> {
            ++saves;
            saved = c;
            if (save_error) return util::fail("{}", *save_error);
            return {};
        };
        // Toasts and actions of the frame before must not be counted again.
        out = {};
        menu_step(menu, in, env, out);
        // Keys go up after the step, so naming the same key in the next frame makes a new press.
        for (KeyCode k : f.press) keyboard.release(k);
        return out;
    }
    void open() { run({.press = {KeyCode::Escape}}); }
    // Sets the selection without moving to it and confirms with Enter, so the number refers to the
    // rows of the page open at that moment.
    void choose(std::uint32_t row) {
        menu.selected = row;
        run({.press = {KeyCode::Enter}});
    }
};

TEST(PauseInput, OpenCloseWrapAndSounds) {
    Harness h;
    h.run({.press = {KeyCode::KeyP}});
    EXPECT_TRUE(h.menu.open);
    EXPECT_EQ(h.menu.page, Page::Main);
    EXPECT_TRUE(h.out.hide_keyboard);
    // The whole list is compared because the order counts: sound 1 is stopped, everything is
    // paused, and only then is sound 1 played.
    EXPECT_EQ(h.audio.calls, (std::vector<std::string>{"stop 1", "pause", "play 1"}));
    h.run({.press = {KeyCode::ArrowUp}});
    EXPECT_EQ(h.menu.selected, 5u);  // wrapped to Quit
    EXPECT_TRUE(h.menu.moved);
    // S works as down, and from the last row, 5, it wraps round to the first.
    h.run({.press = {KeyCode::KeyS}});
    EXPECT_EQ(h.menu.selected, 0u);
    h.audio.calls.clear();
    const auto& out = h.run({.press = {KeyCode::KeyP}});
    EXPECT_FALSE(h.menu.open);
    EXPECT_TRUE(out.hide_keyboard);  // the closing frame hides the keys too
    EXPECT_EQ(h.audio.calls, (std::vector<std::string>{"resume", "play 1"}));
    // With the menu closed for a whole frame, keys reach the game again.
    EXPECT_FALSE(h.run({.press = {KeyCode::KeyW}}).hide_keyboard);

    // During a lobby race the sound goes on.
    Harness r;
    r.lobby = {true, true};
    r.open();
    EXPECT_EQ(r.audio.calls, (std::vector<std::string>{"play 1"}));
}

TEST(PauseInput, StickThresholdAndEdges) {
    Harness h;
    h.open();
    // Down is negative. The first value is just short of the threshold and -0.76 just past it.
    // Pushing on to -1.0 is no new move; the stick has to come back, here to -0.5, before -0.9
    // counts again, and 0.9 moves up.
    struct Step {
        float y;
        std::uint32_t selected;
    } steps[] = {{-0.7559055f, 0}, {-0.76f, 1}, {-1.0f, 1}, {-0.5f, 1}, {-0.9f, 2}, {0.9f, 1}};
    for (const auto& s : steps) {
        h.run({.stick_y = s.y});
        EXPECT_EQ(h.menu.selected, s.selected) << s.y;
    }
}

TEST(PauseInput, AboutScrolling) {
    Harness h;
    h.open();
    h.choose(4);  // About
    ASSERT_EQ(h.menu.page, Page::About);
    ASSERT_TRUE(h.menu.about.has_value());
    auto& a = *h.menu.about;
    for (std::size_t s = 0; s < a.sections.size(); ++s) a.open.insert(s);  // enough lines to move over
    const std::size_t last = a.lines().size() - 1;
    ASSERT_GT(last, 100u);
    // One press and seven repeats are eight messages in one frame, and each must move the
    // selection by a line.
    h.run({.press = {KeyCode::ArrowDown}, .repeat = std::vector<KeyCode>(7, KeyCode::ArrowDown)});
    EXPECT_EQ(a.selected, 8u);
    h.run({.press = {KeyCode::PageDown}});
    // A page is 22 lines, so 8 + 22 = 30.
    EXPECT_EQ(a.selected, 30u);
    // A held DPad: 30 lines a second, fractions carried.
    h.run({.pad_press = {GamepadButton::DPadDown}});
    EXPECT_EQ(a.selected, 31u);
    // Sixty frames make one second, so 31 + 30 = 61; the tolerance of one line allows for rounding
    // in the carried fractions.
    for (int i = 0; i < 60; ++i) h.run({.pad_hold = {GamepadButton::DPadDown}});
    EXPECT_NEAR(static_cast<double>(a.selected), 61.0, 1.0);
    h.run({.press = {KeyCode::End}});
    EXPECT_EQ(a.selected, last);
    h.run({.press = {KeyCode::Home}});
    EXPECT_EQ(a.selected, 0u);
    // Back goes to Main; the accordion stays.
    h.run({.press = {KeyCode::Backspace}});
    EXPECT_EQ(h.menu.page, Page::Main);
    // Keeping it means that the sections opened by the reader are still open on the next visit.
    EXPECT_TRUE(h.menu.about.has_value());
}

TEST(PauseInput, CaptureAKey) {
    Harness h;
    h.open();
    h.choose(3);  // Options
    h.choose(3);  // Controls
    ASSERT_EQ(h.menu.page, Page::Controls);
    // Confirming a control starts the capture: rebinding holds its number until a key is taken or
    // Escape cancels, and 255 afterwards.
    h.choose(0);  // Gas
    EXPECT_EQ(h.menu.rebinding, 0);
    h.audio.calls.clear();

    // Reserved keys and keys without a code keep the capture running.
    struct Case {
        KeyCode key;
        const char* toast;
    } cases[] = {{KeyCode::Enter, "Enter opens the command line"},
                 {KeyCode::KeyP, "P opens the menu"},
                 {KeyCode::F3, "F3 opens the effects panel"},
                 {KeyCode::MetaLeft, "That key cannot be bound"}};
    for (const auto& c : cases) {
        const auto& out = h.run({.press = {c.key}});
        ASSERT_EQ(out.toasts.size(), 1u);
        EXPECT_EQ(out.toasts[0].text, c.toast);
        EXPECT_EQ(out.toasts[0].duration_ms, 3000u);
        // P and Enter would normally close the menu or activate a row; during a capture they may
        // only produce the message.
        EXPECT_TRUE(h.menu.open);
        EXPECT_EQ(h.menu.rebinding, 0);
    }
    // Such a key exists only as a message and never shows in the Keyboard state, so the capture
    // has to read the messages.
    KeyboardInput media;
    media.scancode = 258;  // a key the engine has no code for
    EXPECT_EQ(h.run({.raw = {media}}).toasts.at(0).text, "That key cannot be bound");

    // Row 16 is Back. Were the click kept, it would leave the page right after the capture.
    h.menu.clicked = 16;  // a click meanwhile is dropped
    h.run({.press = {KeyCode::KeyQ}});
    EXPECT_EQ(h.menu.rebinding, 255);
    EXPECT_FALSE(h.menu.clicked.has_value());
    EXPECT_EQ(h.config.controls.keys[0], (std::vector<KeyCode>{KeyCode::KeyQ}));
    // Q was the only key of control 5, so that control takes Gas's former key in exchange.
    EXPECT_EQ(h.config.controls.keys[5], (std::vector<KeyCode>{KeyCode::ArrowUp}));
    EXPECT_EQ(h.saves, 1);  // written in that frame
    EXPECT_EQ(h.saved.controls, h.config.controls);
    EXPECT_EQ(h.audio.plays(), (std::vector<std::string>{"play 1"}));

    // Escape cancels and leaves the menu open.
    h.choose(1);
    h.audio.calls.clear();
    h.run({.press = {KeyCode::Escape}});
    EXPECT_EQ(h.menu.rebinding, 255);
    EXPECT_TRUE(h.menu.open);
    // Cancelling has its own sound, 2, where a finished binding played 1.
    EXPECT_EQ(h.audio.plays(), (std::vector<std::string>{"play 2"}));
}

TEST(PauseInput, VolumeSavedWhenTheOptionsPageIsLeft) {
    Harness h;
    h.config.volume_fx = 50;
    h.open();
    h.choose(3);  // Options, FX selected
    // Only the first frame sends a press, and as no release message follows, the volume goes on
    // rising. Half a second at about 47 a second takes it from 50 to roughly 73.
    for (int i = 0; i < 30; ++i) h.run({.press = i == 0 ? std::vector<KeyCode>{KeyCode::ArrowRight} : std::vector<KeyCode>{}});
    EXPECT_GT(h.config.volume_fx, 70);
    // Changes only mark the config as dirty while the page is open, which spares a write for each
    // step.
    EXPECT_EQ(h.saves, 0);
    EXPECT_TRUE(h.menu.dirty);
    h.save_error = "Could not save config.json: disk full";
    const auto& out = h.run({.press = {KeyCode::Backspace}});
    EXPECT_EQ(h.menu.page, Page::Main);
    EXPECT_EQ(h.saves, 1);
    EXPECT_EQ(h.saved.volume_fx, h.config.volume_fx);
    EXPECT_FALSE(h.menu.dirty);  // not retried until the next change
    ASSERT_EQ(out.toasts.size(), 1u);
    EXPECT_EQ(out.toasts[0].text, "Could not save config.json: disk full");
    // A further frame shows that the failed save is not tried again.
    h.run({});
    EXPECT_EQ(h.saves, 1);
}

TEST(PauseInput, BackActivationClickAndLobbies) {
    Harness h;
    h.open();
    h.choose(3);  // Options
    // Back and activation in one frame: the page changes, then the old page's row is carried out.
    h.menu.selected = 3;  // Controls
    // The row belongs to the old page: row 3 of Options is Controls, while row 3 of Main, the page
    // just reached, would have led back to Options.
    h.run({.press = {KeyCode::Backspace, KeyCode::Enter}});
    EXPECT_EQ(h.menu.page, Page::Controls);

    // A click with an activation key waits for the next frame without one.
    h.run({.press = {KeyCode::Backspace}});
    ASSERT_EQ(h.menu.page, Page::Options);
    h.menu.clicked = 3;   // Controls
    h.menu.selected = 4;  // Back
    // Enter carries out the selected Back, and the click on row 3 is left waiting although the
    // page it was made on is gone.
    h.run({.press = {KeyCode::Enter}});
    EXPECT_EQ(h.menu.page, Page::Main);
    EXPECT_EQ(h.menu.clicked, 3u);
    // With no activation key the waiting click is carried out now, against the page that is open
    // now.
    h.run({});
    EXPECT_EQ(h.menu.page, Page::Options);  // row 3 of the Main page
    EXPECT_FALSE(h.menu.clicked.has_value());
    h.run({.press = {KeyCode::Backspace}});
    ASSERT_EQ(h.menu.page, Page::Main);
    h.menu.clicked = 3;  // Options
    h.menu.selected = 4;  // About
    // The click again loses to Enter and is still waiting when the About page opens.
    h.run({.press = {KeyCode::Enter}});
    EXPECT_EQ(h.menu.page, Page::About);
    h.run({.press = {KeyCode::Backspace}});
    EXPECT_EQ(h.menu.page, Page::Main);
    EXPECT_FALSE(h.menu.clicked.has_value());  // taken on the About page, where keys toggle only

    // Joining a listed lobby.
    int starts = 0;
    // Takes the place of the real search, so no network is needed, and counts how often one is
    // begun.
    h.lobbies.starter = [&]() -> util::Result<net::realm::LobbyQuery> {
        ++starts;
        return net::realm::LobbyQuery{};
    };
    h.choose(2);
    EXPECT_EQ(h.menu.page, Page::PublicLobbies);
    EXPECT_EQ(starts, 1);
    std::vector<PublicLobby> list;
    // Each lobby gets its own host number, so the join below can be traced to one entry.
    for (std::uint8_t i = 0; i < 10; ++i) list.push_back(lobby("L" + std::to_string(i), 1, true, false, i + 1));
    h.lobbies.state = Listed{list};
    // The list was put in by hand, so the pending query is dropped.
    h.lobbies.query.reset();
    h.menu.clicked = 8;  // "and 2 more": nothing
    h.run({});
    EXPECT_TRUE(h.menu.open);
    EXPECT_TRUE(h.out.actions.empty());
    h.choose(2);
    ASSERT_EQ(h.out.actions.size(), 1u);
    const auto* join = std::get_if<client::command::JoinLobby>(&h.out.actions[0]);
    ASSERT_NE(join, nullptr);
    // Row 2 of the page is entry 2 of the list, and joining passes on the peer id of its host.
    EXPECT_EQ(join->addr.id, list[2].host);
    EXPECT_FALSE(join->addr.relay.has_value());
    EXPECT_FALSE(h.menu.open);

    // Quit and Restart.
    h.open();
    h.choose(1);
    EXPECT_TRUE(h.menu.restart_requested);
    EXPECT_FALSE(h.menu.open);
    h.open();
    // Moving to the last row must not quit; that takes an activation, which the next step makes on
    // row 5.
    EXPECT_TRUE(h.run({.press = {KeyCode::End}}).exit == false);
    h.choose(5);
    EXPECT_TRUE(h.out.exit);
}

}  // namespace
