#pragma once
// The picture scene: when the track panel has wanted a picture of a custom track for a moment, the
// track's level mesh is built on the compute pool and spawned on render layers no other camera
// draws, seen from behind its first start position, and captured as a staged picture.
#include <cstdint>
#include <optional>

#include <glm/vec3.hpp>

#include "engine/engine.hpp"
#include "engine/tasks/tasks.hpp"
#include "loader/level.hpp"
#include "loader/prepared.hpp"
#include "map/map.hpp"
#include "render/level_mesh.hpp"

namespace client::track_picture {

inline constexpr float SETTLE_SECONDS = 0.3f;
inline constexpr unsigned LEVEL_LAYER = 30;
inline constexpr unsigned SKY_LAYER = 29;
inline constexpr std::int32_t LEVEL_CAMERA_ORDER = -10;
inline constexpr std::int32_t SKY_CAMERA_ORDER = -11;
inline constexpr float PICTURE_FOV = 1.2870022f;  // 2 atan 0.75
inline constexpr float PICTURE_NEAR = 0.1f;
inline constexpr float PICTURE_FAR = 1000.0f;

struct LevelBuild {
    std::optional<render::mesh::level::LevelMesh> mesh;  // none when the build failed
    map::MapHash map_hash = 0;
    map::TrackId track = 0;
};

// Resource: the running build.
struct BuildingLevel {
    engine::tasks::Task<LevelBuild> task;
};

// Resource (optional): the prepared files the builds read the shared VRAM from; absent, the
// located disc's.
struct PictureDisc {
    loader::prepared::DiscFiles files;
};

// The eye and the view direction for a level's first start record: 4 units behind it along its
// heading and 1.6 above, looking at the point 8 ahead and 0.8 above.
struct PicturePose {
    glm::vec3 eye{0.0f};
    glm::vec3 direction{0.0f, 0.0f, -1.0f};
};
PicturePose picture_pose(const loader::level::StartSlot& start);

// Builds the track's level mesh with its own and the shared VRAM (off the main thread).
LevelBuild build_level_task(map::MapHash hash, map::TrackId track, const loader::prepared::DiscFiles& files);

// Systems of the picture chain.
void start_level_build(engine::Ctx& ctx);
void spawn_picture_scene(engine::Ctx& ctx);

}  // namespace client::track_picture
