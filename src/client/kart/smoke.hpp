#pragma once
// The drive tick's kart particles drawn per kart: smoke as camera-facing quads (one entity per
// smoke picture and blend style) and spark lines from each particle's position to its previous
// one. The meshes are rebuilt from the list every frame, so they follow rollbacks at once.
#include <cstdint>
#include <span>
#include <vector>

#include <glm/glm.hpp>

#include "client/drive/particles.hpp"
#include "engine/ecs/system.hpp"

namespace client::exhaust {

inline constexpr std::size_t SMOKE_QUADS = 64;
inline constexpr std::size_t SMOKE_VERTICES = 4 * SMOKE_QUADS;

// A smoke entity: its picture's size in texels, the picture kind it draws (0-4, matched against
// the particle's kind byte) and its blend style (0 blended, 1 additive, 2 subtractive).
struct Smoke {
    std::int32_t width = 0, height = 0;
    std::uint8_t kind = 0;
    std::uint8_t style = 0;
};

// A spark-line entity: 0 draws the lines of particles with flag 0x0080 (additive), 1 the others.
struct SparkLines {
    std::uint8_t value = 0;
};

struct LineVertices {
    std::vector<glm::vec3> positions;
    std::vector<glm::vec4> colors;
};

// The quads of kart `slot`'s smoke of one picture and style, relative to the entity's
// translation `origin`; the kart stands at `kart`, the camera's right and up axes are given;
// `alpha` is the fixed step's overstep fraction.
LineVertices smoke_vertices(std::span<const drive::OwnedParticle> list, std::uint64_t slot, const Smoke& smoke, float alpha,
                            glm::vec3 kart, glm::vec3 origin, glm::vec3 right, glm::vec3 up);

// The lines of kart `slot` drawn by spark-line entity `which`, in world space, widened across the
// view from `camera`.
LineVertices spark_line_vertices(std::span<const drive::OwnedParticle> list, std::uint64_t slot, std::uint8_t which,
                                 float alpha, glm::vec3 kart, glm::vec3 camera);

// Systems (post-update, before transform propagation, while a race scene exists).
void update_smoke(engine::World& world);
void update_spark_lines(engine::World& world);

}  // namespace client::exhaust
