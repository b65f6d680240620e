#pragma once
// Rain: the drive tick leaves the drops of the last two steps in `Drive`; every frame they are
// drawn as thin streaks, interpolated between the steps so they fall smoothly at any frame rate.
#include <cstdint>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

#include "client/drive/present.hpp"
#include "engine/app/app.hpp"
#include "engine/render/color.hpp"

namespace client::weather {

// The line group the streaks go to.
inline constexpr std::string_view WEATHER_GIZMOS = "client::weather::WeatherGizmos";

// Logical pixels: one console line of the target for rain mode 01 in bits 5-6, else 2.
float rain_line_width(std::uint32_t mode, std::uint32_t target_height, float scale_factor);

struct Streak {
    glm::vec3 from{0.0f};
    glm::vec3 to{0.0f};
    engine::LinearRgba from_color;
    engine::LinearRgba to_color;
};

// The streaks at fraction `t` between the weather's two steps.
std::vector<Streak> rain_streaks(const drive::Weather& weather, float t);

// Systems of the drive plugin: the group's width, then the streaks.
void set_rain_width(engine::Ctx& ctx);
void draw_rain(engine::Ctx& ctx);

}  // namespace client::weather
