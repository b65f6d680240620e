#pragma once
// The frame limiter: holds the frame rate at or under the setting "fps_max" by sleeping until a
// moment before each frame's deadline and spinning the rest, so that deadlines stay one period
// apart whatever the sleep's wake-up error.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/ecs/system.hpp"

namespace client::frame {

using Clock = std::chrono::steady_clock;

// The clock and the ways to wait, replaced in tests.
class FrameClock {
public:
    virtual ~FrameClock() = default;
    virtual Clock::time_point now() = 0;
    virtual void sleep(Clock::duration d) = 0;
    // One turn of the busy wait (the processor's pause hint).
    virtual void pause() = 0;
};

// The monotonic clock and the thread's sleep.
std::shared_ptr<FrameClock> system_clock();

// The part of the wait left to the spin.
inline constexpr Clock::duration SPIN = std::chrono::microseconds(1500);

// The limiter's state: the base instant of the current period.
struct Limiter {
    std::optional<Clock::time_point> base;
};

// One call per frame with the cap `fps` (0: none).
void limit(Limiter& limiter, std::uint32_t fps, FrameClock& clock);

// Resource: the clock the limiter system uses and its state.
struct FrameLimiter {
    std::shared_ptr<FrameClock> clock = system_clock();
    Limiter limiter;
};

// System of the last schedule; reads `config::Config`.
void limit_frame_rate(engine::Ctx& ctx);

struct MeshCounts {
    std::uint32_t entities = 0;  // with a 3-D mesh
    std::uint32_t visible = 0;   // of those, shown (an entity without visibility counts as shown)
    std::uint64_t vertices = 0;  // of the shown ones' meshes; 0 for a mesh not loaded
};

MeshCounts count_meshes(engine::World& world);

// Logs the counts once, at debug level under client::frame, on its 30th run: late enough that the
// first scene is in place.
void log_mesh_counts(engine::World& world, engine::Ctx& ctx);

}  // namespace client::frame
