#pragma once
// The race's moving objects (weapons in flight, mines, the homing weapon, rain clouds, wakes) as
// game models that follow the race. Objects are known across frames only by their 32-bit ids: each
// race frame moves the bodies whose ids are still wanted, despawns the rest and spawns the new
// ones, so a rolled-back race needs nothing special.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "engine/app/app.hpp"
#include "engine/assets/assets.hpp"
#include "engine/ecs/commands.hpp"
#include "engine/render/color.hpp"
#include "engine/render/image.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"
#include "loader/dram.hpp"
#include "loader/level.hpp"
#include "loader/model.hpp"
#include "loader/vram.hpp"
#include "race/race.hpp"
#include "render/mesh.hpp"

namespace client::projectile {

inline constexpr std::uint8_t SLOT_WAKE = 13;
inline constexpr std::uint8_t SLOT_ZINGLOR = 14;
inline constexpr std::size_t SLOTS = 15;

struct Pose {
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 translation{0.0f};
    glm::vec3 scale{1.0f};
};

struct ObjectVisual {
    Pose pose;
    std::uint8_t slot = 0;
    std::uint8_t layer = 0;
    std::uint32_t id = 0;
    engine::LinearRgba color = engine::LinearRgba::white();
    bool animated = false;
    bool faces_camera = false;
};

// The objects the race wants shown in its current frame, in a fixed order: projectiles, homing
// weapons, mines, then each kart's clouds and wake.
std::vector<ObjectVisual> wanted_objects(const race::Race& race, std::optional<std::uint32_t> local_slot);

struct PreparedModel {
    loader::model::Model model;
    render::mesh::Parts parts;
    engine::Handle<engine::Image> image;
    bool outward = false;
};

// Resource: the prepared model of each slot (absent ones are not shown).
struct ObjectModels {
    std::array<std::optional<PreparedModel>, SLOTS> slots;
    // The level whose model list the wake slot was last searched in; none before the first search.
    std::optional<std::uint32_t> wake_level;
};

// The level's wake model (the first of its models with id 67) into the wake slot, once per
// level: searched again only when `level_id` differs from the last search's.
void find_wake(ObjectModels& models, std::uint32_t level_id, const loader::level::Level& level,
               const loader::dram::Dram& dram, const loader::vram::Vram& vram, engine::Assets<engine::Image>& images);

// The model's first frame (row 0 at tick 0, else its pose) as parts with its atlas image; none
// for a model with neither.
std::optional<PreparedModel> prepare_model(const loader::model::Model& model, bool outward, const loader::vram::Vram& vram,
                                           engine::Assets<engine::Image>& images);

struct Body {
    std::array<engine::Handle<engine::Mesh>, 4> parts{};
    Pose previous;
    Pose current;
    std::uint8_t layer = 0;
    loader::model::Model model;
    std::uint32_t id = 0;
    std::int16_t frame = 0;
    bool faces_camera = false;
};

enum class Facing : std::uint8_t { FaceCamera, FaceCameraTurned, Fixed };
struct EffectFacing {
    Facing kind = Facing::FaceCamera;
    glm::quat fixed{1.0f, 0.0f, 0.0f, 0.0f};
};

// A short animated model played once where a weapon went off; not part of the race, so a rollback
// never takes it back.
struct Effect {
    EffectFacing facing;
    std::array<engine::Handle<engine::Mesh>, 4> parts{};
    loader::model::Model model;
    std::uint16_t frame = 0;
    std::uint16_t frames = 0;
    bool flash = false;
};

struct EffectSpawn {
    std::uint8_t slot = 0;
    glm::vec3 translation{0.0f};
    EffectFacing facing;
    engine::LinearRgba color = engine::LinearRgba::white();
    float scale = 1.0f;
};

// The effects of one race frame's explosions and detonations, in spawning order.
std::vector<EffectSpawn> effects_of(const ::weapon::Tick& events);

// The screen flash of an explosion at `position` seen by a camera at `camera`: 4095 on its line of
// sight down to 15 at 255 units across both ways; none further across or more than 511 along it.
std::optional<std::uint16_t> flash_value(glm::vec3 position, const glm::mat4& camera_world);

// Follows race frame `frame` of `race`: nothing when it is `last`, everything respawned when it is
// smaller (a new race), else bodies moved, despawned and spawned by id.
// Effects advance (and may set the flash, seen from the chase camera `camera`) before this frame's
// events spawn new ones.
void follow_frame(engine::World& world, engine::Commands& commands, const race::Race& race,
                  std::optional<std::uint32_t> local_slot, std::uint32_t frame, std::optional<std::uint32_t>& last,
                  std::optional<glm::mat4> camera = std::nullopt);

// Fixed-step system: follows the race's new frame.
void update_objects(engine::World& world, engine::Ctx& ctx);
// Update system: places every body between the last two race frames.
void place_objects(engine::Ctx& ctx);
// While the race is held: every body stands at the last race frame, between which and itself it
// is placed.
void hold_objects(engine::Ctx& ctx);

}  // namespace client::projectile
