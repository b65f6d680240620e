#pragma once
// RGBA images, 8 bits per channel, sRGB-encoded. An image is either sampled (its pixels are kept
// here and uploaded) or a render target that cameras draw into (no pixels are kept).
#include <cstdint>
#include <vector>

#include "util/result.hpp"

namespace engine {

enum class Filter : std::uint8_t { Nearest, Linear };
enum class AddressMode : std::uint8_t { ClampToEdge, Repeat };

struct Sampler {
    Filter mag = Filter::Linear;
    Filter min = Filter::Linear;
    AddressMode address_u = AddressMode::ClampToEdge;
    AddressMode address_v = AddressMode::ClampToEdge;

    static constexpr Sampler nearest() { return {Filter::Nearest, Filter::Nearest}; }
    friend bool operator==(const Sampler&, const Sampler&) = default;
};

struct Image {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, rows top to bottom
    Sampler sampler;
    bool render_target = false;

    // An image from pixels; fails when their count does not match the size.
    static util::Result<Image> rgba(std::uint32_t width, std::uint32_t height,
                                    std::vector<std::uint8_t> pixels, Sampler sampler = {});
    static Image solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                       std::uint8_t b, std::uint8_t a);
    // A colour target of the given size that cameras can draw into and materials can sample.
    static Image target(std::uint32_t width, std::uint32_t height, Sampler sampler = {});
};

}  // namespace engine
