#pragma once
// The primary window's icon: a picture compiled into the program, given to the window once, in the
// first frame in which the platform window exists.
#include <cstdint>
#include <span>

#include "engine/app/app.hpp"
#include "engine/render/image.hpp"
#include "util/result.hpp"

namespace client::window_icon {

// The largest picture the decoder accepts, checked before any pixel memory is taken.
inline constexpr std::uint32_t kMaxSide = 4096;

// The PNG's pixels as 8-bit RGBA, rows top to bottom, whatever its own colour type.
util::Result<engine::Image> decode_png(std::span<const std::uint8_t> bytes);

// The compiled-in icon file.
std::span<const std::uint8_t> icon_png();

// Does its work once, as soon as the window exists; later frames leave the window alone.
void set_window_icon(engine::Ctx& ctx);

struct WindowIconPlugin : engine::Plugin {
    void build(engine::App& app) override;
};

}  // namespace client::window_icon
