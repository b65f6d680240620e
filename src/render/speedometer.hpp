#pragma once
// The speedometer's pictures: the dial, rasterised here from fixed point lists in integers at
// twice the image's resolution and reduced with an alpha-weighted 2 x 2 filter so that its edges
// come out smooth without renderer support; the seven-pixel digits cut from one pack icon; and
// the needle's four corners for a 12-bit angle, which a shader turns into a smoothed kite.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "loader/icon.hpp"
#include "loader/vram.hpp"
#include "render/hud_icons.hpp"

namespace render::speedometer {

using Rgba8Image = hud_icons::IconImage;

inline constexpr std::int32_t CANVAS_W = 840;
inline constexpr std::int32_t CANVAS_H = 780;
inline constexpr std::uint32_t DIAL_W = 420;
inline constexpr std::uint32_t DIAL_H = 390;

using Rgba = std::array<std::uint8_t, 4>;

struct Canvas {
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(std::size_t{CANVAS_W} * CANVAS_H * 4, 0);
    Rgba at(std::int32_t x, std::int32_t y) const;
};

struct ColouredVertex {
    std::int32_t x = 0, y = 0;
    Rgba colour{};
};

// Writes every pixel whose integer position lies inside (top-left fill rule), each channel the
// edge-weighted mix of the vertex colours; pixels off the canvas are skipped.
void fill_triangle(Canvas& canvas, ColouredVertex a, ColouredVertex b, ColouredVertex c);
// An opaque 8 x 12 block (one dial unit) at every point of the rounded line.
void draw_line(Canvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Rgba colour);

// The 420 x 390 dial.
Rgba8Image dial_image();

// Ten 7 x 7 digits (opaque black on transparent) from icon 66; none without that icon.
std::optional<std::vector<Rgba8Image>> digit_images(const std::vector<loader::icon::Icon>& icons,
                                                    const loader::vram::Vram& vram);

// The needle's corners in its node's unit square (y down); the uniform block of its material.
struct Needle {
    std::array<float, 2> tip{}, tail{}, bright_side{}, dark_side{};
    bool operator==(const Needle&) const = default;
};
static_assert(sizeof(Needle) == 32);

Needle needle_uniform(std::int32_t angle);

}  // namespace render::speedometer
