#pragma once
// The effects settings a player can try during a race or in the viewer: confetti, the screen
// flash, the game speed, freezing and single steps, and the two kinds of rain. Local to this
// machine; nothing of it reaches other players.
#include <cstdint>
#include <optional>
#include <string>

#include "client/common/command.hpp"
#include "client/common/effects.hpp"
#include "client/effects/flash.hpp"
#include "client/common/toast.hpp"
#include "engine/app/app.hpp"

namespace client::fx {

inline constexpr float SPEED_MIN = 0.05f;
inline constexpr float SPEED_MAX = 4.0f;

inline constexpr std::size_t ROWS = 8;

// The text of panel row `kind` (0-7).
std::string row_text(std::size_t kind, const Effects& fx);

// The SPEED row's next factor; a factor outside the cycle gives 1.
float next_speed(float speed);

// The action a click on row `kind` sends.
command::Fx row_action(std::size_t kind, const Effects& fx);

// Carries out one effects request. Returns whether `fx` changed, and the refusal toast if any.
struct Applied {
    bool changed = false;
    std::optional<toast::Toast> toast;
};
Applied apply_fx(const command::Fx& action, bool online, Effects& fx, flash::Flash& flash);

// An online race runs at normal speed and never frozen; true when that changed something.
bool hold_online(Effects& fx);


// The highlighted row (resource) and the panel's components.
struct Picked {
    std::size_t index = 0;
};
struct Panel {
    float x = 1.0f, y = 1.0f;  // the text scale it was laid out with
};
struct Row {
    std::size_t index = 0;
};
struct Line {
    std::uint8_t kind = 0;
};

// Whether the panel and what it tries work: in a race scene or in the viewer.
bool panel_works(const engine::World& world);

// Systems, run while a race scene or the viewer exists.
// The panel's tree: built while `panel` is set, rebuilt at a new text scale, its texts refreshed
// when the settings change and the picked row pulsing orange.
void update_panel(engine::World& world, engine::Ctx& ctx);
void toggle_panel_key(engine::Ctx& ctx);
void apply_fx_actions(engine::Ctx& ctx);
void hold_online_speed(engine::Ctx& ctx);
// The virtual clock runs at the chosen speed while no online race runs.
void pace_clock(engine::Ctx& ctx);

// Effects, the panel's key, the actions and the online guard. The panel itself is not drawn yet.
class FxPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::fx
