#pragma once
// What a scene is built from: the shown track and racer, the loaded level with its DRAM data and
// VRAM picture, and the markers of the scene's cameras.
#include <cstdint>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <array>
#include <optional>
#include <vector>

#include "loader/dram.hpp"
#include "loader/icon.hpp"
#include "map/map.hpp"
#include "loader/level.hpp"
#include "loader/model.hpp"
#include "loader/vram.hpp"

namespace client::scene {

// The map module's track id; custom tracks have the top bit set.
using TrackId = map::TrackId;

// The track whose scene is shown.
struct CurrentTrack {
    TrackId id = 0;
};

// The player's racer (0-15) and whether the scene is a race (else the viewer).
struct SceneChoice {
    std::uint32_t racer = 0;
    bool race = true;
};

// The level of the shown track.
struct LoadedLevel {
    loader::level::Level level;
    TrackId id = 0;
};

// The level's data payload (texture records live there) and its VRAM picture.
struct LevelVram {
    loader::dram::Dram dram;
    loader::vram::Vram vram;
};

// Where the viewer's fly camera starts after a switch from a race; consumed by the level spawn.
struct ViewerStart {
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 translation{0.0f};
    glm::vec3 scale{1.0f};
};

// The local racer's models (the first is the kart body).
struct RacerModels {
    std::vector<loader::model::Model> models;
};

// The racer pack's tyre pictures.
struct TireIcons {
    std::vector<loader::icon::Icon> icons;
};

// The racer pack's pictures of the kart's effects.
struct KartIcons {
    std::array<std::optional<loader::icon::Icon>, 2> shadow{};
    std::optional<loader::icon::Icon> tiremark;
    std::optional<loader::icon::Icon> smoke;
};

// The racer pack's eight exhaust flame models (ids 44 to 51, in id order).
struct FlameModels {
    std::vector<loader::model::Model> models;
};

// The start-up pack's mask models: the good mask's head and beam, then the other's.
struct Masks {
    std::array<loader::model::Model, 4> models;
};

// The start-up pack's four shield parts (always, blue, not blue, highlight).
struct Shields {
    std::array<loader::model::Model, 4> models;
};

// Marker of the entities of the scene's karts, so that a rebuild can tell them from the rest.
struct KartScene {};

// Marker of the cameras that draw over the main camera.
struct OverlayCamera {};

}  // namespace client::scene
