#pragma once
// The loading screen's flag: its state (kept in the loading screen), the per-frame uniform of its
// UI material, and the material itself.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include <algorithm>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "engine/assets/assets.hpp"
#include "engine/engine.hpp"
#include "engine/render/ui_material.hpp"

namespace client::loading {

// Resource: a loading is in progress (the frames it has counted). The virtual clock is paused
// exactly while it exists.
struct Loading {
    std::uint32_t frames = 0;
};

// Component: the loading screen, with the flag's state and the letters' cycle.
struct LoadingScreen {
    float wave_angle = 0.0f;
    float amplitude = 150.0f;
    float speed_angle = 0.0f;
    float wave_speed = 180.0f;
    float phase = 0.0f;
    float ripple = 0.0f;
    float offset = 0.0f;  // slide distance: > 0 still coming in, < 0 going out
    float leave_speed = 300.0f;
    bool leaving = false;  // set once, never cleared

    std::vector<float> letter_x;  // font pixels from the left of the laid-out text
    float text_width = 0.0f;      // font pixels
    std::uint32_t wait_for_scene = 0;  // 1: leaves only once the scene and the lobby are ready
    float remaining = 0.0f;            // seconds still to show
    float letter_clock = 0.0f;         // 32 ms units; negative: letters not running
    float exit_offset = 0.0f;          // console pixels, 0 or negative
    engine::Handle<engine::UiMaterial> material;

    // A screen whose flag slides in from `slide_in` units to the right.
    static LoadingScreen spawned(float slide_in) {
        LoadingScreen s;
        s.offset = slide_in;
        s.letter_clock = slide_in > 0.0f ? -1.0f : 0.0f;
        return s;
    }
};

// Component: letter `index` of "LOADING...".
struct Letter {
    std::size_t index = 0;
};

inline constexpr std::string_view LOADING_TEXT = "LOADING...";

// Where letter i stands in console pixels, when it is shown.
std::optional<float> letter_x(const LoadingScreen& s, std::size_t i);

// What decides that a screen leaves.
struct LeaveGate {
    bool loading = false;       // a loading is in progress
    bool lobby_race = false;    // the lobby has a current race
    bool go = false;            // and its go has arrived
};
// One frame of the leave decision and the letters: `d` the real frame in seconds, `t_ms` the
// animation step (`animation_step_ms`, or `leaving_step_ms` once the screen is leaving).
void step_letters(LoadingScreen& s, float d, float t_ms, const LeaveGate& gate);

// The animation step of a real frame of `d` seconds, in milliseconds: a long frame (the one that
// builds the scene) moves the flag and the letters on by no more than 50 ms.
inline float animation_step_ms(float d) { return std::min(1000.0f * d, 50.0f); }
// The step of a flag on its way out, which uncovers a race that counts down by the game clock: it
// goes by that clock, which a frame of `d` seconds moves on by at most `game_step_cap` seconds.
// Capped at 50 ms, at a few frames a second the flag stayed over the start lights until the race
// had started and the lights were gone.
inline float leaving_step_ms(float d, float game_step_cap) { return 1000.0f * std::min(d, game_step_cap); }

// The loading: begun by scene control after it rebuilt the kart scene, ended by
// `finish_when_whole`.
void begin_loading(engine::World& world);
// Replaces any loading screen with a new one; leaves the loading and the clock alone.
void show_loading_screen(engine::World& world, std::uint32_t wait_for_scene, float seconds, float slide_in);
void finish_when_whole(engine::Ctx& ctx);
void animate_letters(engine::Ctx& ctx);
void loading_screen_command(engine::Ctx& ctx);

class LoadingPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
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

// Advances the flag by `t_ms` (0 for the first uniform; see the steps above) over a node of w x h logical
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
