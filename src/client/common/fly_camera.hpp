#pragma once
// The viewer's free camera as the level scene spawns it; the developer tools fly it.
namespace client::fly {

struct FlyCamera {
    float yaw = 0.0f;    // radians about the vertical axis
    float pitch = 0.0f;  // radians, within -PITCH_LIMIT .. PITCH_LIMIT
    float speed = 10.0f;  // units per second
};

}  // namespace client::fly
