#pragma once
// A short notice shown in the column of fading rows.
#include <cstdint>
#include <string>

namespace client::toast {

// Linear sRGB-encoded colour components, 0 to 1.
struct Rgb {
    float r = 1.0f, g = 1.0f, b = 1.0f;
    bool operator==(const Rgb&) const = default;
};

// Message.
struct Toast {
    std::string text;
    std::uint32_t duration_ms = 3000;
    Rgb color;
    float size = 28.0f;
    bool operator==(const Toast&) const = default;
};

}  // namespace client::toast
