#pragma once
// The level's sky dome: one mesh on a layer of its own, drawn first by a camera that only turns
// with the main camera, so that the sky looks infinitely far away.
#include <array>
#include <cstdint>
#include <optional>

#include "client/common/mesh_parts.hpp"
#include "engine/app/app.hpp"
#include "engine/render/camera.hpp"
#include "loader/level.hpp"

namespace client::sky {

// Marker of the sky camera.
struct SkyCamera {};

inline constexpr unsigned SKY_LAYER = 2;
inline constexpr std::int32_t SKY_CAMERA_ORDER = -1;

struct SkyMesh {
    float radius = 0;
    bool made = false;
};

// Spawns the sky's mesh entity (when it has a face) on `layer`, below `parent` when given.
SkyMesh sky_mesh(engine::Commands& commands, scene::SpawnStores stores, const loader::level::Skybox& sky, unsigned layer,
                 std::optional<engine::Entity> parent);

// The sky mesh on layer 2 and its camera (order -1, clearing with the level's clear colour, or
// black without one). The camera's projection is `projection` with its far plane raised to
// twice the sky's radius; `projection` is changed in place.
void spawn_sky(engine::Commands& commands, scene::SpawnStores stores, const loader::level::Skybox& sky,
               std::optional<loader::level::Rgb> clear, engine::Perspective& projection);

// The rotation of a world matrix: its axes normalised, the first negated for a mirroring matrix.
glm::quat rotation_of(const glm::mat4& m);

// Turns every sky camera to the rotation of the main camera (the first perspective camera of
// order 0 that is not a sky camera).
void follow_main_camera(engine::Ctx& ctx);

class SkyPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::sky
