/*
 * Turns each kart's effect report into particles, steps the kart particles once a frame, and
 * gathers the race's hazard and weapon events for the level's own particle list. The stage that
 * add_particles registers drives both: spawn_record appends new entries for each report, and
 * kart_particles then steps the list, pops bubbles and closes the gaps left by dead entries.
 * Random numbers come from the list's one running state, so changing the order of spawns or draws
 * changes how later particles look.
 */
#include "client/drive/particles.hpp"

#include "client/drive/drive.hpp"
#include "client/drive/systems.hpp"
#include "util/int.hpp"

namespace client::drive {
namespace {

namespace pt = render::particles;
using util::shr;
using util::trunc;
using util::wadd;
using util::wmul;
using util::wsub;

constexpr std::uint8_t BUBBLE = 1;
constexpr std::uint8_t POPPED = 2;
constexpr std::uint8_t WAKE = 3;
constexpr std::uint8_t MUD = 4;

std::uint32_t raw_step(std::uint32_t& s) {
    pt::draw(s);
    return s;
}

// The velocity turned by a 4.12 matrix, each row kept to 16 bits.
void turn_velocity(pt::Particle& p, const math::Matrix& m) {
    // The old velocity is copied first, because each row overwrites an axis that the next rows
    // still need; 4096 in the matrix stands for 1.0.
    const std::array<std::int32_t, 3> v{p.axes[pt::X].velocity, p.axes[pt::Y].velocity, p.axes[pt::Z].velocity};
    for (std::size_t row = 0; row < 3; ++row) {
        std::int32_t sum = 0;
        for (std::size_t col = 0; col < 3; ++col) sum = wadd(sum, wmul<std::int32_t>(m.m[row][col], v[col]));
        p.axes[row].velocity = trunc<std::int16_t>(shr<std::int32_t>(sum, 12));
    }
}

void spawn_record(Particles& list, std::uint64_t owner, const vehicle::KartEffects& fx, const race::Race& race,
                  std::uint32_t frame) {
    auto push = [&](const pt::Particle& p) { list.entries.push_back({owner, p}); };
    if (fx.burst) {
        const vehicle::LandingBurst& b = *fx.burst;
        for (int n = 0; n < 10; ++n) {
            pt::Particle p = pt::Particle::from_commands(pt::templates::BURST, list.random);
            const std::uint32_t r = raw_step(list.random);
            // Bits 13-23 give a size of 0-2047 and bit 12 the sign. One m serves all three axes,
            // so the ten particles scatter along the line of b.spread: m = 1024 with a spread of
            // 400 adds 1024 * 400 >> 12 = 100.
            std::int32_t m = static_cast<std::int32_t>((r >> 13) & 0x7FFu);
            if (r & 0x1000u) m = -m;
            for (std::size_t a = 0; a < 3; ++a) {
                pt::Axis& ax = p.axes[a];
                const std::int32_t along = shr<std::int32_t>(wmul(m, b.spread[a]), 12);
                ax.velocity = trunc<std::int16_t>(wadd(wadd<std::int32_t>(ax.velocity, b.vel[a]), along));
                // Uses the velocity just set, so the particle starts one step of its own motion
                // away from b.pos.
                ax.value = wadd(wadd<std::int32_t>(ax.value, ax.velocity), b.pos[a]);
            }
            push(p);
        }
    }
    if (fx.single & 1u) {
        pt::Particle p = pt::Particle::from_commands(pt::templates::PUFF, list.random);
        for (std::size_t a = 0; a < 3; ++a) p.axes[a].value = wadd(p.axes[a].value, fx.single_pos[a]);
        turn_velocity(p, fx.single_matrix);
        push(p);
    }
    if (fx.burst_points && fx.burst_points->kind < pt::templates::GROUND.size()) {
        const vehicle::DustPoints& d = *fx.burst_points;
        for (const auto& point : d.points) {
            pt::Particle p = pt::Particle::from_commands(pt::templates::GROUND[d.kind], list.random);
            p.age = frame;
            // Points are in whole units and axis values carry 8 fraction bits, so a coordinate of
            // 3 adds 768.
            for (std::size_t a = 0; a < 3; ++a) p.axes[a].value = wadd(p.axes[a].value, wmul<std::int32_t>(point[a], 256));
            turn_velocity(p, d.matrix);
            push(p);
        }
    }
    for (const vehicle::ExhaustPuff& s : fx.sparks) {
        const pt::Particle p = s.under_water ? pt::spawn_trail_long(s.pos, s.vel, s.boost_ready, list.random)
                                             : pt::spawn_trail_short(s.pos, s.vel, s.boost_ready, list.random);
        push(p);
    }
    if (owner < race.karts.size()) {
        const vehicle::Driver& d = race.karts[owner].driver;
        for (std::uint32_t n = 0; n < d.wake_particles; ++n) {
            pt::Particle p = pt::Particle::from_commands(pt::templates::WAKE_CHUNK, list.random);
            p.kind = WAKE;
            push(p);
        }
        for (std::uint32_t n = 0; n < d.mud_particles; ++n) {
            pt::Particle p = pt::Particle::from_commands(pt::templates::MUD_CHUNK, list.random);
            for (const std::uint8_t a : {pt::X, pt::Z}) {
                pt::Axis& ax = p.axes[a];
                // The chunk starts 16 velocities out and is slowed by a sixteenth of its velocity:
                // 160 moves it by 2560 and takes 10 off the acceleration. Y keeps the template's
                // values.
                ax.value = wadd(ax.value, wmul<std::int32_t>(ax.velocity, 16));
                ax.acceleration = trunc<std::int16_t>(wsub<std::int32_t>(ax.acceleration, shr<std::int32_t>(ax.velocity, 4)));
            }
            p.kind = MUD;
            push(p);
        }
    }
}

}  // namespace

void kart_particles(Particles& list, std::span<const race::KartFrame> reports, const race::Race& race, std::uint32_t frame) {
    for (std::size_t i = 0; i < reports.size(); ++i) spawn_record(list, i, reports[i].effects, race, frame);

    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
        OwnedParticle& e = list.entries[i];
        pt::Particle& p = e.particle;
        // The result is taken before the bubble test, so a live bubble that pops now stays in the
        // list for this frame.
        const bool alive = p.step();
        if (e.owner < race.karts.size() && p.mark == BUBBLE) {
            const std::int32_t surface = race.karts[e.owner].driver.inst_pos[1];
            // A Y value of 1536 is 6 whole units; with a surface of -2 the sum is 4 and the bubble
            // pops, provided its lifetime is below 27.
            if (wadd(shr<std::int32_t>(p.axes[pt::Y].value, 8), surface) >= 4 && p.lifetime < 27) {
                p.kind = POPPED;
                p.axes[pt::ROTATION].value = static_cast<std::int32_t>((raw_step(list.random) >> 12) & 0xFFFu);
                p.lifetime = 0;
            }
        }
        if (!alive) continue;
        // Survivors slide down in place and keep their order: when the second of three dies, the
        // third moves to index 1 and the resize leaves two.
        if (kept != i) list.entries[kept] = e;
        ++kept;
    }
    list.entries.resize(kept);
}

LevelEvents level_events(const race::Race& race) {
    LevelEvents ev;
    for (const auto& s : race.tick.sparks) ev.sparks.push_back({s.pos, s.prev_y, s.vel_y});
    for (const auto& f : race.tick.flames) ev.flames.push_back({f.pos, f.dir[0], f.dir[1], f.ticks});
    for (const auto& s : race.tick.spits) {
        // The casts to 16 bits stop a negative facing[0] from filling the upper half with ones: -1
        // and 2 pack to 0x0002FFFF.
        const std::uint32_t facing = static_cast<std::uint16_t>(s.facing[0]) | (std::uint32_t{static_cast<std::uint16_t>(s.facing[1])} << 16);
        ev.spits.push_back({s.pos, facing});
    }
    for (const auto& d : race.weapon_tick.detonations) ev.detonations.push_back({d.pos, static_cast<std::uint8_t>(d.kind)});
    return ev;
}

void add_particles(DriveStages& stages) {
    const auto stage = [](engine::Ctx& ctx, const SteppedFrame& f) {
        const auto* session = ctx.try_res<RaceSession>();
        if (!session || !session->rollback || !f.karts) return;
        const RaceRollback& rb = *session->rollback;
        const race::Race& race = rb.race();
        if (auto* list = ctx.try_res_mut<Particles>()) kart_particles(*list, *f.karts, race, rb.frame() - 1);
        if (auto* level = ctx.try_res_mut<render::particles::Particles>()) {
            const LevelEvents ev = level_events(race);
            level->advance({ev.sparks, ev.flames, ev.spits, ev.detonations});
        }
    };
    // Put in front, so it runs ahead of stages that joined earlier, such as the presentation.
    stages.present.insert(stages.present.begin(), stage);
}

}  // namespace client::drive
