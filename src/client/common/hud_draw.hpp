#pragma once
// What the HUD's elements draw with and the few ways they write: pictures turned into image
// assets, placed nodes, game-font texts and colours, points projected onto the screen, and writes
// that happen only when a value differs, so that a quiet frame changes nothing.
#include <optional>
#include <string>

#include "client/common/font.hpp"
#include "engine/engine.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/image.hpp"
#include "client/common/pixel.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/node.hpp"
#include "render/hud_icons.hpp"

namespace client::hud {

engine::Handle<engine::Image> add_image(engine::Ctx& ctx, const render::hud_icons::IconImage& img,
                                        engine::Sampler sampler);

inline engine::Visibility shown_if(bool shown) {
    return shown ? engine::Visibility::Inherited : engine::Visibility::Hidden;
}

// A node placed against its parent's corner.
engine::ui::Node absolute(engine::ui::Val left, engine::ui::Val top, engine::ui::Val right = {},
                          engine::ui::Val bottom = {});

// A game-font text drawn at two logical pixels across and three down per font pixel.
font::ZkrText hud_text(std::string text, font::FontKind kind, font::Rgb top, font::Rgb bottom);

inline constexpr font::Rgb ORANGE_TOP{255, 200, 48}, ORANGE_BOTTOM{224, 48, 16};
inline constexpr font::Rgb RED_TOP{255, 112, 32}, RED_BOTTOM{200, 24, 16};
inline constexpr font::Rgb WHITE_TOP{255, 255, 255}, WHITE_BOTTOM{176, 176, 176};

// An opaque colour from sRGB components.
engine::LinearRgba srgb(float r, float g, float b, float a = 1.0f);

// A world point through a camera onto its target, in logical target pixels from the top-left
// corner; none behind the camera or outside its depth range.
std::optional<glm::vec2> project(const engine::Camera& camera, const engine::GlobalTransform& at, glm::vec2 target_size,
                                 float scale_factor, glm::vec3 point);
// A point of the low-resolution target in logical window pixels.
glm::vec2 target_to_window(glm::vec2 p, const pixel::TargetSize& t);

// Writes `text` into a game-font text only when it differs.
inline void set_text(engine::Mut<font::ZkrText>& t, const std::string& text) {
    if (t.read().text != text) t.write().text = text;
}

}  // namespace client::hud
