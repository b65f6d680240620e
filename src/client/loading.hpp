#pragma once
// The loading screen's flag: its state (kept in the loading screen), the per-frame uniform of its
// UI material, and the material itself.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "engine/render/ui_material.hpp"

namespace client::loading {

// The flag's part of the loading screen.
struct LoadingScreen {
    float wave_angle = 0.0f;
    float amplitude = 150.0f;
    float speed_angle = 0.0f;
    float wave_speed = 180.0f;
    float phase = 0.0f;
    float ripple = 0.0f;
    float offset = 0.0f;  // slide distance: > 0 still coming in, < 0 going out
    float leave_speed = 300.0f;
    bool leaving = false;

    // A screen whose flag slides in from `slide_in` units to the right.
    static LoadingScreen spawned(float slide_in) {
        LoadingScreen s;
        s.offset = slide_in;
        return s;
    }
};

// The material's uniform, std140 as the shader reads it.
struct FlagUniform {
    std::array<glm::vec4, 88> columns;  // column c at c + 40: (depth, light, 0, 0)
    glm::mat4 unproject;
    glm::vec4 flag;    // (flag-space x of column 0, ripple angle, trailing column, cover)
    glm::vec4 screen;  // (node width, node height, console pixel width, height), logical pixels
};
static_assert(sizeof(FlagUniform) == 1504);
static_assert(offsetof(FlagUniform, unproject) == 1408 && offsetof(FlagUniform, flag) == 1472 &&
              offsetof(FlagUniform, screen) == 1488);

// Advances the flag by `t_ms` (0 for the first uniform; at most 50) over a node of w x h logical
// pixels with console pixels of sx x sy, and gives its uniform; nothing once a leaving flag is gone.
std::optional<FlagUniform> flag_uniform(LoadingScreen& screen, float t_ms, float w, float h, float sx, float sy);

// The trailing column: how far the flag reaches right in a window of this shape (2 to 40).
std::int32_t trailing_columns(float w, float h, float sx, float sy);

// The flag's fragment shader, shared by every flag material.
std::shared_ptr<const std::vector<std::uint32_t>> flag_shader();

// The UI material drawing the flag with `uniform` (blended by alpha over what lies below).
struct FlagMaterial {
    FlagUniform uniform;
    engine::UiMaterial material() const;
};

}  // namespace client::loading
