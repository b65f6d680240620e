#pragma once
// A player shown as a racer portrait with a row of text under it (name, ping, network path), as
// the standings board and the lobby's roster show them; the portraits come from one sheet cut
// once from the racer pack.
#include <cstdint>
#include <string>
#include <utility>

#include "engine/assets/assets.hpp"
#include "engine/engine.hpp"
#include "engine/render/color.hpp"
#include "engine/render/image.hpp"
#include "loader/vram.hpp"

namespace client::console {

// The cached portrait sheet (16 cells of 43 x 25, racer r at y 25 r), cut once by whoever needs it
// first; without a level's picture memory to cut it from, portraits stay hidden.
struct PortraitSheet {
    engine::Handle<engine::Image> image;
};

}  // namespace client::console

namespace client::portrait_row {

// Resource: the portrait sheet, shared with the console's chat icons.
using PortraitSheet = console::PortraitSheet;

// The key of the player whose round trip the label shows.
struct PingLabel {
    std::string key;
};
// The key of the player whose network path the span shows.
struct RouteSpan {
    std::string key;
};

engine::Handle<engine::Image> portrait_sheet(const loader::vram::Vram& vram, engine::Assets<engine::Image>& images);
// The shared sheet, built and its resource queued when there is none yet.
engine::Handle<engine::Image> portrait_image(engine::Commands& cmd, const PortraitSheet* sheet, const loader::vram::Vram& vram,
                                             engine::Assets<engine::Image>& images);
engine::Entity spawn_portrait(engine::Commands& cmd, engine::Entity parent, const engine::Handle<engine::Image>& sheet,
                              std::uint8_t character, float y);
// The "H" badge in the parent's top left (or right) corner.
void spawn_zkr_text(engine::Commands& cmd, engine::Entity parent, bool right);
// The name row under the parent and its ping label beside it, the name in `name_colour`; returns
// the name text.
engine::Entity spawn_player_row(engine::Commands& cmd, engine::Entity parent, const std::string& name, const std::string& key,
                                engine::LinearRgba name_colour = engine::LinearRgba::white());

void update_ping(engine::Ctx& ctx);

// Keeps the ping labels up to date while `when` holds (the assembly gives the drive's condition).
class PortraitRowPlugin : public engine::Plugin {
public:
    explicit PortraitRowPlugin(engine::Condition when) : when_(std::move(when)) {}
    void build(engine::App& app) override;

private:
    engine::Condition when_;
};

}  // namespace client::portrait_row
