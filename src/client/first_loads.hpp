#pragma once
// What start-up loads before the application exists, so that the first frame has it at hand.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/config.hpp"
#include "loader/dram.hpp"
#include "loader/prepared.hpp"

namespace client::first_loads {

// The racer start-up loads: the setting "character" when it names one of the 16 racers, else
// racer 0. A larger value is passed over without a word and left in the settings.
std::uint32_t configured_racer(const config::Config& config);

// "brumak: {track}, {racer}" with the racer's display name.
std::string window_title(std::string_view track_name, std::uint32_t racer);

// The start-up racer pack (racer 0's, whatever racer is configured), read from the prepared files
// or made from the image. Panics "{file}: {error}" when it can be neither read nor made, and
// "parse racer pack: {error}" when it does not parse.
loader::dram::Dram read_startup_pack(const loader::prepared::DiscFiles& files);

}  // namespace client::first_loads
