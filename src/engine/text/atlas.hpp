#pragma once
// Glyph bitmaps in atlas pages: RGBA8 images (white, alpha = FreeType's coverage) in the image
// store, filled shelf by shelf as glyphs are first drawn and never evicted.
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include <glm/vec2.hpp>

#include "engine/assets/assets.hpp"
#include "engine/render/image.hpp"
#include "engine/text/font.hpp"

namespace engine::text {

struct AtlasGlyph {
    std::uint32_t page = 0;
    glm::uvec2 origin{0};  // in the page
    glm::uvec2 size{0};    // 0 x 0: nothing to draw (white space)
    glm::ivec2 bearing{0};  // bitmap's left edge and top row from the pen on the baseline, y up
};

// Resource.
class GlyphAtlas {
public:
    static constexpr std::uint32_t page_size = 1024;
    // Glyphs are rasterised up to this many physical pixels per em; larger texts draw this size
    // scaled.
    static constexpr float max_raster_px = 256.0f;

    // The glyph at `px` physical pixels per em, rasterised on first use.
    const AtlasGlyph& glyph(const Fonts& fonts, Assets<Image>& images, FontHandle font, std::uint32_t index, float px);
    const std::vector<Handle<Image>>& pages() const { return pages_; }

private:
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, AtlasGlyph> glyphs_;
    std::vector<Handle<Image>> pages_;
    glm::uvec2 cursor_{0};       // next free place on the current shelf
    std::uint32_t shelf_height_ = 0;
};

}  // namespace engine::text
