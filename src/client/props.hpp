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

#include "client/scene/mesh_parts.hpp"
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
struct CrateBody {
    std::size_t position = 0;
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

}  // namespace client::props
