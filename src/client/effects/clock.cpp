/*
 * Turns the local racer's clock value into a screen trail, once per rendered frame.
 * `update_trails` gathers race, config and time into a `TrailInputs`, `trail_update` picks the
 * mode and strengths from it, and `trail_pass` packs them into a post pass that is set on, or
 * removed from, every entity with a `ClockTrail`. `TrailState` carries the timer and the on flag
 * from run to run, so `trail_update` must run once per rendered frame, however many cameras there
 * are.
 */
#include "client/effects/clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "client/data/config.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/tick.hpp"
#include "engine/ecs/query.hpp"
#include "engine/time/time.hpp"

namespace client::clock {
namespace {

const std::uint32_t clock_frag_spv[] = {
#include "shaders/clock.frag.spv.inc"
};

std::shared_ptr<const std::vector<std::uint32_t>> shader() {
    static const auto words =
        std::make_shared<const std::vector<std::uint32_t>>(std::begin(clock_frag_spv), std::end(clock_frag_spv));
    return words;
}

}  // namespace

ClockTrail trail_update(TrailState& state, const TrailInputs& in) {
    // Restarts the timer when the race frame changes, so `seen->second` is the real time at which
    // the present frame first appeared. It also makes sure `seen` holds a value before it is read
    // below.
    if (!state.seen || state.seen->first != in.frame) state.seen = std::pair{in.frame, in.now};
    ClockTrail out;
    bool on = false;
    // A race that has not moved for a while (pause menu, waiting for peers) shows no trail, and
    // the trail starts afresh when it moves on.
    const bool live = in.now - state.seen->second <= 0.1 && in.shader_effects && in.slot && *in.slot < in.clocks.size();
    if (live) {
        const std::int32_t d = in.clocks[static_cast<std::size_t>(*in.slot)];
        // A flash sets `on` too, so a positive value right after it goes to TRAIL without a START.
        if (d < 0) {
            out.mode = FLASH;
            on = true;
        } else if (d > 0 && !state.was_on) {
            out.mode = START;
            on = true;
        } else if (d > 0) {
            out.mode = TRAIL;
            on = true;
            // One sine turn takes 40.96 race frames, and the absolute value makes that a pulse
            // every 20.48. Adding the overstep keeps the pulse moving between fixed steps.
            const float phase = (static_cast<float>(in.frame) + in.overstep_secs / in.step_secs) * 100.0f / 4096.0f *
                                (2.0f * std::numbers::pi_v<float>);
            float e = std::abs(std::sin(phase)) * 1024.0f + 1024.0f;
            // `e` lies between 1024 and 2048 and fades out over the last 4096 of the clock value:
            // at d = 2048 it is halved.
            if (d < 4096) e = e * static_cast<float>(d) / 4096.0f;
            // The frame's length in thirtieths of a second, which makes the smear independent of
            // the display rate: at 60 frames per second n = 0.5 and keep = 0.707, and two such
            // frames keep 0.5, as one with n = 1 does.
            const float n = std::clamp(in.frame_secs * 30.0f, 0.0f, 4.0f);
            out.keep = std::exp2(-n);
            const float sx = (9.0f * e / 4096.0f + 2.0f) / 512.0f;
            const float sy = (6.0f * e / 4096.0f + 2.0f) / 216.0f;
            // The width left after one step is raised to `n`, so the enlargement compounds over
            // time as `keep` does. At n = 1 the inset is just `sx` and `sy`.
            out.inset = {(1.0f - std::pow(1.0f - 2.0f * sx, n)) / 2.0f, (1.0f - std::pow(1.0f - 2.0f * sy, n)) / 2.0f};
        }
    }
    // Stored on every path, so a stalled race or a zero clock clears it and the next trail begins
    // with START.
    state.was_on = on;
    return out;
}

std::optional<engine::PostPass> trail_pass(const ClockTrail& trail) {
    if (trail.mode == OFF) return std::nullopt;
    engine::PostPass pass;
    pass.id = PASS_ID;
    pass.stage = engine::PostStage::AfterCamera;
    pass.fragment = shader();
    pass.uniform.resize(sizeof(ClockTrail));
    std::memcpy(pass.uniform.data(), &trail, sizeof(ClockTrail));
    pass.linear = true;
    pass.history = true;
    pass.stored = true;  // the blend is on stored values: no conversion of the picture either way
    pass.run = trail.mode != START;  // the first frame only takes the picture
    return pass;
}

void update_trails(engine::Ctx& ctx) {
    auto& state = ctx.local<TrailState>();
    const auto* session = ctx.try_res<drive::RaceSession>();
    if (session == nullptr || !session->rollback) return;
    const race::Race& race = session->rollback->race();
    TrailInputs in;
    in.frame = race.records.frame;
    in.clocks = race.clock_effects;
    if (const auto slot = session->rollback->local_slot()) in.slot = *slot;
    if (const auto* config = ctx.try_res<config::Config>()) in.shader_effects = config->shader_effects;
    if (const auto* real = ctx.try_res<engine::RealTime>()) {
        in.now = std::chrono::duration<double>(real->elapsed).count();
        in.frame_secs = real->delta_secs();
    }
    if (const auto* fixed = ctx.try_res<engine::FixedTime>()) {
        in.overstep_secs = engine::seconds_f32(fixed->overstep);
        in.step_secs = fixed->step_secs();
    }
    const ClockTrail trail = trail_update(state, in);
    const std::optional<engine::PostPass> pass = trail_pass(trail);
    std::vector<engine::Entity> without;
    for (auto [e, t, passes] : ctx.query<engine::Entity, ClockTrail, engine::Opt<engine::PostPasses>>()) {
        t = trail;
        if (passes == nullptr) {
            without.push_back(e);
            continue;
        }
        if (pass) {
            passes->set(*pass);
        } else {
            passes->remove(PASS_ID);
        }
    }
    for (const engine::Entity e : without) {
        // Inserted even when there is no pass, so that later runs find the component and only set
        // or remove the pass in it.
        engine::PostPasses passes;
        if (pass) passes.set(*pass);
        ctx.commands().entity(e).insert(std::move(passes));
    }
}

void ClockPlugin::build(engine::App& app) {
    app.add_systems(engine::Schedule::PostUpdate,
                    engine::system(update_trails).run_if([](engine::World& w) { return drive::drive_exists(w); }));
}

}  // namespace client::clock
