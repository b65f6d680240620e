/*
 * Picks the vertex frame of an animation row for a tick and returns it as a copy, so blending
 * never touches the loaded model.
 */
#include "client/common/frames.hpp"

#include <algorithm>

#include "util/int.hpp"

namespace client::animation {

std::optional<loader::model::Frame> frame_at(std::span<const loader::model::Animation> rows, std::uint8_t row,
                                             std::int16_t tick) {
    if (row >= rows.size() || rows[row].frames.empty()) return std::nullopt;
    const auto& frames = rows[row].frames;
    const std::uint32_t c = tick > 0 ? static_cast<std::uint16_t>(tick) : 0;
    const std::uint32_t last = static_cast<std::uint32_t>(frames.size() - 1);
    if (!rows[row].half_rate) return frames[std::min(c, last)];
    // Each frame lasts two ticks: tick 5 gives i = 2 and averages frames 2 and 3. Past the end
    // both indices clamp to the last frame.
    const std::uint32_t i = c / 2;
    loader::model::Frame out = frames[std::min(i, last)];
    if (c % 2 == 0) return out;
    const auto& b = frames[std::min(i + 1, last)];
    const std::size_t n = std::min(out.vertices.size(), b.vertices.size());
    // Trimmed to the shorter frame so that the loop stays inside both.
    out.vertices.resize(n);
    for (std::size_t v = 0; v < n; ++v) {
        for (std::size_t k = 0; k < 3; ++k) out.vertices[v][k] = util::shr(util::wadd(out.vertices[v][k], b.vertices[v][k]), 1);
    }
    return out;
}

}  // namespace client::animation
