#pragma once
// The racer's body: a vertex-animated model whose frames the race picks each step. Every frame the
// body meshes are rebuilt only when what they show changes: the blend between the last two steps'
// frames, the fade from a pose a rollback took back, and black while the kart burns.
#include <array>
#include <cstdint>
#include <optional>

#include "client/common/pose.hpp"
#include "engine/app/app.hpp"
#include "engine/assets/assets.hpp"
#include "engine/render/mesh.hpp"
#include "loader/model.hpp"
#include "render/model_mesh.hpp"

namespace client::kart {

struct ShownFrames {
    std::uint8_t from_anim = 0;
    std::int16_t from_frame = 0;
    std::uint8_t to_anim = 0;
    std::int16_t to_frame = 0;
    float t = 0.0f;
};

struct ShownBlend {
    std::uint8_t anim = 0;
    std::uint16_t frame = 0;
    float weight = 0.0f;
};

inline constexpr std::uint32_t BUILT_NEVER = 2;
inline constexpr std::uint32_t BUILT_PLAIN = 0;
inline constexpr std::uint32_t BUILT_BLENDED = 1;

// The positions of the last few frames built, so that stepping from one frame to the next builds
// only the new one.
struct FrameCache {
    struct Entry {
        std::uint8_t anim = 0;
        std::int16_t frame = 0;
        render::mesh::level::FramePositions positions;
    };
    std::array<std::optional<Entry>, 3> entries;
    std::size_t next = 0;
    const render::mesh::level::FramePositions* find(std::uint8_t anim, std::int16_t frame) const;
    const render::mesh::level::FramePositions& put(std::uint8_t anim, std::int16_t frame,
                                                   render::mesh::level::FramePositions positions);
};

struct KartRig {
    loader::model::Model model;
    ShownFrames shown;
    std::uint32_t built = BUILT_NEVER;
    ShownBlend shown_blend;
    std::array<engine::Handle<engine::Mesh>, 4> meshes{};
    bool burnt = false;
    FrameCache cache;
};

// The frames a body shows at fraction `f` of a step, and the pose a rollback took back when one
// is still fading out.
struct BodyChoice {
    std::uint8_t from_anim = 0;
    std::int16_t from_frame = 0;
    std::uint8_t to_anim = 0;
    std::int16_t to_frame = 0;
    float t = 0.0f;
    std::optional<ShownBlend> fade;
};
BodyChoice choose_body_frames(const KartMotion& m, float f);

// Whether a body built from `rig.shown` / `rig.shown_blend` already shows `c`.
bool body_current(const KartRig& rig, const BodyChoice& c);

// The body's positions for `c` (none when the target frame is missing).
std::optional<render::mesh::level::FramePositions> body_positions(const loader::model::Lod& body, const BodyChoice& c,
                                                                  FrameCache* cache = nullptr);

// The body's vertex colours of the frame `anim`/`frame`, or black for a burning kart; none when the
// frame is missing.
std::optional<std::array<std::vector<render::mesh::Vec4>, 4>> body_colours(const loader::model::Lod& body,
                                                                            std::uint8_t anim, std::int16_t frame,
                                                                            bool burning);

// Caller scale of kart bodies: the normal kart size on every axis.
inline constexpr std::uint64_t KART_SCALE = render::mesh::level::pack_scale(3276, 3276, 3276);

// The body's first level of detail (an empty one for a model without any).
const loader::model::Lod& body_lod(const loader::model::Model& model);

// System: rewrites each kart body's meshes for this frame.
void animate_bodies(engine::Ctx& ctx);

}  // namespace client::kart
