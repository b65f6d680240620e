#pragma once
// The clock item's trail: while the local racer's clock value is positive every picture is blended
// with the last one, taken slightly enlarged, so that everything smears outward and pulses; a
// negative value whites the picture out. Drawn as a pass after the overlay camera that shares the
// chase camera's picture.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <glm/vec2.hpp>

#include "engine/app/app.hpp"
#include "engine/ecs/system.hpp"
#include "engine/render/post.hpp"

namespace client::clock {

// Component of the camera: the shader's uniform, 16 bytes.
struct ClockTrail {
    std::uint32_t mode = 0;  // 0 off, 1 start (only the picture is taken), 2 trail, 3 flash (white)
    float keep = 0.0f;       // weight of the last picture
    glm::vec2 inset{0.0f};   // how far in from each edge the last picture is taken
    bool operator==(const ClockTrail&) const = default;
};
static_assert(sizeof(ClockTrail) == 16);

inline constexpr std::uint32_t OFF = 0, START = 1, TRAIL = 2, FLASH = 3;
// The pass's id among a camera's post passes.
inline constexpr std::uint32_t PASS_ID = 0x636c6b00u;

// What the update keeps between frames.
struct TrailState {
    std::optional<std::pair<std::uint32_t, double>> seen;  // race frame, real time it was first seen
    bool was_on = false;
};

struct TrailInputs {
    std::uint32_t frame = 0;              // the race's frame number
    std::span<const std::int32_t> clocks;  // per player
    std::optional<std::uint64_t> slot;     // the local player's
    bool shader_effects = true;
    double now = 0.0;          // real elapsed seconds
    float frame_secs = 0.0f;   // the last rendered frame's real duration
    float overstep_secs = 0.0f;
    float step_secs = 1.0f / 30.0f;
};

// One rendered frame's trail.
ClockTrail trail_update(TrailState& state, const TrailInputs& in);

// The camera's pass for a trail: none while off.
std::optional<engine::PostPass> trail_pass(const ClockTrail& trail);

// System (post-update, while a race is driven): every `ClockTrail` and its camera's pass.
void update_trails(engine::Ctx& ctx);

class ClockPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::clock
