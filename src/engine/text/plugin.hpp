#pragma once
// Text on UI nodes. A node with `Text` shows its spans, then the `TextSpan` of each of its child
// entities in child order, laid out in the node's content box:
//
//     Entity line = cmd.spawn(ui::Node{}, text::Text{{{"> ", {}}}});
//     cmd.spawn(ChildOf{line}, text::TextSpan{"typed", {text::FontHandle::mono_bold(), 20}});
//
// In PostUpdate, before layout (UiSystems::Prepare), a changed text is shaped again and gives its
// node a content size; after layout its glyphs are placed in the node's width and rasterised
// (`TextQuads`, what the UI drawing reads).
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec2.hpp>

#include "engine/app/app.hpp"
#include "engine/text/atlas.hpp"
#include "engine/text/shape.hpp"

namespace engine::text {

struct Text {
    std::vector<TextSpan> spans;
    Justify justify = Justify::Left;
    LineBreak linebreak = LineBreak::WordOrCharacter;
    float line_height = 1.2f;
    friend bool operator==(const Text&, const Text&) = default;
};

// Made by the text systems.
struct ShapedTextData {
    std::shared_ptr<const ShapedText> shaped;
    std::vector<TextStyle> styles;  // of every span, the children's included
};
struct GlyphQuad {
    glm::vec2 pen{0.0f};     // logical, in the content box: the origin on the baseline
    glm::ivec2 offset{0};    // physical pixels from the pen to the bitmap's top-left corner
    glm::uvec2 size{0};      // physical pixels
    glm::vec2 uv_min{0.0f}, uv_max{0.0f};
    std::uint64_t page = 0;  // image id of the atlas page
    std::uint16_t span = 0;
};
struct TextQuads {
    std::vector<GlyphQuad> glyphs;
    std::vector<SpanBackground> backgrounds;
    std::vector<TextStyle> styles;
    glm::vec2 size{0.0f};
};

// The pass that shapes changed texts (also callable directly in tests).
void shape_texts(World& world, std::uint64_t since);
// The pass that places and rasterises texts whose node or shape changed.
void place_texts(World& world, std::uint64_t since);

// Inserts `Fonts` and `GlyphAtlas` and adds both passes.
class TextPlugin : public Plugin {
public:
    void build(App& app) override;
};

}  // namespace engine::text
