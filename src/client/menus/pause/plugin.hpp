#pragma once
// The pause menu in the engine: its resources, the input system after the command line's keys,
// the drawing system, and the public lobby polling.
#include "client/common/lobby.hpp"
#include "client/menus/pause/menu.hpp"
#include "engine/assets/assets.hpp"
#include "engine/engine.hpp"
#include "engine/render/image.hpp"
#include "engine/ui/picking.hpp"

namespace client::pause {

// Resource: the ramp image behind the volume knobs.
struct VolumeRamp {
    engine::Handle<engine::Image> image;
};

// On the menu's root: what the tree was built from.
struct Shown {
    PageView view;
    float scale_x = 1.0f, scale_y = 1.0f;
};
// On each cell of a row: the row's index in the page.
struct Row {
    std::uint32_t index = 0;
};
// On a volume knob: its slider.
struct Knob {
    std::uint8_t slider = 0;
};
// The node that holds the rows and scrolls.
struct List {};
using AboutLine = accordion::AccordionLine<PauseMenu>;

// The About page's first line.
std::string about_line();

// The pointer on a page row, a licence line and a volume bar.
engine::ui::OnPointer row_observer(std::uint32_t row);
engine::ui::OnPointer about_line_observer(std::size_t row);
engine::ui::OnPointer volume_bar_observer(std::uint8_t slider);
// The volume a press at `hit_x` (-0.5 left edge to +0.5 right edge) of the bar stands for.
std::uint8_t bar_volume(float hit_x);

// Draws the menu: rebuilds the tree when the page or the text scale changed, else moves the
// highlight, the licence lines, the scroll and the knobs.
void run_menu(engine::Ctx& ctx);

// In a lobby while it holds its network handle; racing while it holds a current race.
LobbyView lobby_view(const lobby::Lobby* lobby);

void volume_ramp(engine::Ctx& ctx);
void menu_input(engine::Ctx& ctx);

class PausePlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::pause
