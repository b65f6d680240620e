#pragma once
// The viewer's free camera: mouse look and flight with the movement keys.
#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "client/common/fly_camera.hpp"
#include "engine/app/app.hpp"
#include "engine/transform/transform.hpp"

namespace client::fly {

inline constexpr float PITCH_LIMIT = 1.55f;
inline constexpr float RADIANS_PER_PIXEL = 0.003f;
inline constexpr float BOOST = 4.0f;

// One frame's input: whether a look button is held, the mouse motion in pixels, and the held
// movement keys.
struct FlyInput {
    bool look = false;
    glm::vec2 motion{0.0f};
    bool forward = false, back = false, left = false, right = false, up = false, down = false, boost = false;
};

// The rotation of yaw about the vertical axis, then pitch about the camera's own x axis.
glm::quat orientation(float yaw, float pitch);

// Turns and moves one camera for a frame of `dt` seconds (the virtual clock's).
void fly_step(FlyCamera& camera, engine::Transform& transform, const FlyInput& input, float dt);

// The system over every entity with a transform and a fly camera.
void fly_camera(engine::Ctx& ctx);

}  // namespace client::fly
