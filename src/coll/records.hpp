#pragma once
// A kart's collision search state. The whole record is part of the race state: it is copied into
// every rollback snapshot and printed field by field into the state-hash text, so the field
// names, their order and their integer widths are fixed and must not be rearranged.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "gte/gte.hpp"
#include "math/types.hpp"
#include "util/record.hpp"

namespace coll {

using math::SVec3;

// The query's centre (the segment's start) and radius.
#define BRUMAK_COLL_INPUT1_FIELDS(X)                                                           \
    X(SVec3, pos) X(std::int16_t, hit_radius) X(std::int32_t, hit_radius_squared)              \
    X(std::int16_t, model_id) X(std::int16_t, scrub_depth)
BRUMAK_RECORD(Input1, BRUMAK_COLL_INPUT1_FIELDS)

// `pos` is the segment's end; `hit_pos` its current start, moved to each accepted hit so that a
// later triangle must lie between the end and the best hit so far.
#define BRUMAK_COLL_QUAD_BLOCK_COLL_FIELDS(X)                                                   \
    X(SVec3, pos) X(std::int16_t, hit_radius) X(std::int32_t, hit_radius_squared)               \
    X(SVec3, hit_pos) X(std::uint16_t, search_flags) X(std::uint32_t, quad_flags_wanted)         \
    X(std::uint32_t, quad_flags_ignored)
BRUMAK_RECORD(QuadBlockColl, BRUMAK_COLL_QUAD_BLOCK_COLL_FIELDS)

// `search_flags` bits.
inline constexpr std::uint16_t SEARCH_HITBOXES = 0x1;
inline constexpr std::uint16_t SEARCH_HIGH_DETAIL = 0x2;
inline constexpr std::uint16_t SEARCH_KEEP_PLANES = 0x8;
inline constexpr std::uint16_t SEARCH_HITBOX_CONTACT_ONLY = 0x40;

#define BRUMAK_COLL_BOUNDING_BOX_FIELDS(X) X(SVec3, min) X(SVec3, max)
BRUMAK_RECORD(BoundingBox, BRUMAK_COLL_BOUNDING_BOX_FIELDS)

// `normal` is 4.12; `half_distance` half the plane's distance from the origin along it.
#define BRUMAK_COLL_PLANE_FIELDS(X) X(SVec3, normal) X(std::int16_t, half_distance)
BRUMAK_RECORD(Plane, BRUMAK_COLL_PLANE_FIELDS)

// `normal_axis`: 1 when the normal's largest component is z, 2 x, 3 y. `reorder_result`: the part
// of the triangle a sphere touched (6 inside, or a BSP hitbox). `triangle_id`: 2 to 9 for the
// eight high-detail triangles of a quad.
#define BRUMAK_COLL_SEARCH_RESULT_FIELDS(X)                                                      \
    X(SVec3, hit_pos) X(std::int16_t, normal_axis) X(Plane, plane) X(SVec3, push_out)              \
    X(std::int8_t, reorder_result) X(std::uint8_t, triangle_id) X(std::optional<std::uint32_t>, quad)
BRUMAK_RECORD(SearchResult, BRUMAK_COLL_SEARCH_RESULT_FIELDS)

// A BSP hitbox that was hit. Written by hand because one field prints as `class`, a C++ keyword.
struct HitboxHit {
    std::uint32_t offset{};  // payload offset of the hitbox record
    std::uint8_t class_{};   // high byte of its flags
    std::uint16_t flag{};
    std::optional<std::uint64_t> instance{};

    static constexpr const char* record_name = "HitboxHit";
    template <class Self, class F>
    static void for_each_field(Self& self, F&& f) {
        f("offset", self.offset);
        f("class", self.class_);
        f("flag", self.flag);
        f("instance", self.instance);
    }
    bool operator==(const HitboxHit&) const = default;
};

#define BRUMAK_COLL_BARYCENTRICS_FIELDS(X) X(std::int16_t, v1) X(std::int16_t, v2)
BRUMAK_RECORD(Barycentrics, BRUMAK_COLL_BARYCENTRICS_FIELDS)

#define BRUMAK_COLL_SCRUB_TRIANGLE_FIELDS(X) \
    X(std::optional<std::uint32_t>, quad) X(std::int32_t, triangle_id) X(std::int32_t, scrub_depth)
BRUMAK_RECORD(ScrubTriangle, BRUMAK_COLL_SCRUB_TRIANGLE_FIELDS)

// One of the current quad's nine points with the plane of the triangle that starts at it.
#define BRUMAK_COLL_SEARCH_VERTEX_FIELDS(X) \
    X(SVec3, pos) X(std::int16_t, normal_axis) X(std::optional<std::uint32_t>, level_vertex) X(Plane, plane)
BRUMAK_RECORD(SearchVertex, BRUMAK_COLL_SEARCH_VERTEX_FIELDS)

// `step_flags` collects what the walk met (0x8000 a marked leaf, trigger bytes, 0x4000 a
// kill plane); the other three record how the current triangle normal was scaled.
#define BRUMAK_COLL_SCRATCH_WORK_FIELDS(X)                                                     \
    X(std::uint32_t, step_flags) X(std::int16_t, tri_normal_vec_dividend)                      \
    X(std::uint8_t, tri_normal_vec_bit_shift) X(std::uint8_t, tri_normal_lod_shift)
BRUMAK_RECORD(ScratchWork, BRUMAK_COLL_SCRATCH_WORK_FIELDS)

inline constexpr std::uint32_t STEP_MARKED_LEAF = 0x8000;
inline constexpr std::uint32_t STEP_KILL_PLANE = 0x4000;

using HitboxOffsets = std::array<std::optional<std::uint32_t>, 15>;
using LevelTriangle = std::array<std::optional<std::uint32_t>, 3>;
using SearchTriangle = std::array<std::optional<std::uint8_t>, 3>;
using ScrubTriangles = std::array<ScrubTriangle, 15>;
using SearchVertices = std::array<SearchVertex, 9>;

#define BRUMAK_COLL_SCRATCHPAD_FIELDS(X)                                                               \
    X(Input1, input1) X(QuadBlockColl, quad_block_coll) X(BoundingBox, bbox)                            \
    X(std::int16_t, num_triangles_tested) X(std::int16_t, did_touch_quadblock)                          \
    X(std::int16_t, reset_only_40) X(std::int16_t, did_touch_hitbox) X(SearchResult, candidate)         \
    X(SearchResult, hit) X(std::int32_t, hit_fraction) X(std::int32_t, num_bsp_hitboxes_hit)            \
    X(std::optional<HitboxHit>, bsp_hitbox) X(HitboxOffsets, bsp_hitboxes_hit)                          \
    X(Barycentrics, hit_barycentrics) X(LevelTriangle, hit_level_triangle) X(SVec3, candidate_delta)    \
    X(SearchTriangle, hit_search_triangle) X(ScrubTriangles, scrub_triangles)                           \
    X(std::int32_t, num_scrub_triangles) X(std::uint16_t, quad_second_tri_index_a)                      \
    X(std::uint16_t, quad_second_tri_index_b) X(SearchVertices, search_vert) X(ScratchWork, collision)
BRUMAK_RECORD(Scratchpad, BRUMAK_COLL_SCRATCHPAD_FIELDS)

// `instance_flags`: per level instance, low four bits switch its BSP hitboxes on; instances
// beyond the list use their definition's own word.
using InstanceFlags = std::vector<std::uint32_t>;
#define BRUMAK_COLL_COLLISION_FIELDS(X) \
    X(Scratchpad, sps) X(gte::Gte, gte) X(std::uint32_t, door_access_flags) X(InstanceFlags, instance_flags)
BRUMAK_RECORD(Collision, BRUMAK_COLL_COLLISION_FIELDS)

}  // namespace coll
