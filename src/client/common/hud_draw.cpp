/*
 * Small helpers for drawing HUD elements: they register pictures, build absolutely placed nodes
 * and fixed-scale texts, and carry a world point to the screen. For the last, project gives a
 * position in the render target's logical pixels, which target_to_window then turns into window
 * coordinates.
 */
#include "client/common/hud_draw.hpp"

#include "util/panic.hpp"

#include <cmath>

#include <glm/gtc/matrix_inverse.hpp>
#include <glm/mat4x4.hpp>

namespace client::hud {

engine::Handle<engine::Image> add_image(engine::Ctx& ctx, const render::hud_icons::IconImage& img,
                                        engine::Sampler sampler) {
    auto image = engine::Image::rgba(img.width, img.height, img.pixels, sampler);
    // The builders make the pixels for their own sizes; a mismatch is ours.
    if (!image) util::panic("HUD picture: " + image.error());
    return ctx.res_mut<engine::Assets<engine::Image>>().add(std::move(*image));
}

engine::ui::Node absolute(engine::ui::Val left, engine::ui::Val top, engine::ui::Val right, engine::ui::Val bottom) {
    engine::ui::Node n;
    n.position_type = engine::ui::PositionType::Absolute;
    n.left = left;
    n.top = top;
    n.right = right;
    n.bottom = bottom;
    return n;
}

// The explicit 2 by 3 scale keeps these texts from following TextScale when the window is resized.
font::ZkrText hud_text(std::string text, font::FontKind kind, font::Rgb top, font::Rgb bottom) {
    return font::ZkrText{std::move(text), std::pair{2.0f, 3.0f}, top, bottom, static_cast<std::uint8_t>(kind), 0};
}

std::optional<glm::vec2> project(const engine::Camera& camera, const engine::GlobalTransform& at, glm::vec2 target_size,
                                 float scale_factor, glm::vec3 point) {
    const engine::TargetInfo info{glm::uvec2(glm::max(target_size * scale_factor, glm::vec2(1.0f))), scale_factor};
    const glm::vec4 clip = engine::clip_from_view(camera.projection, info) * glm::inverse(at.matrix) * glm::vec4(point, 1.0f);
    // Written as a negation so that NaN is refused along with points at or behind the camera
    // plane; the depth test below does the same.
    if (!(clip.w > 0.0f)) return std::nullopt;
    const glm::vec3 ndc = glm::vec3(clip) / clip.w;
    if (!(ndc.z >= 0.0f && ndc.z <= 1.0f) || !std::isfinite(ndc.x) || !std::isfinite(ndc.y)) return std::nullopt;
    // Maps -1 to 0 and 1 to the full target size on both axes, without flipping y.
    return glm::vec2((ndc.x + 1.0f) * 0.5f * target_size.x, (ndc.y + 1.0f) * 0.5f * target_size.y);
}

// Scales about the centre: for a 640 by 480 target at scale factor 1, ui_scale 2 and a 1280 by
// 1000 window, the corner (0, 0) lands at (0, 20).
glm::vec2 target_to_window(glm::vec2 p, const pixel::TargetSize& t) {
    const glm::vec2 size = glm::vec2(static_cast<float>(t.width), static_cast<float>(t.height)) / t.scale_factor;
    return (p - size * 0.5f) * t.ui_scale + glm::vec2(t.window_width, t.window_height) * 0.5f;
}

engine::LinearRgba srgb(float r, float g, float b, float a) { return engine::LinearRgba::from_srgb(r, g, b, a); }

}  // namespace client::hud
