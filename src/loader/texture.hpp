#pragma once
// Where textures lie in VRAM and how one texel is read through a texture page and a colour
// lookup table (CLUT).
#include <array>
#include <cstdint>

#include "loader/vram.hpp"
#include "util/bytes.hpp"
#include "util/record.hpp"
#include "util/result.hpp"

namespace loader::texture {

enum class TexelKind : std::uint8_t { Opaque = 0, SemiTransparent = 1, Transparent = 2 };

// A sampled texel: 8-bit colour (alpha always 255). A transparent texel's colour is all zero.
struct Texel {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    TexelKind kind = TexelKind::Transparent;
    bool operator==(const Texel&) const = default;
};

namespace detail {
[[gnu::cold]] util::Result<Texel> reserved_mode();
[[gnu::cold]] util::Result<Texel> out_of_range(std::int32_t x, std::int32_t y);

inline std::uint8_t widen5(std::uint32_t c) { return static_cast<std::uint8_t>((c << 3) | (c >> 2)); }
}  // namespace detail

// The texel at (u, v) of the texture page `tpage` (bits 0-3 left edge / 64, bit 4 top edge / 256,
// bits 7-8 colour mode: 4-bit, 8-bit, 15-bit, reserved), looked up in the CLUT `clut` (bits 0-5
// left edge / 16, bits 6-14 row, bit 15 must be clear) for the indexed modes. Builders of
// meshes, atlases and fonts call this once per texel, hence inline and allocation-free.
inline util::Result<Texel> sample_texel(const vram::Vram& vram, std::uint16_t clut, std::uint16_t tpage,
                                        std::uint8_t u, std::uint8_t v) {
    const std::int32_t px = (tpage & 15) * 64;
    const std::int32_t row = ((tpage >> 4) & 1) * 256 + v;
    const std::uint32_t mode = (tpage >> 7) & 3;
    std::uint32_t c;
    if (mode == 2) {
        const std::int32_t x = px + u;
        if (x >= vram::WIDTH) return detail::out_of_range(x, row);
        c = vram.at(x, row);
    } else {
        if (mode == 3) return detail::reserved_mode();
        std::uint32_t index;
        if (mode == 0) {
            index = (vram.at(px + u / 4, row) >> ((u & 3) * 4)) & 15;
        } else {
            const std::int32_t x = px + u / 2;
            if (x >= vram::WIDTH) return detail::out_of_range(x, row);
            index = (vram.at(x, row) >> ((u & 1) * 8)) & 0xFF;
        }
        const std::int32_t cx = (clut & 63) * 16 + static_cast<std::int32_t>(index);
        if ((clut & 0x8000) != 0 || cx >= vram::WIDTH) return detail::out_of_range(cx, clut / 64);
        c = vram.at(cx, (clut >> 6) & 511);
    }
    if (c == 0) return Texel{};
    return Texel{detail::widen5(c & 31), detail::widen5((c >> 5) & 31), detail::widen5((c >> 10) & 31), 255,
                 (c & 0x8000) != 0 ? TexelKind::SemiTransparent : TexelKind::Opaque};
}

using Uv = std::array<std::uint8_t, 2>;
using Corners = std::array<Uv, 4>;

#define LOADER_TEXTURE_PLACEMENT_FIELDS(X) \
    X(Corners, uv)                          \
    X(std::uint16_t, clut)                  \
    X(std::uint16_t, tpage)

// Where a texture lies in VRAM: four (u, v) corners, a CLUT word and a texture page word.
BRUMAK_RECORD(TexturePlacement, LOADER_TEXTURE_PLACEMENT_FIELDS)

// Texture page words of 512 or more do not occur in the game's data.
inline constexpr std::uint16_t TPAGE_LIMIT = 512;

// The 12-byte placement at `offset` (u0 v0, CLUT, u1 v1, tpage, u2 v2, u3 v3); the caller has
// checked that the 12 bytes lie inside `bytes`.
TexturePlacement read_placement(util::Bytes bytes, std::uint64_t offset);

}  // namespace loader::texture
