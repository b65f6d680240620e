/*
 * Keeps a kart body's four mesh parts in step with its vertex animation and rebuilds them only
 * when the picture would differ. Each frame animate_bodies picks the frames to show, compares that
 * choice with what the rig last built, and only on a difference asks for new positions and writes
 * them to the meshes. The rig carries the state between frames: the last choice built, whether the
 * colours are burnt, and a small cache of frame positions. Colours follow a separate path that
 * runs only when the burning flag flips.
 */
#include "client/kart/body.hpp"

#include <bit>
#include <cstdlib>

#include "client/common/frames.hpp"
#include "engine/time/time.hpp"

namespace client::kart {
namespace {

using render::mesh::level::FramePositions;

// The object is static because callers receive a reference, which has to outlive the call.
const loader::model::Lod& empty_lod() {
    static const loader::model::Lod lod;
    return lod;
}

void copy_positions(engine::Mesh& mesh, const std::vector<render::mesh::Vec3>& positions) {
    mesh.positions.resize(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        mesh.positions[i] = glm::vec3(positions[i][0], positions[i][1], positions[i][2]);
    }
}

}  // namespace

const loader::model::Lod& body_lod(const loader::model::Model& model) {
    return model.lods.empty() ? empty_lod() : model.lods.front();
}

// Both ends start on the current frame with t at 0, a still pose, and only the checks below make
// it move. Frames are blended only within one animation, so a change of animation is shown at
// once.
BodyChoice choose_body_frames(const KartMotion& m, float f) {
    BodyChoice c;
    c.to_anim = m.anim;
    c.to_frame = m.frame;
    c.from_anim = m.anim;
    c.from_frame = m.frame;
    if (m.prev_anim == m.anim) {
        // The distance ignores direction: 6 to 7 and 7 to 6 both give 1 and blend, while 11 to 0
        // gives 11, which leaves both ends on frame 0.
        const std::uint16_t d = static_cast<std::uint16_t>(std::abs(static_cast<std::int32_t>(m.frame) - m.prev_frame));
        // A jump of five or more frames (a loop wrapping round) is shown as it lands.
        if (d != 0 && d < 5) {
            c.from_frame = m.prev_frame;
            c.t = f;
        }
    }
    if (m.blend) {
        const MotionBlend& b = *m.blend;
        // When both ends already equal the fading pose, mixing it in would change nothing, yet its
        // moving weight would make body_current ask for a rebuild. Dropping the fade avoids that.
        const bool same = c.to_anim == b.from_anim && c.to_frame == b.from_frame && c.from_anim == b.from_anim &&
                          c.from_frame == b.from_frame;
        if (!same) {
            // The weight is itself interpolated between steps: from 0.5 to 0.25 at f = 0.5 it is
            // 0.375.
            c.fade = ShownBlend{b.from_anim, static_cast<std::uint16_t>(b.from_frame),
                                b.prev_weight + f * (b.weight - b.prev_weight)};
        }
    }
    return c;
}

// Floats are compared by their bits, so only an identical value counts as current; even a NaN
// matches itself and does not force a rebuild each frame.
bool body_current(const KartRig& rig, const BodyChoice& c) {
    if (rig.built == BUILT_NEVER) return false;
    const ShownFrames& s = rig.shown;
    if (s.from_anim != c.from_anim || s.from_frame != c.from_frame || s.to_anim != c.to_anim ||
        s.to_frame != c.to_frame || std::bit_cast<std::uint32_t>(s.t) != std::bit_cast<std::uint32_t>(c.t)) {
        return false;
    }
    // Matching frames are not enough once a fade has ended: the meshes still hold the faded mix,
    // so a rig built blended needs one more plain build.
    if (!c.fade) return rig.built == BUILT_PLAIN;
    return rig.built == BUILT_BLENDED && rig.shown_blend.anim == c.fade->anim &&
           rig.shown_blend.frame == c.fade->frame &&
           std::bit_cast<std::uint32_t>(rig.shown_blend.weight) == std::bit_cast<std::uint32_t>(c.fade->weight);
}

// The pointer leads into a cache slot and is good only until put reuses that slot, so copy the
// positions before building another frame.
const FramePositions* FrameCache::find(std::uint8_t anim, std::int16_t frame) const {
    for (const auto& e : entries) {
        if (e && e->anim == anim && e->frame == frame) return &e->positions;
    }
    return nullptr;
}

// Slots are filled in turn, 0, 1, 2 and then 0 again, so the oldest entry is replaced however
// recently it was read. There is no check for duplicates; body_positions calls find first.
const FramePositions& FrameCache::put(std::uint8_t anim, std::int16_t frame, FramePositions positions) {
    auto& slot = entries[next];
    next = (next + 1) % entries.size();
    slot = Entry{anim, frame, std::move(positions)};
    return slot->positions;
}

// Starts from the target frame and mixes the others into it in place. Without the target there is
// no result, while a missing older or faded frame only skips its own mix. With no cache the frames
// are built afresh on each call.
std::optional<FramePositions> body_positions(const loader::model::Lod& body, const BodyChoice& c, FrameCache* cache) {
    const std::span<const loader::model::Animation> rows = body.animations;
    // The positions of a frame, built once while it stays in the cache; none for a missing frame.
    const auto positions_of = [&](std::uint8_t anim, std::int16_t frame) -> std::optional<FramePositions> {
        // A hit is returned as a copy, as is the entry stored by put below. The mixing writes into
        // its first operand, so working on the cached entry itself would spoil that frame for
        // later calls.
        if (cache != nullptr) {
            if (const FramePositions* p = cache->find(anim, frame)) return *p;
        }
        const auto f = animation::frame_at(rows, anim, frame);
        if (!f) return std::nullopt;
        FramePositions p = render::mesh::level::model_frame_positions(body, f->vertices, KART_SCALE);
        if (cache != nullptr) return cache->put(anim, frame, std::move(p));
        return p;
    };
    auto positions = positions_of(c.to_anim, c.to_frame);
    if (!positions) return std::nullopt;
    if (c.from_anim != c.to_anim || c.from_frame != c.to_frame) {
        if (const auto older = positions_of(c.from_anim, c.from_frame)) render::mesh::MeshPart::lerp(*positions, *older, c.t);
    }
    if (c.fade) {
        if (const auto faded = positions_of(c.fade->anim, static_cast<std::int16_t>(c.fade->frame))) {
            // The weight is the share of the faded pose, so it is turned round here: a weight of
            // 0.25 passes 0.75.
            render::mesh::MeshPart::lerp(*positions, *faded, 1.0f - c.fade->weight);
        }
    }
    return positions;
}

// The frame's vertices are built even for a burning kart, because their colour arrays give the
// number of black entries each part needs.
std::optional<std::array<std::vector<render::mesh::Vec4>, 4>> body_colours(const loader::model::Lod& body,
                                                                            std::uint8_t anim, std::int16_t frame,
                                                                            bool burning) {
    const auto f = animation::frame_at(body.animations, anim, frame);
    if (!f) return std::nullopt;
    render::mesh::level::FrameVertices v = render::mesh::level::model_frame_vertices(body, f->vertices, KART_SCALE);
    if (burning) {
        for (auto& part : v.colors) std::fill(part.begin(), part.end(), render::mesh::Vec4{0.0f, 0.0f, 0.0f, 1.0f});
    }
    // A member of a local is not moved implicitly on return, so without the explicit move the
    // colour vectors would be copied.
    return std::move(v.colors);
}

void animate_bodies(engine::Ctx& ctx) {
    const auto* clock = ctx.try_res<engine::FixedTime>();
    if (clock == nullptr) return;
    const float f = clock->overstep_fraction();
    auto* store = ctx.try_res_mut<engine::Assets<engine::Mesh>>();
    if (store == nullptr) return;
    auto& meshes = *store;
    for (auto [m, rig] : ctx.query<const KartMotion, KartRig>()) {
        const loader::model::Lod& body = body_lod(rig.model);
        // Colours are taken from the frame current at the moment the flag flips and then stay
        // until the next flip. If that frame is missing, burnt keeps its old value and the next
        // frame tries again.
        if (m.burning != rig.burnt) {
            if (auto colours = body_colours(body, m.anim, m.frame, m.burning)) {
                for (std::size_t p = 0; p < 4; ++p) {
                    if (!rig.meshes[p]) continue;
                    engine::Mesh* mesh = meshes.get_mut(rig.meshes[p]);
                    if (mesh == nullptr) continue;
                    mesh->colors.resize((*colours)[p].size());
                    for (std::size_t i = 0; i < (*colours)[p].size(); ++i) {
                        const auto& c = (*colours)[p][i];
                        mesh->colors[i] = glm::vec4(c[0], c[1], c[2], c[3]);
                    }
                }
                rig.burnt = m.burning;
            }
        }
        const BodyChoice c = choose_body_frames(m, f);
        // This test has to come before body_positions, which copies or builds whole vertex arrays.
        if (body_current(rig, c)) continue;
        const auto positions = body_positions(body, c, &rig.cache);
        // Nothing is recorded on failure, so the old picture stays and the next frame makes a new
        // attempt.
        if (!positions) continue;
        rig.shown = ShownFrames{c.from_anim, c.from_frame, c.to_anim, c.to_frame, c.t};
        rig.built = c.fade ? BUILT_BLENDED : BUILT_PLAIN;
        // Without a fade the old blend record stays behind, which does no harm because
        // body_current reads it only when built is BUILT_BLENDED.
        if (c.fade) rig.shown_blend = *c.fade;
        for (std::size_t p = 0; p < 4; ++p) {
            if (!rig.meshes[p]) continue;
            if (engine::Mesh* mesh = meshes.get_mut(rig.meshes[p])) copy_positions(*mesh, (*positions)[p]);
        }
    }
}

}  // namespace client::kart
