#pragma once
// The level spawn: everything of a scene that belongs to the track rather than to the racer.
#include <cstdint>
#include <optional>
#include <span>

#include "client/scene/mesh_options.hpp"
#include "client/common/mesh_parts.hpp"
#include "client/common/scene.hpp"
#include "engine/app/app.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/image.hpp"

namespace client::scene {

// The main cameras' projection in a race: 2 atan(3/4) of view, far plane 1000.
inline constexpr float RACE_FOV = 1.2870022f;
inline constexpr float VIEWER_FOV = 0.7853982f;
inline constexpr float SCENE_NEAR = 0.1f;
inline constexpr float SCENE_FAR = 1000.0f;
inline constexpr std::int32_t CLOCK_OVERLAY_ORDER = 1;
inline constexpr std::int32_t WINDOW_OVERLAY_ORDER = 3;
inline constexpr float FLY_SPEED = 10.0f;

struct LevelSceneInputs {
    const LoadedLevel& level;
    const LevelVram& vram;
    resources::MeshOptions options;
    bool race = true;
    std::optional<ViewerStart> viewer_start;
    std::uint32_t max_image_side = 4096;
    bool letters = false;  // `ZKR_LETTERS` is set: the one-letter props are placed
    float crate_bias = 100000.0f;
    std::span<const loader::icon::Icon> tyre_icons;  // the racer pack's, for levels with plants
    std::optional<loader::icon::Icon> shard_icon;    // the racer pack's first icon of group 1
};

// Where the fly camera starts: the viewer start's pose (yaw and pitch taken from its rotation),
// else 3 above and 6 behind the first start slot, looking slightly down.
struct FlyPose {
    engine::Transform transform;
    float yaw = 0.0f, pitch = 0.0f;
};
FlyPose fly_start(const loader::level::Level& level, const std::optional<ViewerStart>& start);

// Queues the level's meshes, atlas, animation resources, sky, cameras and race session.
void spawn_level_scene(engine::Commands& commands, SpawnStores stores, engine::Assets<engine::Image>& images,
                       const LevelSceneInputs& in);

// The one-shot system: the scene of `LoadedLevel` for `SceneChoice`'s mode, starting the fly
// camera at `ViewerStart` (which it consumes).
void spawn_level(engine::Ctx& ctx);

}  // namespace client::scene
