/*
 * Looks up the pose of an animation row at a tick. A full-rate row has one frame per tick; a
 * half-rate row has one per two ticks, and its odd ticks are blended from the neighbours.
 */
#include <algorithm>

#include "client/animation.hpp"
#include "util/int.hpp"

namespace client::animation {

std::optional<loader::model::Frame> frame_at(std::span<const loader::model::Animation> rows, std::uint8_t row,
                                             std::int16_t tick) {
    if (row >= rows.size() || rows[row].frames.empty()) return std::nullopt;
    const std::vector<loader::model::Frame>& frames = rows[row].frames;
    // Negative ticks count as 0, and ticks past the end hold the last frame.
    const std::uint32_t c = tick > 0 ? static_cast<std::uint16_t>(tick) : 0u;
    const std::uint32_t last = static_cast<std::uint32_t>(frames.size() - 1);
    if (!rows[row].half_rate) return frames[std::min(c, last)];
    const std::uint32_t i = c / 2;
    if (c % 2 == 0) return frames[std::min(i, last)];
    const loader::model::Frame& a = frames[std::min(i, last)];
    // Tick 5 blends frames 2 and 3. At the end both indices clamp to the last frame, so the blend
    // gives that frame's own vertices.
    const loader::model::Frame& b = frames[std::min(i + 1, last)];
    loader::model::Frame out;
    out.offsets = a.offsets;
    // Only vertices present in both frames are blended; the offsets come from the earlier frame
    // unaveraged.
    const std::size_t n = std::min(a.vertices.size(), b.vertices.size());
    out.vertices.resize(n);
    for (std::size_t v = 0; v < n; ++v) {
        for (std::size_t k = 0; k < 3; ++k) {
            out.vertices[v][k] = util::shr(util::wadd(a.vertices[v][k], b.vertices[v][k]), 1);
        }
    }
    return out;
}

}  // namespace client::animation
