/*
 * Works out, from the race's state alone, the line segments for spider threads and rain, and adds
 * them to a line group. The two systems at the end fetch the race and the default group, and
 * return early while either is absent or the group is disabled. The draw functions walk the
 * spiders or the karts' clouds and leave the geometry to spider_thread, rain_streaks and
 * streak_points. No state is kept between frames: a cloud's age alone moves its rain.
 */
#include "client/drive/hazard_lines.hpp"

#include <algorithm>

#include <glm/geometric.hpp>

#include "client/drive/tick.hpp"
#include "engine/transform/transform.hpp"

namespace client::drive {

namespace {

constexpr float WORLD = 0.01f;  // world units per level unit
constexpr float THREAD_ALPHA = 63.0f / 255.0f;
constexpr std::array<std::uint8_t, 8> STREAK_SEED = {0x30, 0xFE, 0x83, 0x35, 0x49, 0x95, 0xB9, 0x59};

glm::vec3 world(std::int32_t x, std::int32_t y, std::int32_t z) {
    return {static_cast<float>(x) * WORLD, static_cast<float>(y) * WORLD, static_cast<float>(z) * WORLD};
}

// The streak bytes: eight seed bytes, then each the sum of the bytes 8, 6 and 3 before it.
class StreakBytes {
public:
    StreakBytes() {
        std::copy(STREAK_SEED.begin(), STREAK_SEED.end(), window_.begin());
        // Starts at the sixth seed byte: only the last three are handed out, yet all eight feed
        // the sums that follow.
        next_ = 5;
    }
    std::uint8_t next() {
        if (next_ < 8) return window_[next_++];
        // window_ holds the latest eight bytes, oldest first, so indices 0, 2 and 5 lie 8, 6 and 3
        // back. The sum wraps at 256, and the rotation brings the oldest byte to the end, where
        // the new one replaces it.
        const std::uint8_t b = static_cast<std::uint8_t>(window_[0] + window_[2] + window_[5]);
        std::rotate(window_.begin(), window_.begin() + 1, window_.end());
        window_[7] = b;
        return b;
    }

private:
    std::array<std::uint8_t, 8> window_{};
    std::size_t next_ = 0;
};

}  // namespace

float thread_alpha(float depth) {
    // Written as a negated comparison so that a NaN depth gives 0 as well.
    if (!(depth >= 1.0f) || depth >= 4608.0f) return 0.0f;
    if (depth <= 2560.0f) return THREAD_ALPHA;
    // Meets the full value at 2560 without a jump; at 3584 it is 1024 / 2048, half of it.
    return (4608.0f - depth) * THREAD_ALPHA / 2048.0f;
}

std::optional<ThreadLine> spider_thread(const instance::Spider& s, std::span<const CameraAxis> cameras) {
    ThreadLine line;
    line.top = world(s.pos[0], s.pos[1] + 96, s.pos[2]);
    line.anchor = world(s.pos[0], s.base_y + 1344, s.pos[2]);
    for (const CameraAxis& c : cameras) {
        const float len = glm::length(c.z_axis);
        if (!(len > 0.0f)) continue;
        const glm::vec3 n = c.z_axis / len;
        // A camera looks along its negative z axis, hence the minus sign: points in front get a
        // positive depth. Dividing by WORLD returns to level units, so 25.6 world units are 2560.
        const float depth = -glm::dot(n, line.top - c.translation) / WORLD;
        // The strongest camera wins, since the thread is drawn once for all of them.
        line.alpha = std::max(line.alpha, thread_alpha(depth));
    }
    if (line.alpha <= 0.0f) return std::nullopt;
    return line;
}

std::vector<Streak> rain_streaks(std::uint32_t age, std::int16_t rain_frames) {
    std::vector<Streak> out;
    if (rain_frames <= 0) return out;
    StreakBytes bytes;
    // Wraps at 256 on purpose of the byte arithmetic: at age 13 the fall is 260 - 256 = 4. A
    // height of 10 less a fall of 20 likewise becomes 246, so a streak that leaves the bottom
    // comes in again at the top.
    const auto fall = static_cast<std::uint8_t>(20u * age);
    for (std::int16_t i = 0; i < rain_frames; ++i) {
        const std::uint8_t l = bytes.next();
        const std::uint8_t h = bytes.next();
        const std::uint8_t t = bytes.next();
        const auto h1 = static_cast<std::uint8_t>(h - fall);
        // A skipped triple uses up three bytes and a drawn one six, so the triples that later
        // streaks get depend on the age. Each pass adds at most one streak, which makes
        // rain_frames an upper bound.
        if (h1 < 20) continue;
        // A streak's triple takes the next one with it.
        bytes.next();
        bytes.next();
        bytes.next();
        Streak s;
        s.x = l - 128;
        // Doubling wraps within the byte, which leaves even offsets from -128 to 126.
        s.z = static_cast<std::uint8_t>(2 * t) - 128;
        // Stays below the cloud: with h1 at most 255 the top reaches -2 or -4. For l = 200 and h1
        // = 100 it is 200 - 512 = -312, and the bottom -352. One frame lowers the top by 40, just
        // the length of a streak.
        s.top = 2 * h1 - (l >= 128 ? 512 : 514);
        s.bottom = s.top - 40;
        out.push_back(s);
    }
    return out;
}

std::array<glm::vec3, 2> streak_points(const Streak& s, const instance::I32x3& c) {
    const float x = (static_cast<float>(c[0]) + 0.5f * static_cast<float>(s.x)) * WORLD;
    const float z = (static_cast<float>(c[2]) + 0.5f * static_cast<float>(s.z)) * WORLD;
    return {glm::vec3(x, static_cast<float>(c[1] + s.top) * WORLD, z), glm::vec3(x, static_cast<float>(c[1] + s.bottom) * WORLD, z)};
}

void draw_spider_threads(const race::Race& race, std::span<const CameraAxis> cameras, engine::LineGroup& lines) {
    for (const instance::Spider& s : race.instances.spiders) {
        const auto thread = spider_thread(s, cameras);
        if (!thread) continue;
        lines.line(thread->anchor, thread->top, engine::LinearRgba::from_srgb(1.0f, 1.0f, 1.0f, thread->alpha));
    }
}

void draw_rain_streaks(const race::Race& race, engine::LineGroup& lines) {
    const auto top = engine::LinearRgba::from_srgb(STREAK_TOP[0], STREAK_TOP[1], STREAK_TOP[2], STREAK_TOP[3]);
    const auto bottom = engine::LinearRgba::from_srgb(STREAK_BOTTOM[0], STREAK_BOTTOM[1], STREAK_BOTTOM[2], STREAK_BOTTOM[3]);
    const auto cloud = [&](const vehicle::Cloud& c) {
        for (const Streak& s : rain_streaks(c.age, c.rain_frames)) {
            const auto [a, b] = streak_points(s, c.pos);
            lines.line(a, b, top, bottom);
        }
    };
    for (const race::KartSim& k : race.karts) {
        if (k.driver.cloud) cloud(*k.driver.cloud);
        for (const vehicle::Cloud& c : k.driver.fading_clouds) cloud(c);
    }
}

void spider_threads(engine::Ctx& ctx) {
    const auto* session = ctx.try_res<RaceSession>();
    auto* lines = ctx.try_res_mut<engine::Lines>();
    if (!session || !session->rollback || !lines || !lines->default_group().config.enabled) return;
    std::vector<CameraAxis> cameras;
    for (auto [cam, t] : ctx.query<const engine::Camera, const engine::GlobalTransform>()) {
        // Cameras of other projections are left out; if none remains, no thread gets an alpha and
        // none is drawn.
        if (!std::holds_alternative<engine::Perspective>(cam.projection)) continue;
        cameras.push_back({t.translation(), glm::vec3(t.matrix[2])});
    }
    draw_spider_threads(session->rollback->race(), cameras, lines->default_group());
}

void rain_streaks(engine::Ctx& ctx) {
    const auto* session = ctx.try_res<RaceSession>();
    auto* lines = ctx.try_res_mut<engine::Lines>();
    if (!session || !session->rollback || !lines || !lines->default_group().config.enabled) return;
    draw_rain_streaks(session->rollback->race(), lines->default_group());
}

}  // namespace client::drive
