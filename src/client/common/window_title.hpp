#pragma once
// The window's title, which start-up sets and scene control changes with the track and the racer.
#include <cstdint>
#include <string>
#include <string_view>

namespace client::first_loads {

// "brumak: {track}, {racer}" with the racer's display name.
std::string window_title(std::string_view track_name, std::uint32_t racer);

}  // namespace client::first_loads
