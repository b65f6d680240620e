#pragma once
// Positions of entities: the local `Transform`, the parent link `ChildOf`, and the world matrix
// `GlobalTransform` that propagation computes in PostUpdate (set `TransformSystems::propagate`).
// `Visibility` hides an entity and, unless they say otherwise, its children.
#include <cstdint>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "engine/app/app.hpp"
#include "engine/ecs/entity.hpp"
#include "engine/ecs/hierarchy.hpp"

namespace engine {

struct Transform {
    glm::vec3 translation{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 scale{1.0f};

    static Transform from_xyz(float x, float y, float z) { return {{x, y, z}}; }
    glm::mat4 matrix() const;
    // Turns -Z (the camera's view direction) towards `target`, with `up` as close to +Y as it can be.
    Transform& look_at(glm::vec3 target, glm::vec3 up = {0.0f, 1.0f, 0.0f});
};

struct GlobalTransform {
    glm::mat4 matrix{1.0f};
    glm::vec3 translation() const { return glm::vec3(matrix[3]); }
    friend bool operator==(const GlobalTransform&, const GlobalTransform&) = default;
};

enum class Visibility : std::uint8_t { Inherited, Visible, Hidden };

// Computes GlobalTransform for every entity with a Transform (inserting it where missing).
// A parent without a Transform counts as the identity; a cycle is a programming error.
void propagate_transforms(World& world);

// Whether an entity is shown: its own Visibility, or for Inherited its parent's, up to a root
// (which is shown unless Hidden).
bool visible_in_hierarchy(const World& world, Entity e);

// The PostUpdate set that propagation runs in; order systems that move things before it.
inline const SystemSet transform_propagate{"engine::transform_propagate"};

// Adds propagation to PostUpdate.
class TransformPlugin : public Plugin {
public:
    void build(App& app) override;
};

}  // namespace engine
