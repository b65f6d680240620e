/*
 * Decodes a PNG embedded in the program and hands it to the window as its icon. The plugin runs
 * set_window_icon in Update; it returns without effect until the window resource exists, decodes
 * the picture once, and from then on leaves early through a flag local to the system.
 */
#include "client/startup/window_icon.hpp"

#include <png.h>

#include "engine/window/window.hpp"
#include "util/panic.hpp"

namespace client::window_icon {

namespace {
constexpr unsigned char icon_bytes[] = {
#include "embedded/icon_png.inc"
};

// Releases libpng's state on every way out.
struct PngImage {
    png_image image{};
    PngImage() {
        // libpng checks this field when a read begins and refuses the image if it does not match.
        image.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};
}  // namespace

std::span<const std::uint8_t> icon_png() { return {icon_bytes, sizeof icon_bytes}; }

util::Result<engine::Image> decode_png(std::span<const std::uint8_t> bytes) {
    PngImage png;
    if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()))
        return util::fail("not a PNG: {}", png.image.message);
    if (png.image.width == 0 || png.image.height == 0 || png.image.width > kMaxSide || png.image.height > kMaxSide)
        return util::fail("a PNG of {} x {} pixels is beyond {} x {}", png.image.width, png.image.height, kMaxSide, kMaxSide);
    // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from the format: four
    // bytes per pixel here.
    png.image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(png.image));
    // A row stride of 0 tells libpng that the rows are tightly packed.
    if (!png_image_finish_read(&png.image, nullptr, pixels.data(), 0, nullptr))
        return util::fail("a broken PNG: {}", png.image.message);
    return engine::Image::rgba(png.image.width, png.image.height, std::move(pixels));
}

void set_window_icon(engine::Ctx& ctx) {
    bool& done = ctx.local<bool>();
    if (done) return;
    // The window resource appears once the platform window is open.
    if (ctx.try_res<engine::Window>() == nullptr) return;
    auto image = decode_png(icon_png());
    if (!image) util::panic("the icon is a PNG");
    auto icon = engine::WindowIcon::rgba(image->width, image->height, std::move(image->pixels));
    if (!icon) util::panic("the icon is RGBA");
    ctx.res_mut<engine::Window>().icon = std::move(*icon);
    // Set last, so that frames without a window try again.
    done = true;
}

void WindowIconPlugin::build(engine::App& app) { app.add_systems(engine::Schedule::Update, &set_window_icon); }

}  // namespace client::window_icon
