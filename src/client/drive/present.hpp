#pragma once
// What presentation makes of a stepped race frame: the chase camera (and the opening fly-in), the
// rain around it and the view the renderer and the listener take. All of it is read from the race
// and written only here; nothing goes back into the race, the state hash or the rollback.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "camera/camera.hpp"
#include "loader/level.hpp"
#include "race/race.hpp"
#include "render/confetti.hpp"

namespace client::drive {

struct Drive;
struct CameraPose;

// One rain streak in level units relative to the camera position; `visible` 0 means the streak
// was cut by the wrap of its 2048-unit cell and the points carry no meaning.
struct RainDrop {
    std::uint32_t visible = 0;
    std::array<std::int32_t, 3> tail{};
    std::array<std::int32_t, 3> head{};
    bool operator==(const RainDrop&) const = default;
};

// The weather state of the race scene. A packed pair holds x in bits 0-15 and an even y in bits
// 16-31 (bit 16 is kept clear after every addition and subtraction).
struct Weather {
    std::vector<RainDrop> rain_prev;
    std::vector<RainDrop> rain;
    std::int32_t rain_amount = 0;
    std::int32_t rain_target = 0;
    std::int32_t rain_step = 0;
    std::uint32_t drift_a = 0;
    std::int32_t drift_b = 0;
    std::uint32_t drift_step_a = 0;
    std::int32_t drift_step_b = 0;
    std::uint32_t anchor_xy = 0;
    std::int32_t anchor_z = 0;
    std::array<std::uint32_t, 3> rain_extra{};
    std::array<float, 3> eye_prev{};
    std::array<float, 3> eye{};
    bool anchored = false;
    render::confetti::Confetti confetti;

    // The weather of a new race on `header`'s level: its rain amounts and fall, nothing anchored.
    static Weather from_header(const loader::level::LevelHeader& header);
};

// The 60 stepped frames after the local kart finished, during which the camera stands and turns to it.
struct FinishView {
    std::uint8_t seen = 0;
    std::int32_t countdown = 0;
};

namespace present {

inline constexpr std::uint32_t PACKED_MASK = 0xFFFEFFFFu;
inline constexpr std::uint32_t packed_add(std::uint32_t a, std::uint32_t b) { return (a + b) & PACKED_MASK; }
inline constexpr std::uint32_t packed_sub(std::uint32_t a, std::uint32_t b) { return (a - b) & PACKED_MASK; }

// The camera position as a packed pair.
std::uint32_t packed_position(const camera::CameraState& cam);

// The generator of the rain and the confetti, restarted every frame so that drop i always gets
// the same numbers.
struct Rng {
    std::uint32_t a = 0x30125400u;
    std::uint32_t b = 0x493583FEu;
    // One step: three bytes.
    std::array<std::uint8_t, 3> step();
};

// One frame of rain: the amount under the camera, the anchor of the streaks, the eye pair and the
// new drops. `snapped`: the camera jumped (or this is its first frame) and nothing may be
// interpolated across the jump.
void rain_step(Weather& w, const camera::CameraState& cam, const loader::level::Level& level, bool snapped);

// The camera's view: eye, a look point 256 level units along the view direction and roll in turns.
CameraPose view_of(const camera::CameraState& cam);

// What one stepped frame tells the stage.
struct StageFrame {
    const race::Race* race = nullptr;
    const std::vector<race::KartFrame>* karts = nullptr;
    std::uint32_t frame = 0;           // the race frame that was stepped
    std::optional<std::uint32_t> local;  // none when this machine watches
    std::uint32_t followed = 0;
    bool followed_changed = false;
    int camera_step = 0;
    render::confetti::ConfettiMode confetti = render::confetti::ConfettiMode::Auto;
};

// The camera's flags from the local kart's frame, the finish view and the camera update and
// fly-in. Returns whether the camera snapped.
bool camera_stage(Drive& drive, FinishView& finish, const StageFrame& f, const loader::level::Level& level);

// The whole stage after a stepped frame, in its order.
void present_frame(Drive& drive, const StageFrame& f, const loader::level::Level& level);

// A held offline race: every previous value takes the current one, so the picture stands still.
void freeze(Drive& drive);

// A race set-up: the weather starts anew from the level, the camera anew with snap set (the
// first stepped frame places it); the view keeps its values until then.
void race_setup(Drive& drive, const loader::level::Level& level);

}  // namespace present
}  // namespace client::drive
