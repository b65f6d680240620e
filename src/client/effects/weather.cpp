/*
 * Turns the raindrops of the last two drive steps into coloured line segments and queues them in
 * one line group. set_rain_width sets that group's width from the rain mode and the target size,
 * while draw_rain asks rain_streaks for the segments at the fixed clock's overstep fraction. Both
 * read the weather held in the drive resource and do nothing while it or the line store is absent.
 */
#include "client/effects/weather.hpp"

#include <algorithm>
#include <cstdlib>

#include "client/drive/drive.hpp"
#include "client/common/pixel.hpp"
#include "engine/render/lines.hpp"
#include "engine/time/time.hpp"

namespace client::weather {
namespace {

// Takes the largest of the three low bytes, so their order does not matter: 0x204080 gives 128 /
// 255, about 0.5.
float brightest(std::uint32_t rgb) {
    const std::uint32_t m = std::max({rgb & 0xFFu, (rgb >> 8) & 0xFFu, (rgb >> 16) & 0xFFu});
    return static_cast<float>(m) / 255.0f;
}

glm::vec3 point(const std::array<std::int32_t, 3>& p) {
    return {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
}

}  // namespace

float rain_line_width(std::uint32_t mode, std::uint32_t target_height, float scale_factor) {
    if ((mode & 0x60) != 0x20) return 2.0f;
    // Physical height over the scale factor gives logical pixels, and 240 lines share them: 720 at
    // scale 1 gives 3, while 480 or less stays at the floor of 2.
    return std::max(2.0f, static_cast<float>(target_height) / scale_factor / 240.0f);
}

std::vector<Streak> rain_streaks(const drive::Weather& w, float t) {
    std::vector<Streak> out;
    if (w.rain.empty()) return out;
    const std::uint32_t mode = w.rain_extra[2];
    // With both mode bits set the streaks keep a quarter of their brightness as alpha. Any other
    // mode is raised to at least 0.95 below, so dark colours still show.
    const float f = (mode & 0x60) == 0x60 ? 0.25f : 1.0f;
    float head_alpha = brightest(w.rain_extra[0]) * f;
    float tail_alpha = brightest(w.rain_extra[1]) * f;
    if (f == 1.0f) {
        head_alpha = std::max(head_alpha, 0.95f);
        tail_alpha = std::max(tail_alpha, 0.95f);
    }
    const engine::LinearRgba head_color = engine::LinearRgba::from_srgb(1, 1, 1, head_alpha);
    const engine::LinearRgba tail_color = engine::LinearRgba::from_srgb(1, 1, 1, tail_alpha);
    // Drops are stored relative to the eye, so the eye is interpolated by the same fraction and
    // added to both ends. From 8 to 12 at t = 0.25 it stands at 9.
    const glm::vec3 r = glm::vec3(w.eye[0], w.eye[1], w.eye[2]) * t + glm::vec3(w.eye_prev[0], w.eye_prev[1], w.eye_prev[2]) * (1.0f - t);
    out.reserve(w.rain.size());
    for (std::size_t i = 0; i < w.rain.size(); ++i) {
        const drive::RainDrop& d = w.rain[i];
        if ((d.visible & 1) == 0) continue;
        // A drop is its own partner until a usable previous one is found; both ends of the blend
        // are then equal and it stands still for the step.
        const drive::RainDrop* partner = &d;
        if (i < w.rain_prev.size()) {
            const drive::RainDrop& p = w.rain_prev[i];
            // A drop that wrapped round or respawned is shown at its new place, not streaked across.
            if (p.visible == 1 && std::llabs(std::int64_t{p.head[0]} - d.head[0]) < 1024) partner = &p;
        }
        const glm::vec3 h = (point(d.head) * t + point(partner->head) * (1.0f - t)) * 0.01f + r;
        const glm::vec3 tail = (point(d.tail) * t + point(partner->tail) * (1.0f - t)) * 0.01f + r;
        // The head end is pushed a quarter of the length past the head: a tail at 0 and a head at
        // 4 draw a line from 5 to 0.
        out.push_back({tail + (h - tail) * 1.25f, tail, head_color, tail_color});
    }
    return out;
}

void set_rain_width(engine::Ctx& ctx) {
    const auto* drive = ctx.try_res<drive::Drive>();
    auto* lines = ctx.try_res_mut<engine::Lines>();
    if (drive == nullptr || lines == nullptr) return;
    const auto* size = ctx.try_res<pixel::TargetSize>();
    // Without a known target size the height counts as 1, which always ends at the minimum width
    // of 2.
    lines->group(WEATHER_GIZMOS).config.width =
        rain_line_width(drive->weather.rain_extra[2], size != nullptr ? size->height : 1, size != nullptr ? size->scale_factor : 1.0f);
}

void draw_rain(engine::Ctx& ctx) {
    const auto* drive = ctx.try_res<drive::Drive>();
    const auto* clock = ctx.try_res<engine::FixedTime>();
    if (drive == nullptr || clock == nullptr || drive->weather.rain.empty()) return;
    auto* lines = ctx.try_res_mut<engine::Lines>();
    if (lines == nullptr) return;
    engine::LineGroup& group = lines->group(WEATHER_GIZMOS);
    if (!group.config.enabled) return;
    for (const Streak& s : rain_streaks(drive->weather, clock->overstep_fraction())) {
        group.line(s.from, s.to, s.from_color, s.to_color);
    }
}

}  // namespace client::weather
