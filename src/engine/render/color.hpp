#pragma once
#include <cmath>

namespace engine {

// A colour in linear light. Components may exceed 1.0 (vertex colours of the game's meshes do);
// the target clamps them when it stores the result.
struct LinearRgba {
    float r = 1.0f, g = 1.0f, b = 1.0f, a = 1.0f;

    static constexpr LinearRgba white() { return {1.0f, 1.0f, 1.0f, 1.0f}; }
    static constexpr LinearRgba black() { return {0.0f, 0.0f, 0.0f, 1.0f}; }

    // From sRGB-encoded components (0..1); alpha is not encoded.
    static LinearRgba from_srgb(float r, float g, float b, float a = 1.0f) {
        return {srgb_to_linear(r), srgb_to_linear(g), srgb_to_linear(b), a};
    }

    static float srgb_to_linear(float c) {
        return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    }
    static float linear_to_srgb(float c) {
        return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
    }

    friend bool operator==(const LinearRgba&, const LinearRgba&) = default;
};

}  // namespace engine
