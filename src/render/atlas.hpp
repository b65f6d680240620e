#pragma once
// One RGBA texture per game mesh, built from whole 256 x 256 texture pages of VRAM. A page is
// converted once per (CLUT, texture page, fill, alpha) and texture coordinates stay the game's
// own texel coordinates plus the page's offset, so no texture rectangle is ever cut out.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "loader/vram.hpp"

namespace render::mesh::atlas {

inline constexpr std::uint32_t PAGE_SIZE = 256;
inline constexpr std::uint32_t PAGE_BYTES = PAGE_SIZE * PAGE_SIZE * 4;
inline constexpr std::uint32_t PAGES_PER_ROW = 16;
// 64 MiB of pages; a level uses tens of keys, a model a few.
inline constexpr std::uint32_t MAX_PAGES = 256;

// How a page is filled from its texels: 0 every texel that is not transparent, alpha 255;
// 1 only texels without the semi-transparency bit, alpha 255; 2 only texels with it, alpha =
// the key's alpha. Texels left out stay transparent black.
enum class Fill : std::uint8_t { All = 0, Opaque = 1, SemiTransparent = 2 };

struct PageKey {
    std::uint16_t clut = 0, tpage = 0;
    std::uint8_t fill = 0, alpha = 0;
    auto operator<=>(const PageKey&) const = default;
};

// Page p sits at x = (p mod 16) x 256, y = (p div 16) x 256. The image is 256 x min(pages, 16)
// texels wide and 256 x ceil(pages / 16) high; texel (x, y) is at byte (y x width + x) x 4.
struct AtlasImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
};

// The game picks the texel a coordinate falls in; filtered sampling blends the texels around
// a coordinate. Moving every coordinate to its texel's centre shows the same picture and keeps
// the blend inside the rectangle a face names: at a coordinate on a texel's corner, half of the
// neighbouring texture (or page) would bleed in along the face's edge.
inline constexpr float TEXEL_CENTRE = 0.5f;

// Texel offset of a page in the image.
constexpr std::uint32_t page_x(std::uint32_t page) { return (page % PAGES_PER_ROW) * PAGE_SIZE; }
constexpr std::uint32_t page_y(std::uint32_t page) { return (page / PAGES_PER_ROW) * PAGE_SIZE; }

// The number of pages an image may hold when the device's largest image side is `max_side`.
std::uint32_t page_limit(std::uint32_t max_side);

// Writes one 256 x 256 page (all PAGE_BYTES bytes at `out`) from VRAM through the texture page word
// and CLUT word, exactly as texture::sample_texel reads each texel; texels the sampler refuses
// stay transparent.
void fill_page(const loader::vram::Vram& vram, const PageKey& key, std::uint8_t* out);

class Atlas {
public:
    // Page 0 is white and opaque: untextured geometry samples it at (0, 0) and shows its vertex
    // colour. `max_pages` is clamped to 1 .. MAX_PAGES.
    explicit Atlas(const loader::vram::Vram& vram, std::uint32_t max_pages = MAX_PAGES);

    // The page of the key, made on its first use. Past the page limit every new key gets page 0
    // (untextured) and the first such placement of the atlas logs a warning.
    std::uint32_t place(std::uint16_t clut, std::uint16_t tpage, std::uint8_t fill, std::uint8_t alpha);

    std::uint32_t page_count() const { return static_cast<std::uint32_t>(pages_.size()); }
    // Placements refused for the page limit.
    std::uint32_t refused() const { return refused_; }

    AtlasImage into_image() &&;

private:
    const loader::vram::Vram* vram_;
    std::uint32_t max_pages_;
    std::uint32_t refused_ = 0;
    std::vector<std::unique_ptr<std::uint8_t[]>> pages_;  // PAGE_BYTES each
    std::map<PageKey, std::uint32_t> index_;
};

}  // namespace render::mesh::atlas
