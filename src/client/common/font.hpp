#pragma once
// Texts in the game's bitmap fonts on UI nodes. A `ZkrText` lays itself out, in PostUpdate before
// the UI is prepared, as one image child per glyph (and per bold copy) cut from the font's atlas
// tinted with the text's two colours; its node's size is the text's.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "engine/app/app.hpp"
#include "engine/assets/assets.hpp"
#include "engine/render/image.hpp"
#include "render/font.hpp"

namespace client::font {

enum class FontKind : std::uint8_t { Big = 0, Small = 1 };

using Rgb = std::array<std::uint8_t, 3>;

struct ZkrText {
    std::string text;
    // Logical pixels per font pixel; none: `TextScale`.
    std::optional<std::pair<float, float>> scale;
    Rgb top;     // tint of the glyphs' top row; 128 keeps a channel
    Rgb bottom;  // tint towards their bottom row
    std::uint8_t font = 0;  // 0 the big font, anything else the small one
    std::uint8_t bold = 0;  // extra copies, each one font pixel further right
    bool operator==(const ZkrText&) const = default;
};

// Resource: logical pixels per font pixel, chosen so that each font pixel is a whole number of
// physical pixels, narrower than high.
struct TextScale {
    float x = 1.0f;
    float y = 1.0f;
    bool operator==(const TextScale&) const = default;
};

// Resource: the two fonts and their tinted atlases, made on first use and kept.
struct FontAtlases {
    render::font::FontAtlas big;
    render::font::FontAtlas small;
    std::map<std::tuple<std::uint8_t, Rgb, Rgb>, engine::Handle<engine::Image>> tinted;
};

// The text scale of a window `physical_height` pixels high at `scale_factor`.
TextScale text_scale_for(std::uint32_t physical_height, float scale_factor);

void update_text_scale(engine::Ctx& ctx);
void layout_text_nodes(engine::World& world, engine::Ctx& ctx);

class FontPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::font
