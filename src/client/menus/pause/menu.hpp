#pragma once
// The pause menu: the rows of its pages (its state is in common), the volume steps and ramp, key
// rebinding, and one frame of its keyboard, gamepad and wheel input.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/common/accordion.hpp"
#include "client/common/command.hpp"
#include "client/common/pause.hpp"
#include "client/data/config.hpp"
#include "client/common/toast.hpp"
#include "engine/input/gamepad.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/render/image.hpp"
#include "util/result.hpp"

namespace client {
class MenuAudio;
}
namespace client::public_lobbies {
struct PublicLobbies;
}

namespace client::pause {

enum class RowKind : std::uint8_t {
    Resume, Restart, LeaveLobby, PublicLobbies, Options, About, Quit, Volume, Controls, Binding, Reset, Lobby,
    Refresh, Back, Text,
};

struct MenuRow {
    std::string label;
    std::optional<std::string> value;
    RowKind kind = RowKind::Text;
    std::uint8_t number = 0;  // volume slider (0 FX, 1 Music, 2 Voice) or control (0-14)
    std::uint32_t lobby = 0;  // index into the listed public lobbies
    bool operator==(const MenuRow&) const = default;
};

struct PageView {
    std::string title;
    std::vector<MenuRow> rows;
    bool operator==(const PageView&) const = default;
};

// What the menu needs to know of the lobby.
struct LobbyView {
    bool in_lobby = false;  // this player is in a lobby
    bool racing = false;    // the lobby's race is running
    bool operator==(const LobbyView&) const = default;
};

// The labels of the 15 controls on the Controls page.
inline constexpr std::array<std::string_view, config::CONTROL_COUNT> CONTROL_LABELS = {
    "Gas", "Brake", "Left", "Right", "Hop", "Hop 2", "Item", "Aim up", "Speedometer", "Next level",
    "Previous level", "Next racer", "Previous racer", "Mute music", "Mute sound",
};
inline constexpr std::size_t MAX_LOBBY_ROWS = 8;
inline constexpr std::size_t LOBBY_NAME_CHARS = 20;

std::vector<MenuRow> sound_rows();
PageView build_page(const LobbyView& lobby, Page page, std::uint8_t rebinding,
                    const public_lobbies::PublicLobbies& lobbies, const config::Config& config);

// The volume of slider 0-2.
std::uint8_t& volume(config::Config& config, std::uint8_t slider);
// Moves a volume at 800/17 steps a second in direction -1/0/+1, carrying fractions between frames.
void step_volume(PauseMenu& menu, config::Config& config, std::uint8_t slider, std::int32_t direction,
                 float frame_secs);

inline constexpr std::uint32_t RAMP_WIDTH = 160, RAMP_HEIGHT = 10;
// The staircase behind the volume knobs, dark blue on the left to light blue on the right.
engine::Image ramp_image();

// Whether a key may be given to a control from the menu.
bool is_bindable(engine::KeyCode key);
// Gives `control` the key alone and takes it from every other control; one left without keys
// takes the control's previous ones.
void set_binding(config::Controls& controls, std::size_t control, engine::KeyCode key);

// The licence notices as the About page lists them.
accordion::Accordion about_accordion();

// One frame of input as the menu reads it.
struct MenuInput {
    std::span<const engine::input::KeyboardInput> keys;
    const engine::input::Keyboard* keyboard = nullptr;  // just pressed this frame
    std::span<const engine::input::Gamepad> pads;
    std::span<const engine::input::MouseWheel> wheel;
    bool focus_lost = false;
    float text_scale_y = 1.0f;
    float frame_secs = 0.0f;
    double elapsed_secs = 0.0;
};

// What the menu works on besides itself.
struct MenuEnv {
    LobbyView lobby;
    public_lobbies::PublicLobbies* lobbies = nullptr;
    config::Config* config = nullptr;
    MenuAudio* audio = nullptr;  // none: silent
    std::function<util::Result<void>(const config::Config&)> save;
};

struct MenuOutput {
    std::vector<toast::Toast> toasts;
    std::vector<command::Action> actions;
    bool exit = false;
    bool config_changed = false;
    // The keyboard's state is to be emptied for everyone after the menu.
    bool hide_keyboard = false;
};

// One run of the menu's input (the system `menu_input` reads the engine and calls this).
void menu_step(PauseMenu& menu, const MenuInput& in, MenuEnv& env, MenuOutput& out);

}  // namespace client::pause
