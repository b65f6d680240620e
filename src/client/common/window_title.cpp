/*
 * Builds the window title from a track name and a racer index, using the first racer's name when
 * the index is outside the table.
 */
#include "client/common/window_title.hpp"

#include <fmt/format.h>

#include "client/data/racer_names.hpp"

namespace client::first_loads {

std::string window_title(std::string_view track_name, std::uint32_t racer) {
    const std::string_view name = racer < RACER_NAMES.size() ? RACER_NAMES[racer] : RACER_NAMES[0];
    return fmt::format("brumak: {}, {}", track_name, name);
}

}  // namespace client::first_loads
