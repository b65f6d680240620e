#pragma once
// Small race effects as the console drew them: every particle is eleven integer channels (value,
// velocity, acceleration) stepped once per race frame and set up from a short emitter command list
// with random spreads. All of it is integer and wraps like the console did; only `interpolate`,
// which places a particle between two frames for display, uses floating point.
//
// Units: positions are level units with 8 fraction bits (256 = one unit), y up; angles 12-bit;
// scales 4.12; colours 8.8 (65280 = 255.0).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace render::particles {

// Axis indices.
inline constexpr std::uint8_t X = 0, Y = 1, Z = 2, LENS = 3, ROTATION = 4, SCALE = 5, SCALE2 = 6, RED = 7,
                              GREEN = 8, BLUE = 9, FRAME = 10;
inline constexpr std::size_t AXES = 11;

// Flags of the setup command.
inline constexpr std::uint16_t DIES_AT_ZERO_SCALE = 0x0001;
inline constexpr std::uint16_t DIES_WHEN_DARK = 0x0002;
inline constexpr std::uint16_t DEAD = 0x0008;
inline constexpr std::uint16_t BLEND_BITS = 0x0060;
inline constexpr std::uint16_t SPARK_LINE_ENTITY = 0x0080;
inline constexpr std::uint16_t FRAME_WRAPS = 0x0100;
inline constexpr std::uint16_t BIG_QUAD = 0x0400;
inline constexpr std::uint16_t KEEP_PREVIOUS = 0x1000;
inline constexpr std::uint16_t FADE_TAIL = 0x4000;
inline constexpr std::uint16_t ABSOLUTE_HEIGHT = 0x8000;

// Bits of an axis command.
inline constexpr std::uint16_t HAS_VALUE = 0x01, HAS_VELOCITY = 0x02, HAS_ACCEL = 0x04, SPREAD_VALUE = 0x08,
                               SPREAD_VELOCITY = 0x10, SPREAD_ACCEL = 0x20;

struct Setup {
    std::uint16_t word = 1;
    std::uint16_t flags = 0;
    std::uint16_t lifetime = 0;
};
struct AxisCommand {
    std::uint16_t bits = 0;
    std::int32_t value = 0, velocity = 0, acceleration = 0;
    std::int32_t value_spread = 0, velocity_spread = 0, acceleration_spread = 0;
    std::uint8_t axis = 0;
};
struct Oscillator {
    std::uint16_t mode = 0;  // low three bits the kind (4 = square), bit 3 accumulate, bit 4 on the velocity
    std::uint16_t frequency = 0;
    std::int16_t phase = 0;
    std::uint16_t amplitude = 0;
    std::int16_t offset = 0, minimum = 0, maximum = 0;
    std::int16_t applied = 0;  // the offset added by the last step
    bool operator==(const Oscillator&) const = default;
};
struct DriveCommand {
    Oscillator osc;
    std::uint8_t axis = 0;
};
using Command = std::variant<Setup, AxisCommand, DriveCommand>;

struct Axis {
    std::int32_t value = 0;
    std::int16_t velocity = 0;
    std::int16_t acceleration = 0;
    bool operator==(const Axis&) const = default;
};
struct Bounce {
    std::int32_t ground = 0;  // whole level units
    std::uint32_t state = 0;
    bool operator==(const Bounce&) const = default;
};

inline constexpr std::uint8_t NO_FADE = 2;

using Corners = std::array<std::pair<std::int32_t, std::int32_t>, 4>;
using Vec3i = std::array<std::int32_t, 3>;

// Laid out without padding: a list of them is stepped whole every frame, so its size is the
// step's memory traffic.
struct Particle {
    std::array<Axis, AXES> axes{};
    std::optional<Oscillator> driver;
    std::uint16_t mask = 0;
    std::uint16_t flags = 0;
    std::uint16_t lifetime = 0;
    std::optional<Bounce> bounce;
    Vec3i previous{};
    std::int32_t frame_count = 0;
    std::uint32_t age = 0;
    std::uint32_t fade_state = 0;
    std::uint8_t driven_axis = 0;
    std::uint8_t fade_channel = NO_FADE;  // 0 fades red, 1 green
    std::uint8_t mark = 0;
    std::uint8_t kind = 0;

    bool operator==(const Particle&) const = default;

    bool active(std::uint8_t axis) const { return (mask >> axis) & 1u; }

    // A particle set up from `commands`; every spread draw advances `state`.
    static Particle from_commands(std::span<const Command> commands, std::uint32_t& state);
    // One frame; false when the particle is over.
    bool step();
    // The particle `t` frames later (t >= 0), by the closed form of the step, for display only.
    Particle interpolate(float t) const;
    // Red in bits 0-7, green 8-15, blue 16-23.
    std::uint32_t color() const;
    // Screen-space offsets of the quad's corners: top left, top right, bottom left, bottom right.
    std::optional<Corners> corners(std::int32_t width, std::int32_t height) const;
    // From the current to the previous position, scaled by the scale axis.
    Vec3i trail() const;
};

// The xorshift step shared by every particle generator; returns bits 8-23 of the new state.
std::uint32_t draw(std::uint32_t& state);
// A random amount between 0 and `spread` (exclusive) with its sign.
std::int32_t spread(std::uint32_t r, std::int32_t spread);

// A tyre chunk thrown from `position` (whole units) along `facing` (x in the low 16 bits, z high).
Particle spawn_templated(const Vec3i& position, std::uint32_t facing, std::int32_t frame_count, std::uint32_t& state);
// A particle one frame behind `a` moving by `b` a frame; `streak` turns it into a streak.
Particle spawn_trail_long(const Vec3i& a, const Vec3i& b, std::uint8_t streak, std::uint32_t& state);
Particle spawn_trail_short(const Vec3i& a, const Vec3i& b, std::uint8_t streak, std::uint32_t& state);

// The built-in emitters.
namespace templates {
extern const std::span<const Command> TYRE_CHUNK;
extern const std::span<const Command> SPARK;
extern const std::span<const Command> FLAME_SPRITE;
extern const std::span<const Command> FLAME_HEAT;
extern const std::span<const Command> SHARD;
extern const std::span<const Command> BURST;
extern const std::span<const Command> PUFF;
extern const std::array<std::span<const Command>, 4> GROUND;
extern const std::span<const Command> WAKE_CHUNK;
extern const std::span<const Command> MUD_CHUNK;
extern const std::span<const Command> LONG_TRAIL;
extern const std::span<const Command> SHORT_TRAIL;
}  // namespace templates

// A particle of the level's lists with its display timing.
struct ParticleEntry {
    Particle particle;
    float offset = 0.0f;  // display time offset in frames
    std::uint32_t age = 0;
    float limit = 0.0f;  // lifetime + 1 at spawn

    static ParticleEntry spawn(const Particle& p) {
        return ParticleEntry{p, 0.0f, 0, static_cast<float>(p.lifetime) + 1.0f};
    }
};

struct TyreFrame {
    float left = 0, top = 0, right = 0, bottom = 0;
    std::int32_t width = 0, height = 0;
};

// The race events the level's particles come from, in the race's own terms.
struct SparkEvent {
    Vec3i position{};
    std::int32_t previous_y = 0;
    std::int16_t y_velocity = 0;
};
struct FlameEvent {
    Vec3i position{};
    std::int16_t dx = 0, dz = 0;
    std::uint32_t tick = 0;
};
struct SpitEvent {
    Vec3i position{};
    std::uint32_t facing = 0;
};
struct DetonationEvent {
    Vec3i position{};
    std::uint8_t kind = 0;
};
struct FrameEvents {
    std::span<const SparkEvent> sparks;
    std::span<const FlameEvent> flames;
    std::span<const SpitEvent> spits;
    std::span<const DetonationEvent> detonations;
};

inline constexpr std::uint32_t LEVEL_SEED = 0x1D872B41u;

// The level's four lists: fire, tyre chunks, shards and heat lenses.
struct Particles {
    static constexpr std::size_t FIRE = 0, TYRES = 1, SHARDS = 2, HEAT = 3;
    std::array<std::vector<ParticleEntry>, 4> lists;
    std::vector<TyreFrame> tyre_frames;
    std::uint32_t shard_flag = 0;
    std::int32_t shard_width = 0, shard_height = 0;
    std::uint32_t random = LEVEL_SEED;
    std::int32_t fire_width = 0, fire_height = 0;

    // One race frame: the particles of the frame's events, then every list stepped.
    void advance(const FrameEvents& events);
};

// Steps every entry in place and drops the ended ones, keeping the order.
void step_entries(std::vector<ParticleEntry>& list);

}  // namespace render::particles
