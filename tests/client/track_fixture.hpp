#pragma once
// Small maps and map files for the catalogue and level-loading tests.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "loader/vram.hpp"
#include "map/map.hpp"

namespace test {

// A map of the minimal level named `name`; `variant` changes its VRAM picture, and so its hash.
map::Map track_map(const std::string& name, std::uint16_t variant = 0,
                   std::vector<loader::vram::VramImage> images = {});
// Writes the map's file at `path` and returns the map.
map::Map write_track(const std::filesystem::path& path, const std::string& name, std::uint16_t variant = 0);
map::MapHash hash_of(const map::Map& m);

}  // namespace test
