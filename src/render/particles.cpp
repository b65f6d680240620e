/*
 * Spawns, moves and retires the level's particles with integer arithmetic that wraps at fixed
 * widths. Command templates describe the starting axes and their random spreads; a spawner runs a
 * template, adds the event's position and overrides what the event decides. Each race frame the
 * events are turned into entries first and then the lists are stepped, so a new particle takes its
 * first step at once. Drawing works on interpolated copies and never changes the lists. Random
 * numbers come from one shared state, so the order of spawns and of template commands decides the
 * result.
 */
#include "render/particles.hpp"

#include <bit>

#include <algorithm>
#include <cmath>
#include <limits>

#include "math/fixed.hpp"
#include "math/tables.hpp"
#include "util/int.hpp"
#include "util/panic.hpp"

namespace render::particles {
namespace {

using util::shl;
using util::shr;
using util::trunc;
using util::wadd;
using util::wmul;
using util::wsub;

// One channel of an axis command: whether it is set, its base and its spread.
struct Ch {
    // Tells a channel given as 0 from one left out; axis() turns it into a presence bit.
    bool set = false;
    std::int32_t base = 0;
    std::int32_t spread = 0;
};
// An omitted channel starts at 0, v gives a base with an optional spread on top, and r gives a
// spread starting from 0.
constexpr Ch none{};
constexpr Ch v(std::int32_t base, std::int32_t spread = 0) { return Ch{true, base, spread}; }
constexpr Ch r(std::int32_t spread) { return Ch{true, 0, spread}; }

// Bits 0 to 2 mark a given value, velocity and acceleration, and bits 3 to 5 mark their spreads. A
// value, a velocity with spread and an acceleration give 1 + 2 + 4 + 16 = 0x17. A zero spread sets
// no bit, so it uses up no random number.
constexpr Command axis(std::uint8_t index, Ch value, Ch velocity = none, Ch accel = none) {
    AxisCommand c;
    c.axis = index;
    const Ch chans[3] = {value, velocity, accel};
    for (std::uint32_t k = 0; k < 3; ++k) {
        if (chans[k].set) c.bits = static_cast<std::uint16_t>(c.bits | (1u << k));
        if (chans[k].spread != 0) c.bits = static_cast<std::uint16_t>(c.bits | (8u << k));
    }
    c.value = value.base;
    c.velocity = velocity.base;
    c.acceleration = accel.base;
    c.value_spread = value.spread;
    c.velocity_spread = velocity.spread;
    c.acceleration_spread = accel.spread;
    return c;
}
// The lifetime counts steps: with 7, step() can succeed seven times and the eighth call fails.
constexpr Command setup(std::uint16_t flags, std::uint16_t lifetime) { return Setup{1, flags, lifetime}; }

// The ground drive: a square wave on the height.
constexpr Command ground_drive() {
    return DriveCommand{Oscillator{4, 38400, 0, 256, 4096, 1, 512, 0}, Y};
}

// A base of -800 with spread 1600 gives -800 to 799. The frame axis starts between 0 and 3583,
// that is in frames 0 to 13, and moves one frame per step. The scale has to start at exactly 4096,
// since step() uses that value to count bounces.
const Command TYRE_CHUNK_C[] = {
    setup(0x0121, 80),
    axis(X, v(1), v(-800, 1600)),
    axis(Z, v(1), v(-800, 1600)),
    axis(Y, v(1), v(-1600, 800), v(-800)),
    axis(SCALE, v(4096)),
    axis(ROTATION, v(0, 1024), v(192, 64)),
    axis(FRAME, v(0, 3584), v(256)),
};
// Velocities are cut to 16 bits, so 49152, 57344 and 61440 act as -16384, -8192 and -4096. Green
// runs 32768, 24576, 16384, 8192, 0 over the four steps.
const Command SPARK_C[] = {
    setup(0x04A1, 4),
    axis(X, v(1)),
    axis(Z, v(1)),
    axis(Y, v(1), v(1)),
    axis(ROTATION, v(1, 4096)),
    axis(SCALE, v(2560), v(-176)),
    axis(RED, v(65280, 24320), v(49152)),
    axis(GREEN, v(32768), v(57344)),
    axis(BLUE, v(16384), v(61440)),
};
// Shared start of both flame templates. The spawner replaces these velocities, yet their spreads
// still take random numbers, so removing them would shift the draws that follow.
#define FLAME_XYZ                                   \
    axis(X, v(-64, 128), v(-800, 1600)),            \
        axis(Z, v(-64, 128), v(-800, 1600)),        \
        axis(Y, v(-64), none, v(1))
// Red is the sole colour axis and color() copies it to green and blue, so the sprite is grey. It
// darkens faster with each step because red has an acceleration but no starting velocity.
const Command FLAME_SPRITE_C[] = {
    setup(0x00A1, 7),
    FLAME_XYZ,
    axis(ROTATION, v(0, 2048), v(16, 16)),
    axis(SCALE, v(1250, 128), v(256)),
    axis(RED, v(32768, 24320), none, v(-2048)),
};
// The ones under ROTATION and SCALE make those axes active; the flame spawner then derives their
// values and velocities from LENS.
const Command FLAME_HEAT_C[] = {
    setup(0x00A1, 6),
    FLAME_XYZ,
    axis(LENS, v(4608, 4096), v(1)),
    axis(ROTATION, v(1), v(1)),
    axis(SCALE, v(1), v(1)),
    axis(RED, v(32768)),
    axis(GREEN, v(32768)),
};
#undef FLAME_XYZ
// The upward speed falls by 280 per step and turns negative after 14 or 15 of the 20 steps. The
// spawner overwrites the three colours according to the detonation kind.
const Command SHARD_C[] = {
    setup(0x00A1, 20),
    axis(X, v(1)),
    axis(Z, v(1)),
    axis(Y, v(1), v(3800, 400), v(-280)),
    axis(SCALE, v(4096)),
    axis(RED, v(1)),
    axis(GREEN, v(51200)),
    axis(BLUE, v(1)),
};
// An axis with no value is still active and starts at 0, so just its velocity counts until a
// position is added.
const Command BURST_C[] = {
    setup(0x58A2, 8),
    axis(X, none, v(-500, 1000)),
    axis(Z, none, v(-500, 1000)),
    axis(Y, v(2048), v(1000, 800), v(-300, 100)),
    axis(SCALE, v(131072), r(200)),
    axis(RED, v(65280), v(-7680)),
    axis(GREEN, v(65280), v(-7680)),
    axis(BLUE, v(32768), v(-3840)),
};
// Blue is given as 1, which shows as 0. Leaving the axis out would make color() copy red into it.
// Green fades faster than red: after eight steps they show 159 and 191.
const Command PUFF_C[] = {
    setup(0x58A2, 8),
    axis(X, none, v(-500, 1000)),
    axis(Z, none, v(-500, 1000)),
    axis(Y, none, v(2000, 400), v(-200)),
    axis(SCALE, v(131072)),
    axis(RED, v(65280), v(-2048)),
    axis(GREEN, v(65280), v(-3072)),
    axis(BLUE, v(1)),
};
// Scatters the start by up to 10 level units either way, as 2560 / 256 = 10.
#define GROUND_XZ                                        \
    axis(X, v(-2560, 5120), v(-500, 1000)),              \
        axis(Z, v(-2560, 5120), v(-500, 1000))
// Has no SCALE axis, so trail() uses the full length of the last step.
const Command GROUND0_C[] = {
    setup(0x58A2, 10),
    GROUND_XZ,
    axis(Y, v(2560), v(1500, 400), v(-300)),
    axis(RED, v(65280), v(-2048)),
    axis(GREEN, v(32768), v(-1024)),
    axis(BLUE, v(1)),
};
// SCALE 131072 is 2.0 in trail(), twice the length of the last step. Without a blue axis, blue
// follows red, giving 60, 255, 60.
const Command GROUND1_C[] = {
    setup(0x1800, 10),
    GROUND_XZ,
    axis(Y, v(2560), v(2000, 400), v(-300)),
    ground_drive(),
    axis(SCALE, v(131072)),
    axis(RED, v(15360)),
    axis(GREEN, v(65280)),
};
// Red shows as 0 and blue copies it, which leaves pure green at 160.
const Command GROUND2_C[] = {
    setup(0x1800, 10),
    GROUND_XZ,
    axis(Y, v(2560), v(2000, 400), v(-300)),
    ground_drive(),
    axis(SCALE, v(131072)),
    axis(RED, v(1)),
    axis(GREEN, v(40960)),
};
// With red alone at 65280, color() gives white.
const Command GROUND3_C[] = {
    setup(0x58A2, 10),
    GROUND_XZ,
    axis(Y, v(2560), v(2000, 400), v(-300)),
    axis(RED, v(65280)),
};
#undef GROUND_XZ
// A negative spread extends downwards: the acceleration lies between -600 and -800. Without a red
// axis the colour is the neutral 0x808080.
const Command WAKE_C[] = {
    setup(0x88A0, 15),
    axis(X, v(-8192, 16384), v(-2048, 4096)),
    axis(Z, v(-8192, 16384), v(-2048, 4096)),
    axis(Y, r(2048), v(4096, 2048), v(-600, -200)),
    axis(SCALE, v(1024, 300)),
};
// The colours come out as 64, 36 and 17, a dark brown. The scale loses 100 per step and stays
// positive for the whole lifetime.
const Command MUD_C[] = {
    setup(0x8880, 15),
    axis(X, v(-512, 1024), v(-512, 1024)),
    axis(Z, v(-512, 1024), v(-512, 1024)),
    axis(Y, r(2048), v(1536, 128), v(-200, -60)),
    axis(SCALE, v(2048, 300), v(-100)),
    axis(ROTATION, v(4096), v(-128, 512)),
    axis(RED, v(16384)),
    axis(GREEN, v(9216)),
    axis(BLUE, v(4352)),
};
// The velocity spreads of X and Z are drawn and then replaced in trail(); the acceleration of Y is
// kept.
const Command LONG_TRAIL_C[] = {
    setup(0x08A0, 30),
    axis(X, v(-512, 1024), v(-512, 1024)),
    axis(Y, none, none, v(100, 200)),
    axis(Z, v(-512, 1024), v(-512, 1024)),
    axis(SCALE, v(512)),
    axis(ROTATION, v(1)),
};
// The negative spreads give a rotation from 0 down to -512 and a spin between 256 and -256.
const Command SHORT_TRAIL_C[] = {
    setup(0x08A3, 5),
    axis(X, none, v(-250, 500)),
    axis(Y, none, v(-250, 500), v(-256)),
    axis(Z, none, v(-250, 500)),
    axis(SCALE, v(1536), v(400)),
    axis(RED, v(16384), v(-2560)),
    axis(ROTATION, r(-512), v(256, -512)),
};

std::int32_t frac_draw(std::uint32_t& state, std::int32_t s) { return spread(draw(state), s); }

// A bounce state from two draws, the first the low half.
std::uint32_t pair_state(std::uint32_t& state) {
    // Separate statements fix which draw comes first. Each half is scaled to 0 to 32766 and fills
    // 15 bits. The final 1 keeps the state from being zero, from which draw() could not move on.
    const std::uint32_t a = draw(state);
    const std::uint32_t b = draw(state);
    const std::uint32_t lo = static_cast<std::uint32_t>(shr<std::int32_t>(wmul<std::int32_t>(static_cast<std::int32_t>(a), 32767), 16));
    const std::uint32_t hi = static_cast<std::uint32_t>(shr<std::int32_t>(wmul<std::int32_t>(static_cast<std::int32_t>(b), 32767), 16));
    return (hi << 15) | lo | 1u;
}

// The sum wraps to 16 bits, which spawn_templated relies on for negative changes.
void add_velocity(Axis& a, std::int32_t dv) { a.velocity = trunc<std::int16_t>(wadd<std::int32_t>(a.velocity, dv)); }

Particle trail(std::span<const Command> tpl, const Vec3i& a, const Vec3i& b, std::uint8_t streak, std::uint32_t& state) {
    Particle p = Particle::from_commands(tpl, state);
    for (std::size_t i = 0; i < 3; ++i) {
        // Starts one velocity step behind `a`, so the first step brings the particle to `a` plus
        // the template's jitter, as long as `b` fits in 16 bits.
        p.axes[i].value = wadd(p.axes[i].value, wsub(a[i], b[i]));
        p.axes[i].velocity = trunc<std::int16_t>(b[i]);
    }
    // Swaps flag 0x20 for flag 0x40 and leaves the other flags as the template set them.
    if (streak != 0) p.flags = static_cast<std::uint16_t>((p.flags & ~0x0020u) | 0x0040u);
    return p;
}

}  // namespace

namespace templates {
// These spans view arrays with static storage, so copies of them stay valid for the whole run.
const std::span<const Command> TYRE_CHUNK{TYRE_CHUNK_C};
const std::span<const Command> SPARK{SPARK_C};
const std::span<const Command> FLAME_SPRITE{FLAME_SPRITE_C};
const std::span<const Command> FLAME_HEAT{FLAME_HEAT_C};
const std::span<const Command> SHARD{SHARD_C};
const std::span<const Command> BURST{BURST_C};
const std::span<const Command> PUFF{PUFF_C};
const std::array<std::span<const Command>, 4> GROUND{std::span<const Command>{GROUND0_C}, std::span<const Command>{GROUND1_C},
                                                     std::span<const Command>{GROUND2_C}, std::span<const Command>{GROUND3_C}};
const std::span<const Command> WAKE_CHUNK{WAKE_C};
const std::span<const Command> MUD_CHUNK{MUD_C};
const std::span<const Command> LONG_TRAIL{LONG_TRAIL_C};
const std::span<const Command> SHORT_TRAIL{SHORT_TRAIL_C};
}  // namespace templates

// A 32-bit xorshift step that returns bits 8 to 23 of the new state. From state 1 the new state is
// 0x42021 and the result 0x420. State 0 maps to itself and would return 0 for ever, so a seed has
// to be nonzero.
std::uint32_t draw(std::uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return (s >> 8) & 0xFFFFu;
}

// Scales a 16-bit draw to a range: a draw of 32768 with s = 1600 gives 800. For positive s the
// result runs from 0 to s - 1, for negative s from 0 down to s. The product fits in 32 bits for
// sizes up to 32768.
std::int32_t spread(std::uint32_t r, std::int32_t s) {
    return shr<std::int32_t>(wmul<std::int32_t>(static_cast<std::int32_t>(r), s), 16);
}

// Runs the commands in order. Random numbers are taken per axis as value, velocity, acceleration,
// and just for channels with a spread bit, so moving a command changes later results. A second
// command for the same axis replaces the first.
Particle Particle::from_commands(std::span<const Command> commands, std::uint32_t& state) {
    Particle p;
    for (const Command& c : commands) {
        if (const auto* s = std::get_if<Setup>(&c)) {
            p.flags = s->flags;
            p.lifetime = s->lifetime;
        } else if (const auto* a = std::get_if<AxisCommand>(&c)) {
            if (a->axis >= AXES) util::panic("particle axis index out of range");
            const auto channel = [&](std::uint16_t has, std::uint16_t spread_bit, std::int32_t base, std::int32_t sp) {
                std::int32_t x = (a->bits & has) ? base : 0;
                if (a->bits & spread_bit) x = wadd(x, frac_draw(state, sp));
                return x;
            };
            Axis& ax = p.axes[a->axis];
            ax.value = channel(HAS_VALUE, SPREAD_VALUE, a->value, a->value_spread);
            ax.velocity = trunc<std::int16_t>(channel(HAS_VELOCITY, SPREAD_VELOCITY, a->velocity, a->velocity_spread));
            ax.acceleration = trunc<std::int16_t>(channel(HAS_ACCEL, SPREAD_ACCEL, a->acceleration, a->acceleration_spread));
            // The mask bit is what makes the axis active; without it the values are stored but
            // neither moved nor used for colour.
            p.mask = static_cast<std::uint16_t>(p.mask | (1u << a->axis));
        } else if (const auto* d = std::get_if<DriveCommand>(&c)) {
            p.driver = d->osc;
            // Nothing has been added to the axis yet, so the first step must have nothing to take
            // back.
            p.driver->applied = 0;
            p.driven_axis = d->axis;
            p.mask = static_cast<std::uint16_t>(p.mask | (1u << (d->axis & 15u)));
        }
    }
    return p;
}

// Advances by one race frame and returns false when the particle should be removed. The order
// matters: the wave, bounce and fade see the moved axes, and the death tests see what those steps
// changed.
bool Particle::step() {
    if (lifetime == 0) return false;
    --lifetime;
    if (flags & DEAD) return false;
    // Saved before the move, so trail() can measure the last step.
    if (flags & KEEP_PREVIOUS) previous = {axes[X].value, axes[Y].value, axes[Z].value};

    // Every active axis moves by its old velocity and speeds up by its acceleration; the others
    // stay as they are.
    for (std::uint32_t bits = mask & ((1u << AXES) - 1u); bits != 0; bits &= bits - 1u) {
        Axis& a = axes[static_cast<std::size_t>(std::countr_zero(bits))];
        // Added as unsigned numbers because signed overflow is undefined in C++, while this wraps.
        a.value = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.value) + static_cast<std::uint32_t>(std::int32_t{a.velocity}));
        a.velocity = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(a.velocity)) +
                                                                          static_cast<std::uint16_t>(a.acceleration)));
    }
    // The square wave acts on its axis after that axis moved; no other axis depends on it.
    if (driver && driven_axis < AXES && active(static_cast<std::uint8_t>(driven_axis)) && (driver->mode & 7u) == 4) {
        Axis& a = axes[driven_axis];
        Oscillator& o = *driver;
        // Bit 16 of the product picks the half of the wave. With a frequency of 16384 it flips
        // every 4 steps, as 4 * 16384 = 65536.
        const std::uint32_t turn = wmul<std::uint32_t>(o.frequency, wadd<std::uint32_t>(static_cast<std::uint32_t>(std::int32_t{o.phase}), age));
        const std::int32_t w = (turn & 0x10000u) ? 8192 : 0;
        // The bracket is -4096 or +4096 plus the offset. Amplitude 256 gives -256 or 256 with
        // offset 0, and 0 or 512 with offset 4096.
        std::int32_t off = shr<std::int32_t>(wmul<std::int32_t>(o.amplitude, w + o.offset - 4096), 12);
        // The minimum is applied last, so it wins if the two limits cross.
        off = std::min<std::int32_t>(off, o.maximum);
        off = std::max<std::int32_t>(off, o.minimum);
        const bool on_velocity = (o.mode & 0x10u) != 0;
        // Without mode bit 0x08 the previous offset is taken out first, so the axis carries just
        // the current one. With the bit set, offsets add up from step to step.
        if (!(o.mode & 0x08u)) {
            if (on_velocity) add_velocity(a, -std::int32_t{o.applied});
            else a.value = wsub<std::int32_t>(a.value, o.applied);
        }
        if (on_velocity) add_velocity(a, off);
        else a.value = wadd(a.value, off);
        o.applied = trunc<std::int16_t>(off);
    }
    // Raised after the wave, so the first step uses the bare phase.
    ++age;

    if (bounce) {
        Bounce& b = *bounce;
        // The floor lies 16 level units above the ground height; Y drops its 8 fraction bits for
        // the comparison.
        const std::int32_t floor = wadd<std::int32_t>(b.ground, 16);
        if (shr<std::int32_t>(axes[Y].value, 8) < floor) {
            // Any step below the floor picks a new sideways velocity from -2848 to 2847, even when
            // no bounce follows.
            axes[X].velocity = trunc<std::int16_t>(spread(draw(b.state), 5696) - 2848);
            axes[Z].velocity = trunc<std::int16_t>(spread(draw(b.state), 5696) - 2848);
            Axis& s = axes[SCALE];
            bool landed = true;
            // The scale doubles as the bounce counter: 4096, 4095 and 4094 stand for the first,
            // second and third landing. The differences are too small to show, but another change
            // to the scale would break the count.
            if (s.value == 4096) {
                s.value = 4095;
                axes[Y].velocity = trunc<std::int16_t>(6400 + spread(draw(b.state), 4800));
            } else if (s.value == 4095) {
                s.value = 4094;
                axes[Y].velocity = trunc<std::int16_t>(8000 + spread(draw(b.state), 800));
            } else if (s.value == 4094) {
                // The third landing starts the shrinking. The scale goes 4094, 2047, 0 over the
                // next two steps, which ends the particle if it has DIES_AT_ZERO_SCALE.
                s.velocity = -2047;
                axes[Y].velocity = trunc<std::int16_t>(6000 + spread(draw(b.state), 800));
            } else {
                landed = false;
            }
            // Lifted back to the floor, or the next step could count as another landing.
            if (landed) axes[Y].value = shl<std::int32_t>(floor, 8);
        }
    }

    if (fade_channel != NO_FADE) {
        // Zero X velocity means not scattered yet. Once the rise has slowed below 1400, the
        // particle gets a random sideways push and starts to grow. A push of exactly 0 in X is
        // possible and is drawn again on the next step.
        if (axes[X].velocity == 0 && axes[Y].velocity < 1400) {
            axes[X].velocity = trunc<std::int16_t>(spread(draw(fade_state), 800) - 400);
            axes[Z].velocity = trunc<std::int16_t>(spread(draw(fade_state), 800) - 400);
            // Called to advance the state; the growth of 256 to 511 is read from the state's own
            // bits 16 to 23.
            draw(fade_state);
            axes[SCALE].velocity = trunc<std::int16_t>(256 + static_cast<std::int32_t>((fade_state >> 16) & 0xFFu));
        }
        Axis& c = axes[fade_channel == 0 ? RED : GREEN];
        // Takes 18 brightness levels per step. From 51200 the value drops below zero after 12
        // steps, where the test stops it and color() clamps it to black.
        if (axes[X].velocity != 0 && c.value > 0) c.value = wsub<std::int32_t>(c.value, 4608);
    }

    if (flags & DIES_AT_ZERO_SCALE) {
        if ((active(SCALE) && axes[SCALE].value <= 0) || (active(SCALE2) && axes[SCALE2].value <= 0)) return false;
    }
    if (flags & DIES_WHEN_DARK) {
        // Combining the channels by OR reaches 2048 exactly when one of them does, because 2048 is
        // a power of two. Negative channels count as 0, and so do absent ones.
        std::int32_t any = 0;
        for (std::uint8_t i : {RED, GREEN, BLUE}) {
            if (active(i)) any |= std::max<std::int32_t>(axes[i].value, 0);
        }
        if (any < 2048) return false;
    }
    if (active(FRAME) && frame_count > 0) {
        const std::int32_t full = shl<std::int32_t>(frame_count, 8);
        std::int32_t& f = axes[FRAME].value;
        const bool wraps = (flags & FRAME_WRAPS) != 0;
        // A single correction is enough for an overshoot of less than one cycle. With 14 frames
        // the range is 3584, so 3600 wraps to 16, or holds at 3583 without FRAME_WRAPS.
        if (f < 0) f = wraps ? wadd(f, full) : 0;
        else if (f >= full) f = wraps ? wsub(f, full) : full - 1;
    }
    return true;
}

// Gives a copy with its axis values moved on by t steps; velocities, wave, bounce and fade are
// left alone.
Particle Particle::interpolate(float t) const {
    Particle p = *this;
    const double td = t;
    for (std::uint8_t i = 0; i < AXES; ++i) {
        if (!active(i)) continue;
        const Axis& a = axes[i];
        // Matches step(), where an axis moves before it speeds up. With velocity 100 and
        // acceleration -20, two steps add 100 + 80 = 180, and the formula gives 200 - 20.
        const double d = std::round(a.velocity * td + a.acceleration * td * (td - 1.0) * 0.5);
        std::int32_t di = 0;
        // Converting a NaN or an out-of-range double to an integer is undefined, so those cases
        // are settled first.
        if (std::isnan(d)) di = 0;
        else if (d >= 2147483647.0) di = std::numeric_limits<std::int32_t>::max();
        else if (d <= -2147483648.0) di = std::numeric_limits<std::int32_t>::min();
        else di = static_cast<std::int32_t>(d);
        p.axes[i].value = wadd(a.value, di);
    }
    return p;
}

// Packs red into the low byte. Channels have 8 fraction bits and are clamped to 65280, which is
// 255. Green and blue follow red when absent.
std::uint32_t Particle::color() const {
    if (!active(RED)) return 0x808080u;
    const auto byte = [&](std::uint8_t i) {
        return static_cast<std::uint32_t>(std::clamp<std::int32_t>(axes[i].value, 0, 65280) >> 8);
    };
    const std::uint32_t red = byte(RED);
    const std::uint32_t green = active(GREEN) ? byte(GREEN) : red;
    const std::uint32_t blue = active(BLUE) ? byte(BLUE) : red;
    return red | (green << 8) | (blue << 16);
}

// Gives the four offsets from the centre, rotated and scaled, or nothing unless mask bit 5 is set
// with bits 3 and 6 clear.
std::optional<Corners> Particle::corners(std::int32_t width, std::int32_t height) const {
    if ((mask & 0x68u) != 0x20u) return std::nullopt;
    const std::int32_t angle = active(ROTATION) ? axes[ROTATION].value : 0;
    const auto [sn, cs] = math::sin_cos(angle);
    const std::int32_t k = axes[SCALE].value;
    const std::int32_t c = shr<std::int32_t>(wmul<std::int32_t>(cs, k), 12);
    const std::int32_t s = shr<std::int32_t>(wmul<std::int32_t>(sn, k), 12);
    // Sizes are doubled normally and multiplied by 16 for BIG_QUAD.
    const std::uint32_t n = (flags & BIG_QUAD) ? 4 : 1;
    const std::int32_t w = shl(width, n);
    const std::int32_t h = shl(height, n);
    // The horizontal terms are doubled, so x is twice as wide as y is high. With a cosine of 4096,
    // no sine and scale 4096, a 8 x 8 picture reaches 32 across and 16 down from the centre.
    const std::int32_t c2 = trunc<std::int16_t>(wmul<std::int32_t>(c, 2));
    const std::int32_t s2 = trunc<std::int16_t>(wmul<std::int32_t>(s, 2));
    const std::int32_t c1 = trunc<std::int16_t>(c);
    const std::int32_t ns = trunc<std::int16_t>(util::wneg(s));
    const auto corner = [&](std::int32_t dx, std::int32_t dy) {
        const std::int32_t x = shr<std::int32_t>(wadd(wmul(c2, dx), wmul(s2, dy)), 12);
        const std::int32_t y = shr<std::int32_t>(wadd(wmul(c1, dy), wmul(ns, dx)), 12);
        return std::pair{x, y};
    };
    // The sprite builder's UVs and indices depend on this corner order.
    return Corners{corner(-w, -h), corner(w, -h), corner(-w, h), corner(w, h)};
}

// The vector from the current position back to the previous one, with 65536 as full length. A
// distance of 512 at scale 131072 gives 1024. The product is formed in 64 bits because it can
// exceed 32.
Vec3i Particle::trail() const {
    const std::int64_t k = active(SCALE) ? axes[SCALE].value : 65536;
    Vec3i out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int64_t d = std::int64_t{previous[i]} - axes[i].value;
        out[i] = trunc<std::int32_t>(shr<std::int64_t>(wmul<std::int64_t>(d, k), 16));
    }
    return out;
}

Particle spawn_templated(const Vec3i& position, std::uint32_t facing, std::int32_t frame_count, std::uint32_t& state) {
    Particle p = Particle::from_commands(templates::TYRE_CHUNK, state);
    // The facing packs a signed x in the low half and a signed z in the high half. A component of
    // 4096 moves the start 4096 * 9 / 128 = 288 level units that way.
    const std::int32_t fx = trunc<std::int16_t>(facing);
    const std::int32_t fz = trunc<std::int16_t>(facing >> 16);
    p.axes[X].value = wadd(p.axes[X].value, shl<std::int32_t>(wadd(shr<std::int32_t>(fx * 9, 7), position[0]), 8));
    p.axes[Y].value = wadd(p.axes[Y].value, wadd(shl<std::int32_t>(position[1], 8), 8192));
    p.axes[Z].value = wadd(p.axes[Z].value, shl<std::int32_t>(wadd(shr<std::int32_t>(fz * 9, 7), position[2]), 8));
    // Gives 16 to 25 sixteenths, so X and Z get separate boosts between 1 and about 1.56 times the
    // facing.
    const std::int32_t k1 = 16 + frac_draw(state, 10);
    const std::int32_t k2 = 16 + frac_draw(state, 10);
    // Masking drops the low byte and leaves a positive number. For -4096 it is 0xF000, which
    // becomes -4096 again when the velocity wraps to 16 bits.
    add_velocity(p.axes[X], shr<std::int32_t>(k1 * fx, 4) & 0xFF00);
    add_velocity(p.axes[Z], shr<std::int32_t>(k2 * fz, 4) & 0xFF00);
    p.frame_count = frame_count;
    p.bounce = Bounce{position[1], pair_state(state)};
    return p;
}

Particle spawn_trail_long(const Vec3i& a, const Vec3i& b, std::uint8_t streak, std::uint32_t& state) {
    Particle p = trail(templates::LONG_TRAIL, a, b, streak, state);
    p.mark = 1;
    p.kind = 1;
    return p;
}

Particle spawn_trail_short(const Vec3i& a, const Vec3i& b, std::uint8_t streak, std::uint32_t& state) {
    return trail(templates::SHORT_TRAIL, a, b, streak, state);
}

// Steps the entries and packs the survivors to the front in their old order. The write position
// never passes the read position, so no entry is overwritten before it is read.
void step_entries(std::vector<ParticleEntry>& list) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        ParticleEntry& e = list[i];
        ++e.age;
        const bool alive = e.particle.step();
        if (alive && e.limit > static_cast<float>(e.age) + e.offset) {
            if (kept != i) list[kept] = e;
            ++kept;
        }
    }
    list.resize(kept);
}

// Handles sparks, flames, spits and detonations in that order on the shared random state, then
// steps the lists, new entries included.
void Particles::advance(const FrameEvents& ev) {
    for (const SparkEvent& s : ev.sparks) {
        Particle p = Particle::from_commands(templates::SPARK, random);
        for (std::size_t i = 0; i < 3; ++i) p.axes[i].value = wadd(p.axes[i].value, shl<std::int32_t>(s.position[i], 8));
        p.axes[Y].velocity = s.y_velocity;
        lists[FIRE].push_back(ParticleEntry::spawn(p));
    }
    for (const FlameEvent& f : ev.flames) {
        // Advances the state, whose bits 16 to 23 are then used directly.
        draw(random);
        // Tick bits 0 and 1 select a block of 256 table entries, bit 2 the second column and bit 3
        // the opposite sign. Tick 5 with a random byte of 10 reads entry 266, second column.
        const std::uint32_t idx = ((f.tick & 3u) << 8) | ((random >> 16) & 0xFFu);
        std::int32_t sn = math::SIN_TABLE[idx][0];
        std::int32_t cs = math::SIN_TABLE[idx][1];
        if (f.tick & 8u) {
            sn = -sn;
            cs = -cs;
        }
        const std::int32_t rise = (f.tick & 4u) ? cs : sn;
        Particle a = Particle::from_commands(templates::FLAME_SPRITE, random);
        a.axes[X].value = wadd(a.axes[X].value, shl<std::int32_t>(f.position[0], 8));
        a.axes[Z].value = wadd(a.axes[Z].value, shl<std::int32_t>(f.position[2], 8));
        a.axes[Y].value = wadd(a.axes[Y].value, wadd(shl<std::int32_t>(f.position[1], 8), 12800));
        const auto moving = [&](Particle& p) {
            p.axes[X].velocity = f.dx;
            p.axes[Z].velocity = f.dz;
            p.axes[Y].velocity = 0;
            p.axes[Y].acceleration = trunc<std::int16_t>(rise >> 4);
        };
        moving(a);
        // Odd ticks turn the other way.
        if (f.tick & 1u) {
            a.axes[ROTATION].value = util::wneg(a.axes[ROTATION].value);
            a.axes[ROTATION].velocity = util::wneg(a.axes[ROTATION].velocity);
        }
        // Built from the flame's position with the flame's jitter already in it, so the pair stays
        // together, 4096 / 256 = 16 level units apart in height.
        Particle h = Particle::from_commands(templates::FLAME_HEAT, random);
        h.axes[X].value = wadd(h.axes[X].value, a.axes[X].value);
        h.axes[Z].value = wadd(h.axes[Z].value, a.axes[Z].value);
        h.axes[Y].value = wadd(wadd(h.axes[Y].value, a.axes[Y].value), 4096);
        moving(h);
        const std::int32_t lens = h.axes[LENS].value;
        h.axes[ROTATION].value = wsub(lens, 1024);
        h.axes[SCALE].value = wsub(lens, 1536);
        // One growth rate for the three axes keeps their differences at 1024 and 1536. It aims
        // LENS at 18944 after seven steps: from 4608 it is 14336 / 7 = 2048.
        const std::int16_t grow = trunc<std::int16_t>(util::div<std::int32_t>(wsub(18944, lens), 7));
        for (std::uint8_t i : {LENS, ROTATION, SCALE}) h.axes[i].velocity = grow;
        lists[FIRE].push_back(ParticleEntry::spawn(a));
        lists[HEAT].push_back(ParticleEntry::spawn(h));
    }
    for (const SpitEvent& s : ev.spits) {
        for (int n = 0; n < 4; ++n) {
            // The frame count is fixed here. With no tyre pictures it is 0, and the sprite builder
            // draws nothing for the chunk.
            const Particle p = spawn_templated(s.position, s.facing, static_cast<std::int32_t>(tyre_frames.size()), random);
            lists[TYRES].push_back(ParticleEntry::spawn(p));
        }
    }
    if (shard_flag != 0) {
        for (const DetonationEvent& d : ev.detonations) {
            if (d.kind != 2 && d.kind != 3) continue;
            for (int n = 0; n < 5; ++n) {
                Particle p = Particle::from_commands(templates::SHARD, random);
                for (std::size_t i = 0; i < 3; ++i) p.axes[i].value = wadd(p.axes[i].value, shl<std::int32_t>(d.position[i], 8));
                const bool green = d.kind == 2;
                p.axes[RED].value = green ? 1 : 51200;
                p.axes[GREEN].value = green ? 51200 : 1;
                p.axes[BLUE].value = 1;
                // Each shard gets its own random state, so its later scatter takes nothing from
                // the shared one.
                p.fade_state = pair_state(random);
                // Has to name the lit channel, as step() darkens green for 1 and red for 0.
                p.fade_channel = green ? 1 : 0;
                lists[SHARDS].push_back(ParticleEntry::spawn(p));
            }
        }
    }
    for (auto& list : lists) step_entries(list);
}

}  // namespace render::particles
