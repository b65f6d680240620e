/*
 * Moves the flag of a loading screen on by one time step and packs the result for its fragment
 * shader. The slide, wave and ripple state stays in LoadingScreen between calls; a local Wave is
 * loaded from it, steps column 0, is saved back, and then runs on alone for the other columns. A
 * fixed camera decides how many columns reach the window's right edge, and that count also sets
 * how far a leaving flag slides before it counts as gone.
 */
#include "client/scene/loading.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace client::loading {

namespace {

const std::uint32_t flag_frag_spv[] = {
#include "shaders/flag.frag.spv.inc"
};

// The game's angles: 4096 to a turn, sines scaled by 4096, in single precision.
float sine(float a) { return std::sin(a * 6.2831855f / 4096.0f) * 4096.0f; }

// The fixed camera (4.12 rows) and its inverse.
constexpr float M[3][3] = {{-3731, -682, -1543}, {234, -2252, 425}, {-1634, 532, 3716}};
// glm takes columns, so each group here is a column of the inverse of M / 4096, while M itself is
// written in rows.
const glm::mat4 unproject_matrix{{-0.91155988f, -0.16588154f, -0.37708285f, 0.0f},
                                 {0.18173178f, -1.7379082f, 0.32871822f, 0.0f},
                                 {-0.39929304f, 0.12988585f, 0.90808821f, 0.0f},
                                 {0.0f, 0.0f, 0.0f, 1.0f}};

struct Wave {
    float phase, wave_angle, amplitude, speed_angle, wave_speed;
    // Past a whole turn the phase wraps and the wave's amplitude and speed take their next values.
    float angle() {
        float s = phase / 32.0f;
        if (s > 4095.0f) {
            phase = std::fmod(phase, 131072.0f);
            wave_angle += 512.0f;
            // The sine lies between -4096 and 4096, so the amplitude stays within 149 to 181. From
            // wave_angle 0 the first step goes to 512: sine 2896, 6991 * 32 / 8192 = 27.3, floored
            // to 27, giving 177.
            amplitude = std::floor((sine(wave_angle) + 4095.0f) * 32.0f / 8192.0f) + 150.0f;
            speed_angle += 200.0f;
            wave_speed = std::floor((sine(speed_angle) + 4095.0f) * 64.0f / 8192.0f) + 180.0f;
            s = phase / 32.0f;
        }
        return s;
    }
    glm::vec4 column(float s) const {
        return {(sine(s) + 4095.0f) * amplitude / 8192.0f + 640.0f, sine(s + 3200.0f) + 4095.0f, 0.0f, 0.0f};
    }
};

}  // namespace

std::int32_t trailing_columns(float w, float h, float sx, float sy) {
    const float hw = w / 2.0f / sx, hh = h / 2.0f / sy;
    auto seen = [&](float x, float y, float z) {
        const float X = (M[0][0] * x + M[0][1] * y + M[0][2] * z) / 4096.0f;
        const float Y = (M[1][0] * x + M[1][1] * y + M[1][2] * z) / 4096.0f;
        const float Z = (M[2][0] * x + M[2][1] * y + M[2][2] * z) / 4096.0f;
        if (Z <= 1.0f) return false;
        const float py = 120.0f + 256.0f * Y / Z;
        // The left edge is not tested: columns run rightwards as x falls, so only passing the
        // right edge ends the search.
        return py >= 120.0f - hh && py <= 120.0f + hh && 256.0f + 256.0f * X / Z <= 256.0f + hw;
    };
    for (std::int32_t i = 0; i < 40; ++i) {
        const float x = -3006.0f - 100.0f * static_cast<float>(i);
        bool any = false;
        for (std::int32_t r = -32; r <= 70 && !any; r += 2) any = seen(x, 94.0f * static_cast<float>(r) - 910.0f, 720.0f);
        if (!any) return std::min(i + 2, 40);
    }
    return 40;
}

std::optional<FlagUniform> flag_uniform(LoadingScreen& s, float t, float w, float h, float sx, float sy) {
    const std::int32_t a = trailing_columns(w, h, sx, sy);
    if (s.leaving) {
        if (s.leave_speed < 1000.0f) s.leave_speed += 10.0f * t / 32.0f;
        // Tested before this frame's move. With 20 trailing columns the flag is gone at an offset
        // of -7000.
        if (s.offset <= -(100.0f * static_cast<float>(a) + 5000.0f)) return std::nullopt;
        s.offset += -0.25f * s.leave_speed * t / 32.0f;
    } else if (s.offset > 0.0f) {
        if (s.offset < 8.0f) {
            s.offset = 0.0f;
        } else {
            // An eighth of the distance per 32 ms, so 800 becomes 700. That alone would never
            // arrive, hence the snap to 0 below 8.
            s.offset -= std::max(0.125f * s.offset * t / 32.0f, t / 32.0f);
            s.offset = std::max(s.offset, 0.0f);
        }
    }

    FlagUniform u{};
    s.phase += s.wave_speed * t;
    Wave wave{s.phase, s.wave_angle, s.amplitude, s.speed_angle, s.wave_speed};
    u.columns[0] = wave.column(wave.angle());
    // Only column 0's wave is kept for the next frame; saving it after the loop would run the wave
    // on by 87 columns more.
    s.phase = wave.phase;
    s.wave_angle = wave.wave_angle;
    s.amplitude = wave.amplitude;
    s.speed_angle = wave.speed_angle;
    s.wave_speed = wave.wave_speed;
    // The rest of the flag follows, each column 64 x speed behind, on copies of the wave.
    for (std::size_t c = 1; c < u.columns.size(); ++c) {
        wave.phase += 64.0f * wave.wave_speed;
        u.columns[c] = wave.column(wave.angle());
    }
    const float ripple_angle = s.ripple / 32.0f;
    s.ripple = std::fmod(s.ripple + 100.0f * t, 131072.0f);

    u.unproject = unproject_matrix;
    // Full cover is claimed only while the flag is at rest, neither sliding in nor leaving.
    const float cover = !s.leaving && s.offset <= 0.0f ? 1.0f : 0.0f;
    u.flag = {-3006.0f - s.offset, ripple_angle, -static_cast<float>(a), cover};
    u.screen = {w, h, sx, sy};
    return u;
}

std::shared_ptr<const std::vector<std::uint32_t>> flag_shader() {
    static const auto words =
        std::make_shared<const std::vector<std::uint32_t>>(std::begin(flag_frag_spv), std::end(flag_frag_spv));
    return words;
}

engine::UiMaterial FlagMaterial::material() const {
    engine::UiMaterial m;
    m.fragment = flag_shader();
    m.uniform.resize(sizeof(FlagUniform));
    std::memcpy(m.uniform.data(), &uniform, sizeof(FlagUniform));
    m.blend = engine::UiBlend::Alpha;
    return m;
}

}  // namespace client::loading
