#pragma once
// Maps made from the LEV builder's levels, for the map tests.
#include <cstdint>
#include <string>
#include <vector>

#include "map/map.hpp"
#include "support/lev_builder.hpp"

namespace test {

// A level with every optional section filled.
support::LevSpec full_lev_spec();
// A map of the level payload with a few VRAM images; `with_audio` adds track audio.
map::Map fixture_map(const std::string& name, const std::vector<std::uint8_t>& lev_payload, bool with_audio = false);

}  // namespace test
