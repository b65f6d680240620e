#pragma once
// The level's placed models as engine entities: decoration, animated props, and (once the race's
// instance lists carry them) hazards, rollers, fruit and crates.
#include <array>
#include <map>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "client/common/mesh_parts.hpp"
#include "client/common/crate.hpp"
#include "engine/app/app.hpp"
#include "engine/render/image.hpp"
#include "loader/dram.hpp"
#include "loader/level.hpp"
#include "loader/model.hpp"
#include "loader/vram.hpp"
#include "instance/instances.hpp"
#include "math/types.hpp"

namespace client::props {

using Scale = std::array<std::int16_t, 3>;

// The body of a prop that a record of the race's instance lists moves.
struct HazardBody {
    std::size_t index = 0;  // into HazardProps
};
struct Rolling {
    std::size_t list = 0, position = 0;  // rollers (4) or drums (5)
};
struct FruitBody {
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    std::size_t position = 0;
    glm::vec3 translation{0.0f};
};

// Marker of a prop that always turns toward the camera.
struct FacesCamera {};

// A mirrored copy of `source` in the horizontal plane at `height` (world units).
struct Reflection {
    engine::Entity source;
    float height = 0.0f;
};

// A prop whose meshes follow a hazard or turtle record.
struct MovingProp {
    std::size_t list = 0, position = 0;
    std::array<engine::Handle<engine::Mesh>, 4> meshes;
    engine::Transform previous, current;
    loader::model::Lod model;
    bool shown = false;
    std::uint8_t row = 0;
    std::uint16_t tick = 0;
    Scale scale{};
    bool visible = true;
};
struct HazardProps {
    std::vector<MovingProp> props;
};
struct TurtleProps {
    std::vector<MovingProp> props;
};

// A placed model that loops its first animation.
struct AnimatedProp {
    loader::model::Lod model;
    std::array<engine::Handle<engine::Mesh>, 4> meshes;
    std::uint32_t counter = 1;
    Scale scale{};
    std::optional<std::uint16_t> last_frame;
};
struct AnimatedProps {
    std::vector<AnimatedProp> props;
};

// The rotation of a 4.12 rotation matrix (rows applied to column vectors).
glm::quat fixed_matrix_to_quat(const math::Matrix& m);

// The scale a prop is drawn at: fixed by name for some models, else the definition's own.
Scale prop_scale(std::string_view name, Scale own);

// The one-letter props are placed only when the environment asks for them (`ZKR_LETTERS`).
bool placed(std::string_view name, bool letters);

// Flame jets store normals in their colours; they are shaded once by a fixed world light turned
// into the prop's frame: grey 128 x (0.4 + 0.6 x max(0, n . d)).
std::vector<std::uint32_t> flamejet_colours(std::span<const std::uint32_t> normals, math::SVec3 angles);

// The height correction of a weapon crate (level units) by track and instance index, if any.
std::optional<std::int16_t> crate_raise(std::int32_t track, std::uint64_t instance);
// A crate's height in world units: raised (16-bit wrap) when the fix-up is on and the table has it.
float crate_y(std::int16_t y, std::int32_t track, std::uint64_t instance, bool fixup);

// The height (world units) of the mirror under a fruit or crate definition standing on a
// reflective floor: a downward probe from 128 above to 384 below its position finds a ground or
// surface block that has a reflect flag and is not a surface block itself. None for others.
std::optional<float> reflection_height(const loader::level::Level& level, const loader::level::InstanceDef& def,
                                       std::size_t list);

// Where each instance index stands in the race's lists: (list number, position).
std::map<std::uint64_t, std::pair<std::size_t, std::size_t>> instance_map(const instance::LevelInstances& lists);

struct PropInputs {
    const loader::level::Level& level;
    const instance::LevelInstances& instances;
    const loader::dram::Dram& dram;
    const loader::vram::Vram& vram;
    bool letters = false;  // `ZKR_LETTERS` is set
    std::uint32_t max_pages = 256;
    std::int32_t track = 0;
    bool crate_fixup = true;
    float crate_bias = 100000.0f;
};

// Spawns the level's placed models and inserts `AnimatedProps`, `HazardProps` and `TurtleProps`.
void spawn_props(engine::Commands& commands, scene::SpawnStores stores, engine::Assets<engine::Image>& images,
                 const PropInputs& in);

// A hazard that moved farther than this (world units) in one step is shown at its new place.
inline constexpr float JUMP = 5.0f;

// Shows a moving prop's frame of animation row `row` at `tick`, once per (row, tick).
void prop_frame_mesh(MovingProp& prop, std::uint8_t row, std::uint16_t tick, engine::Assets<engine::Mesh>& meshes);
// Between two poses by `f`; after a jump, the current pose.
engine::Transform interpolate(const engine::Transform& previous, const engine::Transform& current, float f);
// `source` mirrored in the plane y = height.
void mirror(const engine::Transform& source, float height, engine::Transform& out);

// The display time of the fruit spin: frame + fraction, never running backwards within a race
// (a smaller frame number is a new race or a rewind).
struct FruitClock {
    bool started = false;
    std::uint32_t last_frame = 0;
    float last_t = 0.0f;
    float advance(std::uint32_t frame, float fraction);
};
// A fruit's pose at display time t: a turn every 60 frames, bobbing 0.1 up and down.
engine::Transform fruit_pose(const FruitBody& body, float t);

void update_props(engine::Ctx& ctx);
void update_crates(engine::Ctx& ctx);
void show_fruit(engine::Ctx& ctx);
void interpolate_props(engine::Ctx& ctx);
// Rollers and drums ride their recorded paths: each body between this race frame's point and the
// next, by the fixed clock's overstep.
void move_path_hazards(engine::Ctx& ctx);
void spin_fruit(engine::Ctx& ctx);
// The crate-bias command: report the bias, or set it on every crate material.
void crate_materials(engine::Ctx& ctx);
void face_camera(engine::Ctx& ctx);
void update_reflections(engine::Ctx& ctx);

// The prop systems in their schedules.
class PropPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::props
