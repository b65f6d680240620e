#pragma once
// The lines drawn over the race from its state, anew every frame: the thread each spider hangs
// from, faded with its depth before the camera that sees it best, and the rain streaks under each
// rain cloud, the same pattern under every cloud, falling as the cloud ages.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <glm/vec3.hpp>

#include "engine/ecs/system.hpp"
#include "engine/render/lines.hpp"
#include "instance/instances.hpp"
#include "race/race.hpp"

namespace client::drive {

// A 3-D camera: its translation and its local z axis (the third column of its matrix, any length).
struct CameraAxis {
    glm::vec3 translation{0.0f};
    glm::vec3 z_axis{0.0f, 0.0f, 1.0f};
};

// The alpha of a thread whose top lies `depth` level units in front of a camera: 63/255 up to
// 2560, fading to nothing at 4608; nothing at depths below 1.
float thread_alpha(float depth);

// A spider's thread in world units, from its anchor 1344 above its rest down to 96 above the
// spider, white with `alpha`; none when no camera sees it near enough.
struct ThreadLine {
    glm::vec3 anchor{0.0f};
    glm::vec3 top{0.0f};
    float alpha = 0.0f;
};
std::optional<ThreadLine> spider_thread(const instance::Spider& spider, std::span<const CameraAxis> cameras);

// One rain streak relative to its cloud, level units: x and z offsets (drawn at half), the top and
// bottom heights.
struct Streak {
    std::int32_t x = 0;
    std::int32_t z = 0;
    std::int32_t top = 0;
    std::int32_t bottom = 0;
    bool operator==(const Streak&) const = default;
};
// The streaks of a cloud of `age` frames with `rain_frames` left (none at 0 or below).
std::vector<Streak> rain_streaks(std::uint32_t age, std::int16_t rain_frames);

// A streak's two ends in world units under a cloud at `cloud` (level units).
std::array<glm::vec3, 2> streak_points(const Streak& s, const instance::I32x3& cloud);

// The colours of a streak: the top end clear, the bottom end 0.8 opaque.
inline constexpr std::array<float, 4> STREAK_TOP{0.8f, 0.8f, 1.0f, 0.0f};
inline constexpr std::array<float, 4> STREAK_BOTTOM{0.8f, 0.8f, 1.0f, 0.8f};

// The lines of a race: every spider's thread as the given cameras see it, and the streaks of every
// kart's cloud and fading clouds, in the race's order.
void draw_spider_threads(const race::Race& race, std::span<const CameraAxis> cameras, engine::LineGroup& lines);
void draw_rain_streaks(const race::Race& race, engine::LineGroup& lines);

// Systems of the drive's Update chain, drawing the race of `RaceSession` into the default line
// group (nothing while it is switched off): the threads for the perspective cameras, and the
// streaks (registered to run only while the effects panel's rain is on).
void spider_threads(engine::Ctx& ctx);
void rain_streaks(engine::Ctx& ctx);

}  // namespace client::drive
