#pragma once
// The low-resolution presentation target. With "pixel_scale" s of 2 or more, every scene camera
// draws into one image of the window's size divided by s (rounded up), and a 2-D camera of order 2
// shows that image on the window as one sprite, sampled nearest, so the pixels stay hard-edged.
#include <cstdint>
#include <optional>

#include "engine/app/app.hpp"
#include "engine/assets/assets.hpp"
#include "engine/render/image.hpp"

namespace client::pixel {

// Resource: the low-resolution colour image; empty while "pixel_scale" is below 2.
struct Target {
    engine::Handle<engine::Image> image;
};

// Resource: the surface the 3-D cameras draw to and how it maps to the window.
struct TargetSize {
    std::uint32_t width = 1;  // pixels of the image, or of the window without one
    std::uint32_t height = 1;
    float window_width = 1.0f;  // the window's logical size
    float window_height = 1.0f;
    float scale_factor = 1.0f;  // of the surface: 1.0 for the image, the window's otherwise
    float ui_scale = 1.0f;      // window logical units per surface logical unit

    friend bool operator==(const TargetSize&, const TargetSize&) = default;
};

// The image's 2-D camera and its sprite.
struct Present {};
// A camera that always draws to the window.
struct OnWindow {};
// A camera whose target this module never touches.
struct OwnTarget {};

inline constexpr std::uint32_t MAX_PIXEL_SCALE = 8;
inline constexpr unsigned IMAGE_LAYER = 6;
inline constexpr std::int32_t IMAGE_CAMERA_ORDER = 2;

// Steps 2 to 4 of the update: the clamped scale and the sizes for a window of W x H physical
// pixels at scale factor f.
struct Layout {
    std::uint32_t scale;
    TargetSize size;
};
Layout layout_for(std::uint32_t pixel_scale, std::uint32_t window_width, std::uint32_t window_height,
                  float scale_factor);

// Samples for the stored "msaa" byte: 2 and 4 as they are, anything else 1.
std::uint32_t msaa_samples(std::uint8_t msaa);

void update_pixel_target(engine::Ctx& ctx);

class PixelPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::pixel
