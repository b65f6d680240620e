/*
 * Turns the ring of tyre-track edges in each kart's driver record into quads for the mark meshes.
 * update_marks takes the race from the session and the first matching camera, then calls mark_list
 * once per kart, which picks the enabled stretches of track and drops karts too far off.
 * build_marks turns such a list into positions and colours for one kind, which update_marks copies
 * into the entity's mesh. The lists are indexed by kart slot and live for one call.
 */
#include "client/kart/skid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <glm/geometric.hpp>

namespace client::skid {
namespace {

glm::vec3 point(const vehicle::I16x3& p) {
    return {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
}

glm::vec3 mid(const vehicle::MarkEdge& e) { return (point(e[0]) + point(e[1])) * 0.5f; }

// Converting NaN or an out-of-range float to an integer is undefined in C++, so those inputs are
// caught before the cast.
std::int32_t trunc_saturate(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return 2147483647;
    if (v <= -2147483648.0f) return -2147483647 - 1;
    return static_cast<std::int32_t>(v);
}

}  // namespace

// From 64 units past 384 on, each doubling of that excess halves the detail: depth 1000 gives n =
// 616, whose highest bit is 9, so 127 >> 4 = 7. A depth behind the camera is negative and gets the
// full 127.
std::uint8_t mark_detail(std::int32_t depth) {
    if (depth < 384) return 127;
    const auto n = static_cast<std::uint32_t>(depth - 384);
    const std::int32_t m = n == 0 ? -1 : 31 - std::countl_zero(n);
    return static_cast<std::uint8_t>(127 >> std::max(0, m - 5));
}

MarkList mark_list(const vehicle::Driver& d, glm::vec3 camera, glm::vec3 forward) {
    MarkList list;
    const std::uint32_t i = d.skidmark_frame_index;
    // Edges get older as the index rises, from i - 1, the newest, to i + 6. The mask wraps both
    // ends, so i = 0 finds its newest edge in slot 7.
    const auto slot = [&](std::uint32_t s) -> const std::array<vehicle::Mark, 4>& { return d.skidmarks[s & 7]; };
    const glm::vec3 delta = point(slot(i - 1)[0].edge[0]) - camera;
    if (std::max({std::fabs(delta.x), std::fabs(delta.y), std::fabs(delta.z)}) >= 1500.25f) return list;
    const std::uint8_t detail = mark_detail(trunc_saturate(-glm::dot(delta, forward)));
    // Detail falls below 16 at a depth of 640, where the shift reaches 3 and leaves 15.
    if (detail < 16) return list;
    list.shown = true;
    list.detail = detail;
    const std::uint32_t e = d.skidmark_enable_flags;
    if (e < 16) return list;
    for (std::uint32_t j = 0; j <= 6; ++j) {
        if (j >= 1 && (e >> (4 * j)) == 0) break;
        const std::uint32_t older = j == 0 ? i : i + j;
        const std::uint32_t newer = j == 0 ? i - 1 : i + j - 1;
        // Each step has four bits, one per mark, the newest step lowest. A quad needs its mark's
        // bit in two neighbouring groups, but the newest quad needs only the lowest group: 0x31
        // gives mark 0 records of age 0 and 1, and mark 1 none.
        const std::uint32_t enabled = j == 0 ? (e & 0xF) : ((e >> (4 * (j - 1))) & (e >> (4 * j)) & 0xF);
        for (std::uint8_t k = 0; k < 4; ++k) {
            if ((enabled & (1u << k)) == 0 || list.count >= MAX_RECORDS) continue;
            MarkRecord& r = list.records[list.count++];
            r.k = k;
            r.older = slot(older)[k].edge;
            r.newer = slot(newer)[k].edge;
            r.age = static_cast<std::uint8_t>(j);
            r.flag = slot(older)[k].flags & 1;
        }
    }
    return list;
}

void build_marks(const MarkList& list, std::uint8_t kind, float fraction, MarkMesh& out) {
    out.positions.fill(glm::vec3(0.0f));
    out.colors.fill(glm::vec4(0.0f));
    const float gain = kind == 0 ? 3.0f : 0.25f;
    std::size_t n = 0;
    for (std::size_t r = 0; r < list.count && n < MARK_QUADS; ++r) {
        const MarkRecord& rec = list.records[r];
        if (rec.flag != kind) continue;
        const std::size_t q = n++;
        // The newer end has the same shift as the older end of the next younger quad, so the fade
        // has no jump between them: at detail 127, age 2 runs from 31 to 63 and age 1 from 63 to
        // 127.
        const std::uint32_t a_old = list.shown ? (rec.age == 0 ? list.detail : list.detail >> rec.age) : 0;
        const std::uint32_t a_new = list.shown ? (rec.age == 0 ? list.detail : list.detail >> (rec.age - 1)) : 0;
        // The quad is already counted in n, so it stays in the mesh with no area and no colour.
        if (a_new == 0) continue;
        const float c_old = static_cast<float>(a_old) / 128.0f * gain;
        const float c_new = static_cast<float>(a_new) / 128.0f * gain;
        std::array<glm::vec3, 4> p{point(rec.older[0]), point(rec.older[1]), point(rec.newer[0]), point(rec.newer[1])};
        if (rec.age <= 1) {
            const MarkRecord* s = nullptr;
            const MarkRecord* rr = nullptr;
            for (std::size_t x = 0; x < list.count; ++x) {
                const MarkRecord& o = list.records[x];
                if (o.k != rec.k) continue;
                if (o.age == 0 && s == nullptr) s = &o;
                if (o.age == 1 && rr == nullptr) rr = &o;
            }
            if (s != nullptr && rr != nullptr) {
                // One step of movement, scaled by the part of the step still to be shown: edges 40
                // units apart at fraction 0.25 move back 30. The age 1 quad moves only vertices 2
                // and 3, the edge it shares with the newest quad, so the two stay joined.
                const glm::vec3 slide = (mid(rr->older) - mid(s->older)) * (1.0f - fraction);
                for (std::size_t v = rec.age == 0 ? 0 : 2; v < 4; ++v) p[v] += slide;
            }
        }
        for (std::size_t v = 0; v < 4; ++v) {
            out.positions[4 * q + v] = glm::vec3(p[v].x, p[v].y + 4.0f, p[v].z) * 0.01f;
            const float c = v < 2 ? c_old : c_new;
            out.colors[4 * q + v] = glm::vec4(c, c, c, 1.0f);
        }
    }
}

}  // namespace client::skid

#include <glm/gtc/quaternion.hpp>

#include "client/drive/drive.hpp"
#include "client/drive/tick.hpp"
#include "client/kart/assembly.hpp"
#include "client/common/scene.hpp"
#include "client/common/sky.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"

namespace client::skid {

void update_marks(engine::World& world, engine::Ctx&) {
    const auto* session = world.try_resource<drive::RaceSession>();
    const auto* clock = world.try_resource<engine::FixedTime>();
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    if (session == nullptr || !session->rollback || clock == nullptr || meshes == nullptr) return;
    std::optional<engine::GlobalTransform> camera;
    for (auto [cam, t] : engine::Query<const engine::Camera, const engine::GlobalTransform, engine::Without<scene::OverlayCamera>,
                                       engine::Without<sky::SkyCamera>, engine::Without<Marks>>(world)) {
        (void)cam;
        camera = t;
        break;
    }
    if (!camera) return;
    const glm::vec3 c = camera->translation() / 0.01f;
    const glm::vec3 forward = glm::normalize(glm::vec3(camera->matrix[2]));
    // Held, the karts stand at the last step, where the newest marks end.
    const float fraction = drive::race_held(world.try_resource<drive::Drive>()) ? 1.0f : clock->overstep_fraction();
    const race::Race& race = session->rollback->race();
    // One list per kart, shared by its two mark entities.
    std::vector<MarkList> lists;
    lists.reserve(race.karts.size());
    for (const race::KartSim& k : race.karts) lists.push_back(mark_list(k.driver, c, forward));
    const engine::World& peek = world;
    MarkMesh out;
    for (auto [marks, attached, mesh3d] : engine::Query<const Marks, const kart::Attached, const engine::Mesh3d>(world)) {
        const auto* slot = peek.get<kart::KartSlot>(attached.kart);
        // A slot outside the race gets this list without records, which makes build_marks zero the
        // mesh.
        static const MarkList EMPTY{};
        const MarkList& list = slot != nullptr && slot->value < lists.size() ? lists[slot->value] : EMPTY;
        build_marks(list, marks.kind, fraction, out);
        if (engine::Mesh* mesh = meshes->get_mut(mesh3d.mesh)) {
            mesh->positions.assign(out.positions.begin(), out.positions.end());
            mesh->colors.assign(out.colors.begin(), out.colors.end());
        }
    }
}

}  // namespace client::skid
