/*
 * Provides callable, non-inline versions of the command code, each forwarding to its namesake or
 * run_command in detail, and defines the reciprocal table.
 */
#include "gte/gte.hpp"

#include "gte/commands.hpp"

namespace gte {

namespace {

constexpr std::array<std::uint8_t, 257> make_recip_table() {
    std::array<std::uint8_t, 257> t{};
    for (std::int32_t i = 0; i < 257; ++i) {
        // Entry 0 goes 1024, 512, 255. Entry 256 would come to -1, so the max below holds it at 0
        // instead of wrapping to 255.
        const std::int32_t v = ((0x40000 / (i + 0x100)) + 1) / 2 - 0x101;
        t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::max(0, v));
    }
    return t;
}

}  // namespace

const std::array<std::uint8_t, 257> RECIP_TABLE = make_recip_table();

void execute(Gte& g, std::uint32_t command) { detail::run_command(g, command); }

std::uint32_t rtp(Gte& g, std::uint32_t n, bool lm) { return detail::rtp(g, n, lm); }
void light(Gte& g, std::int32_t x, std::int32_t y, std::int32_t z, bool lm) { detail::light(g, x, y, z, lm); }
void color_matrix(Gte& g, bool lm) { detail::color_matrix(g, lm); }
void color_mix(Gte& g, bool far, bool lm) { detail::color_mix(g, far, lm); }
void push_color(Gte& g) { detail::push_color(g); }

}  // namespace gte
