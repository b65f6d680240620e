/*
 * Paces frames against a steady clock and counts the meshes in a world for one log line.
 * limit_frame_rate passes the setting and the stored state to limit, which waits out the rest of
 * the period and moves the base instant on for the next call.
 */
#include "client/startup/frame.hpp"

#include <thread>

#include "client/data/config.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "util/log.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace client::frame {

namespace {

class SystemClock final : public FrameClock {
public:
    Clock::time_point now() override { return Clock::now(); }
    void sleep(Clock::duration d) override {
        // limit passes zero when no more than SPIN is left; the thread then only yields.
        if (d <= Clock::duration::zero()) std::this_thread::yield();
        else std::this_thread::sleep_for(d);
    }
    void pause() override {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
};

}  // namespace

std::shared_ptr<FrameClock> system_clock() { return std::make_shared<SystemClock>(); }

void limit(Limiter& limiter, std::uint32_t fps, FrameClock& clock) {
    if (!limiter.base) limiter.base = clock.now();
    if (fps == 0) {
        // Keeps the base current while uncapped, so a cap set later starts from the last frame.
        limiter.base = clock.now();
        return;
    }
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    const Clock::time_point deadline = *limiter.base + period;
    const Clock::time_point now = clock.now();
    if (now < deadline) {
        const Clock::duration left = deadline - now;
        clock.sleep(left > SPIN ? left - SPIN : Clock::duration::zero());
        while (clock.now() < deadline) clock.pause();
    }
    const Clock::time_point t = clock.now();
    // After a punctual frame the base is the deadline itself, so overshoot does not add up. After
    // a late one it moves up: at 100 fps with base 0 and t = 35 ms it becomes 25 ms, so one frame
    // is due at once instead of a burst.
    limiter.base = std::max(deadline, t - period);
}

void limit_frame_rate(engine::Ctx& ctx) {
    const auto* config = ctx.try_res<config::Config>();
    auto* state = ctx.try_res<FrameLimiter>();
    if (!config || !state) return;
    // Mutable access is taken only once both resources are known to exist.
    FrameLimiter& limiter = ctx.res_mut<FrameLimiter>();
    limit(limiter.limiter, config->fps_max, *limiter.clock);
}

MeshCounts count_meshes(engine::World& world) {
    MeshCounts c;
    const auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    for (auto [e, mesh] : engine::Query<engine::Entity, const engine::Mesh3d>(world)) {
        ++c.entities;
        if (!engine::visible_in_hierarchy(world, e)) continue;
        ++c.visible;
        const engine::Mesh* m = meshes != nullptr ? meshes->get(mesh.mesh) : nullptr;
        if (m != nullptr) c.vertices += m->positions.size();
    }
    return c;
}

void log_mesh_counts(engine::World& world, engine::Ctx& ctx) {
    auto& runs = ctx.local<std::uint32_t>();
    // Stops at the maximum, since a wrapped counter would reach 30 and log again.
    if (runs < UINT32_MAX) ++runs;
    if (runs != 30) return;
    const MeshCounts c = count_meshes(world);
    util::log::get("client::frame").debug("{} mesh entities, {} visible, {} vertices", c.entities, c.visible, c.vertices);
}

}  // namespace client::frame
