#pragma once
// What start-up loads before the application exists, so that the first frame has it at hand.
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/window_title.hpp"
#include "client/data/assets.hpp"
#include "client/data/config.hpp"
#include "loader/dram.hpp"
#include "loader/model.hpp"
#include "loader/prepared.hpp"
#include "loader/vram.hpp"
#include "render/font.hpp"
#include "render/hud_icons.hpp"

namespace client::first_loads {

// The racer start-up loads: the setting "character" when it names one of the 16 racers, else
// racer 0. A larger value is passed over without a word and left in the settings.
std::uint32_t configured_racer(const config::Config& config);

// The racer start-up loads, with its files.
struct StartRacer {
    std::uint32_t racer = 0;
    assets::RacerPack pack;
};

// configured_racer with its files. When they do not load, racer 0 takes its place, and a line on
// `err` names the racer and why: a saved choice never keeps the program from starting. The
// setting is left as it is (a mended disc gives the racer back).
StartRacer load_start_racer(const config::Config& config, const loader::prepared::DiscFiles& files, std::ostream& err);

// The start-up racer pack (racer 0's, whatever racer is configured), read from the prepared files
// or made from the image. Panics "{file}: {error}" when it can be neither read nor made, and
// "parse racer pack: {error}" when it does not parse.
loader::dram::Dram read_startup_pack(const loader::prepared::DiscFiles& files);

// The model ids taken from the start-up pack, in the order their resources hold them.
inline constexpr std::int16_t BIG_DIGITS_MODEL = 56;
inline constexpr std::int16_t CRATE_EXPLOSION_MODEL = 38;
inline constexpr std::array<std::int16_t, 4> MASK_MODELS = {57, 62, 58, 64};
inline constexpr std::array<std::int16_t, 4> SHIELD_MODELS = {90, 86, 94, 93};
inline constexpr std::array<std::int16_t, 13> WEAPON_MODELS = {59, 41, 43, 68, 39, 6, 38, 69, 71, 70, 86, 94, 66};
inline constexpr std::int16_t ZINGLOR_MODEL = 54;
inline constexpr std::int16_t POMRU_MODEL = 55;

// What the HUD and the race objects take from the start-up pack. They own their data; the pack
// and the VRAM picture they were cut from can go.
struct PackLoads {
    std::vector<render::hud_icons::IconImage> big_digits;  // one picture per part of model 56
    render::font::FontAtlas big_font;
    render::font::FontAtlas small_font;
    std::optional<loader::model::Model> crate_explosion;
    std::array<loader::model::Model, 4> masks;    // MASK_MODELS
    std::array<loader::model::Model, 4> shields;  // SHIELD_MODELS
    // WEAPON_MODELS; only the crate explosion's model (38) may be absent, which leaves the mines'
    // detonations without their effect.
    std::array<std::optional<loader::model::Model>, 13> weapons;
    std::optional<loader::model::Model> zinglor;
    loader::model::Model pomru;
};

// Cuts the fonts, place digits and models out of a parsed start-up pack, whose pictures lie in
// `vram`. Every group parses the pack's model list on its own, so one model can serve two groups.
// Panics with the group's text ("racer pack has the masks: ...") when something it needs is
// missing or broken.
PackLoads take_pack(const loader::dram::Dram& pack, const loader::vram::Vram& vram);

// read_startup_pack, a VRAM picture holding only "shared.vrm", then take_pack.
PackLoads load_startup_pack(const loader::prepared::DiscFiles& files);

}  // namespace client::first_loads
