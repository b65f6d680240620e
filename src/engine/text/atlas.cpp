/*
 * Turns a glyph index of a font at a pixel size into a place in a texture page, rasterising it at
 * the first request and answering later ones from a map. Bitmaps go left to right on shelves and
 * shelves go down the page; only the last page is still being filled.
 */
#include "engine/text/atlas.hpp"

#include <algorithm>
#include <cmath>

#include "engine/text/face.hpp"

namespace engine::text {

const AtlasGlyph& GlyphAtlas::glyph(const Fonts& fonts, Assets<Image>& images, FontHandle font, std::uint32_t index,
                                    float px) {
    px = std::isfinite(px) ? std::clamp(px, 1.0f, max_raster_px) : 1.0f;
    // Keyed in 1/64 pixel: 15.999 and 16.0 both give 1024 and share one bitmap.
    const auto size64 = static_cast<std::uint32_t>(std::lround(px * 64.0f));
    // An empty handle draws with the default font, so it shares that font's entries.
    const auto key = std::tuple{fonts.contains(font) ? font.id : 0u, index, size64};
    if (auto it = glyphs_.find(key); it != glyphs_.end()) return it->second;

    AtlasGlyph out;
    Face& face = fonts.face(font);
    face.set_size(static_cast<float>(size64) / 64.0f);
    FT_Face ft = face.ft();
    if (FT_Load_Glyph(ft, index, FT_LOAD_DEFAULT) == 0 && FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bm = ft->glyph->bitmap;
        const std::uint32_t w = bm.width, h = bm.rows;
        if (w > 0 && h > 0 && w + 2 <= page_size && h + 2 <= page_size && bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
            // One pixel of space around each glyph keeps linear sampling from bleeding.
            if (cursor_.x + w + 1 > page_size) {
                // A 10 wide glyph at cursor 0 fills columns 1 to 10 and moves the cursor to 11, so
                // the next one starts at column 12.
                cursor_ = {0, cursor_.y + shelf_height_ + 1};
                shelf_height_ = 0;
            }
            if (pages_.empty() || cursor_.y + h + 1 > page_size) {
                pages_.push_back(images.add(Image::solid(page_size, page_size, 255, 255, 255, 0)));
                cursor_ = {0, 0};
                shelf_height_ = 0;
            }
            Image* page = images.get_mut(pages_.back());
            for (std::uint32_t y = 0; y < h; ++y) {
                // Rows are pitch bytes apart, which can differ from the width.
                const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
                for (std::uint32_t x = 0; x < w; ++x)
                    page->pixels[((std::size_t{cursor_.y} + y + 1) * page_size + cursor_.x + x + 1) * 4 + 3] = row[x];
            }
            out.page = static_cast<std::uint32_t>(pages_.size() - 1);
            out.origin = cursor_ + glm::uvec2{1, 1};
            out.size = {w, h};
            out.bearing = {ft->glyph->bitmap_left, ft->glyph->bitmap_top};
            cursor_.x += w + 1;
            shelf_height_ = std::max(shelf_height_, h + 1);
        }
    }
    // Blank and failed glyphs are stored too, with size 0 x 0, so they are not rasterised again.
    // Map entries do not move, so the returned reference outlives later insertions.
    return glyphs_.emplace(key, out).first->second;
}

}  // namespace engine::text
