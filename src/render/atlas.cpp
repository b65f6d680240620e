/*
 * Converts texture pages from VRAM to RGBA on demand and joins them into one image. place looks a
 * key up and, on its first use, has fill_page decode the page; the number it returns is the page's
 * position in pages_ and later its slot in the image. into_image lays the pages out and empties
 * the atlas, so it comes after the last place. The atlas keeps a pointer to the VRAM, which must
 * outlive the placing, and a page already converted does not follow later VRAM changes.
 */
#include "render/atlas.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "loader/texture.hpp"
#include "util/log.hpp"

namespace render::mesh::atlas {

namespace {

using loader::vram::Vram;
using loader::vram::WIDTH;

// The page texel for one VRAM colour word under a fill, as little-endian RGBA.
inline std::uint32_t texel_for(std::uint32_t c, Fill fill, std::uint32_t alpha) {
    // Only the all-zero word is transparent under every fill. Black with the top bit set, 0x8000,
    // is a real texel: Fill::All turns it into 0xFF000000.
    if (c == 0) return 0;
    const bool semi = (c & 0x8000) != 0;
    std::uint32_t a;
    if (fill == Fill::All) {
        a = 255;
    } else if (fill == Fill::Opaque) {
        if (semi) return 0;
        a = 255;
    } else {
        if (!semi) return 0;
        a = alpha;
    }
    // Widens 5 bits to 8 by repeating the top bits at the bottom, so 0 stays 0, 16 becomes 128 + 4
    // = 132 and 31 reaches the full 255.
    const auto w = [](std::uint32_t v) { return (v << 3) | (v >> 2); };
    return w(c & 31) | (w((c >> 5) & 31) << 8) | (w((c >> 10) & 31) << 16) | (a << 24);
}

inline void store(std::uint8_t* out, std::size_t texel, std::uint32_t rgba) {
    std::memcpy(out + texel * 4, &rgba, 4);  // the byte order of a little-endian host
}

}  // namespace

// A side of 2048 gives 8 pages in one row, 4096 gives 16 rows of 16 = 256, and 8192 is capped at
// MAX_PAGES. A side below 256 still yields 1, the white page.
std::uint32_t page_limit(std::uint32_t max_side) {
    const std::uint32_t side = max_side / PAGE_SIZE;
    if (side == 0) return 1;
    // A second row needs a full first row of 16 pages, 4096 texels wide.
    if (side < PAGES_PER_ROW) return side;
    return std::min(MAX_PAGES, PAGES_PER_ROW * side);
}

void fill_page(const Vram& vram, const PageKey& key, std::uint8_t* out) {
    const auto fill = static_cast<Fill>(key.fill);
    // For tpage 0x115 the low four bits give px = 5 * 64 = 320, bit 4 gives py = 256, and bits 7
    // and 8 give mode 2, direct colour.
    const std::int32_t px = (key.tpage & 15) * 64;
    const std::int32_t py = ((key.tpage >> 4) & 1) * 256;
    const std::uint32_t mode = (key.tpage >> 7) & 3;
    if (mode == 3) {  // reserved colour mode: the sampler refuses every texel
        std::memset(out, 0, PAGE_BYTES);
        return;
    }
    // Texels past VRAM's right edge are refused by the sampler and stay transparent.
    const auto clear_tail = [&](std::uint8_t* row, std::int32_t last) {
        if (last < 255) std::memset(row + (last + 1) * 4, 0, static_cast<std::size_t>(255 - last) * 4);
    };
    if (mode == 2) {
        // One word per texel here: with a WIDTH of 1024 and px = 960, last is 63 and the other 192
        // texels of the row are cleared.
        const std::int32_t last = std::min(255, WIDTH - 1 - px);
        for (std::int32_t v = 0; v < 256; ++v) {
            const std::uint16_t* row = &vram.texels[static_cast<std::size_t>((py + v) * WIDTH + px)];
            std::uint8_t* dst = out + static_cast<std::size_t>(v) * 1024;
            for (std::int32_t u = 0; u <= last; ++u) store(dst, static_cast<std::size_t>(u), texel_for(row[u], fill, key.alpha));
            clear_tail(dst, last);
        }
        return;
    }
    // Indexed modes: resolve the palette once, then only index it per texel.
    std::array<std::uint32_t, 256> palette{};
    const std::uint32_t entries = mode == 0 ? 16 : 256;
    // With the top bit of the CLUT word set the palette stays zero and the whole page comes out
    // transparent. Otherwise 0x7801 means row 480, starting at x = 16. Fill and alpha are applied
    // to the entries here, so the loops below just copy them.
    if ((key.clut & 0x8000) == 0) {
        const std::int32_t cy = (key.clut >> 6) & 511;
        const std::int32_t cx = (key.clut & 63) * 16;
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::int32_t x = cx + static_cast<std::int32_t>(i);
            palette[i] = x < WIDTH ? texel_for(vram.at(x, cy), fill, key.alpha) : 0;
        }
    }
    for (std::int32_t v = 0; v < 256; ++v) {
        const std::uint16_t* row = &vram.texels[static_cast<std::size_t>((py + v) * WIDTH)];
        std::uint8_t* dst = out + static_cast<std::size_t>(v) * 1024;
        if (mode == 0) {
            // Four indices share a word, lowest bits first: u = 6 reads word 1, shifted by 8. A
            // page spans 64 words in this mode.
            for (std::int32_t u = 0; u < 256; ++u) store(dst, static_cast<std::size_t>(u), palette[(row[px + u / 4] >> ((u & 3) * 4)) & 15]);
        } else {
            // Two indices share a word, so the last texel is the high byte of the row's last word:
            // with a WIDTH of 1024 and px = 960 that is 2 * 63 + 1 = 127.
            const std::int32_t last = std::min(255, 2 * (WIDTH - 1 - px) + 1);
            for (std::int32_t u = 0; u <= last; ++u) store(dst, static_cast<std::size_t>(u), palette[(row[px + u / 2] >> ((u & 1) * 8)) & 0xFF]);
            clear_tail(dst, last);
        }
    }
}

Atlas::Atlas(const Vram& vram, std::uint32_t max_pages)
    : vram_(&vram), max_pages_(std::clamp<std::uint32_t>(max_pages, 1, MAX_PAGES)) {
    // The white page has no entry in index_, so textures are numbered from 1, and a limit of 1
    // leaves no room for them.
    pages_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(PAGE_BYTES));
    std::memset(pages_[0].get(), 255, PAGE_BYTES);
}

std::uint32_t Atlas::place(std::uint16_t clut, std::uint16_t tpage, std::uint8_t fill, std::uint8_t alpha) {
    const PageKey key{clut, tpage, fill, alpha};
    // The lookup comes before the limit test, so keys placed earlier keep their page when the
    // atlas is full. A refused key is not stored, and asking for it again counts as another
    // refusal.
    if (auto it = index_.find(key); it != index_.end()) return it->second;
    const std::uint32_t page = page_count();
    if (page >= max_pages_) {
        if (refused_++ == 0) {
            util::log::get("render::mesh::atlas")
                .warn("the texture atlas is full at {} pages; textures past it are drawn untextured", max_pages_);
        }
        return 0;
    }
    pages_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(PAGE_BYTES));
    fill_page(*vram_, key, pages_.back().get());
    index_.emplace(key, page);
    return page;
}

// With 20 pages the image is 4096 x 512, page 17 lands at (256, 256), and the 12 unused slots stay
// transparent. The white page is released too, so nothing may be placed afterwards.
AtlasImage Atlas::into_image() && {
    const std::uint32_t pages = page_count();
    AtlasImage img;
    img.width = std::min(pages, PAGES_PER_ROW) * PAGE_SIZE;
    img.height = ((pages + PAGES_PER_ROW - 1) / PAGES_PER_ROW) * PAGE_SIZE;
    img.rgba.assign(std::size_t{img.width} * img.height * 4, 0);
    const std::size_t row_bytes = std::size_t{img.width} * 4;
    for (std::uint32_t p = 0; p < pages; ++p) {
        const std::uint8_t* src = pages_[p].get();
        std::uint8_t* dst = img.rgba.data() + std::size_t{page_y(p)} * row_bytes + std::size_t{page_x(p)} * 4;
        for (std::uint32_t v = 0; v < PAGE_SIZE; ++v) std::memcpy(dst + v * row_bytes, src + std::size_t{v} * 1024, 1024);
    }
    pages_.clear();
    index_.clear();
    return img;
}

}  // namespace render::mesh::atlas
