#pragma once
// The chase camera that follows the viewed kart.
namespace client::drive::follow {

// Marker of the race's main camera.
struct ChaseCamera {};

}  // namespace client::drive::follow
