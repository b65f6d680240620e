#pragma once
// Loading what a race needs of the game's data: a track's level with its textures, and a racer's
// body model with its pack. Game data the program cannot run without is a panic when missing or
// broken, with a message that names what is missing.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/data/maps.hpp"
#include "loader/dram.hpp"
#include "loader/icon.hpp"
#include "loader/level.hpp"
#include "loader/model.hpp"
#include "loader/nav_amend.hpp"
#include "loader/prepared.hpp"
#include "loader/vram.hpp"

namespace client::assets {

using loader::prepared::DiscFiles;
using loader::prepared::PreparedFile;

// One load of a track: its own copies of the level (bot paths amended for the track) and of the
// DRAM data, and a VRAM picture with the track's rectangles and then the shared file's.
struct LoadedTrack {
    loader::level::Level level;
    loader::dram::Dram dram;
    loader::vram::Vram vram;
};

// Loads the track from the catalogue with the built-in amendments and the located disc.
LoadedTrack load_level(maps::TrackId id);
LoadedTrack load_level(maps::TrackId id, const maps::TrackCatalogue& cat, const DiscFiles& files,
                       const loader::nav_amend::NavAmendments& amendments);

// Copies the rectangles of the prepared "shared.vrm" into `vram`.
void upload_shared_vram(loader::vram::Vram& vram, const DiscFiles& files);
// The whole content of a prepared file, made from the disc image first when it is not there yet.
std::vector<std::uint8_t> read_disc_file(const DiscFiles& files, const PreparedFile& file);

// One racer's body model and what its pack holds for the kart.
struct RacerPack {
    loader::model::Model model;
    std::vector<loader::icon::Icon> tire_icons;  // empty for racer 15
    std::vector<loader::model::Model> flame_models;  // ids 44 to 51, in id order
    std::array<std::optional<loader::icon::Icon>, 2> shadow_icons;
    std::optional<loader::icon::Icon> smoke_icon;
    std::optional<loader::icon::Icon> tiremark_icon;
};

// The racer's files, or what is wrong with them in the words of a panic over them ("parse racer
// model: ..."; "pack/03: ..." for a file that can be neither read nor made).
util::Result<RacerPack> read_racer(std::uint32_t racer, const DiscFiles& files);
// read_racer, whose error is a panic.
RacerPack load_racer(std::uint32_t racer);
RacerPack load_racer(std::uint32_t racer, const DiscFiles& files);

}  // namespace client::assets
