#include "client/effects/heat.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/matrix.hpp>

#include "client/data/config.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/tick.hpp"
#include "client/effects/projectile.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/camera.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "engine/window/window.hpp"
#include "render/particles.hpp"

namespace client::heat {
namespace {

const std::uint32_t heat_frag_spv[] = {
#include "shaders/heat.frag.spv.inc"
};

std::shared_ptr<const std::vector<std::uint32_t>> shader() {
    static const auto words =
        std::make_shared<const std::vector<std::uint32_t>>(std::begin(heat_frag_spv), std::end(heat_frag_spv));
    return words;
}

struct Projected {
    glm::vec2 uv;
    float z;
};

std::optional<Projected> project(const glm::mat4& clip_from_world, glm::vec3 w) {
    const glm::vec4 clip = clip_from_world * glm::vec4(w, 1.0f);
    const glm::vec3 ndc = glm::vec3(clip) / clip.w;
    if (std::isnan(ndc.x) || std::isnan(ndc.y) || std::isnan(ndc.z) || !(ndc.z > 0.0f) || !std::isfinite(ndc.z)) {
        return std::nullopt;
    }
    // The engine's clip space has y down already.
    return Projected{{0.5f + 0.5f * ndc.x, 0.5f + 0.5f * ndc.y}, ndc.z};
}

// Orders floats totally (as their bits), so that NaN keys cannot break the sort.
std::int32_t total_order(float f) {
    const auto bits = std::bit_cast<std::int32_t>(f);
    return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7fffffff) : bits;
}

std::optional<glm::uvec2> target_size(const engine::World& world, const engine::Camera& camera) {
    if (const auto* image = std::get_if<engine::ImageTarget>(&camera.target)) {
        const auto* images = world.try_resource<engine::Assets<engine::Image>>();
        const engine::Image* img = images != nullptr ? images->get(image->image) : nullptr;
        if (img == nullptr) return std::nullopt;
        return glm::uvec2(img->width, img->height);
    }
    const auto* window = world.try_resource<engine::Window>();
    if (window == nullptr) return std::nullopt;
    return glm::uvec2(std::max(window->physical_width, 1u), std::max(window->physical_height, 1u));
}

}  // namespace

std::optional<Lens> lens_points(const LensCamera& camera, glm::vec3 centre, glm::vec3 depth_point,
                                const std::array<float, 3>& radii, float strength) {
    const glm::mat4 clip_from_world = camera.clip_from_view * glm::inverse(camera.world_from_view);
    const auto c = project(clip_from_world, centre);
    if (!c) return std::nullopt;
    const auto d = project(clip_from_world, depth_point);
    Lens lens{};
    lens[1] = glm::vec4(c->uv, strength, d ? d->z : 0.0f);
    constexpr float diagonal = 0.70703125f;
    for (std::size_t k = 0; k < 3; ++k) {
        const glm::vec3 s = radii[k] * camera.right;
        const glm::vec3 u = radii[k] * 0.625f * 1.7777778f * camera.up;
        const std::array<glm::vec3, 8> offsets{u, diagonal * (s + u), s, diagonal * (s - u),
                                               -u, -diagonal * (s + u), -s, diagonal * (-s + u)};
        for (std::size_t i = 0; i < 8; ++i) {
            const auto p = project(clip_from_world, centre + offsets[i]);
            if (!p) return std::nullopt;
            lens[2 + 8 * k + i] = glm::vec4(p->uv, 0.0f, 0.0f);
        }
        // A lens half the view wide or more would warp most of the picture.
        if (k == 0 && std::abs(lens[4].x - c->uv.x) >= 0.5f) return std::nullopt;
    }
    constexpr float m = std::numeric_limits<float>::max();
    glm::vec4 box(m, m, -m, -m);
    for (std::size_t i = 1; i < PER_LENS; ++i) {
        box.x = std::min(box.x, lens[i].x);
        box.y = std::min(box.y, lens[i].y);
        box.z = std::max(box.z, lens[i].x);
        box.w = std::max(box.w, lens[i].y);
    }
    lens[0] = box;
    return lens;
}

void fill_warp(std::vector<KeyedLens> lenses, HeatWarp& warp) {
    std::stable_sort(lenses.begin(), lenses.end(),
                     [](const KeyedLens& a, const KeyedLens& b) { return total_order(a.key) > total_order(b.key); });
    const std::size_t n = std::min(lenses.size(), LENSES);
    warp.count = static_cast<std::uint32_t>(n);
    for (std::size_t i = 0; i < n; ++i) std::copy(lenses[i].lens.begin(), lenses[i].lens.end(), warp.points.begin() + i * PER_LENS);
}

namespace {
// a, b, the rings drawn at a and b, the rings shown there, outer corners first
constexpr std::size_t SECTOR_ROWS[8][7] = {{1, 0, 2, 2, 1, 1, 0}, {1, 2, 2, 2, 1, 1, 0}, {2, 3, 2, 2, 1, 1, 0},
                                           {3, 4, 2, 2, 1, 1, 0}, {5, 4, 1, 2, 2, 1, 1}, {6, 5, 1, 1, 2, 2, 1},
                                           {7, 6, 1, 1, 2, 2, 1}, {7, 0, 1, 2, 2, 1, 1}};
// How far apart the two paths may take a pixel, in texture coordinates: under a tenth of a pixel
// of a picture 1,600 wide.
constexpr float FAN_PARTING = 6e-5f;
}  // namespace

bool is_fan(const Lens& lens) {
    const glm::vec2 c(lens[1]);
    std::array<glm::vec2, 8> d{};
    for (std::size_t i = 0; i < 8; ++i) {
        d[i] = glm::vec2(lens[2 + i]) - c;
        if (!std::isfinite(d[i].x) || !std::isfinite(d[i].y) || (d[i].x == 0.0f && d[i].y == 0.0f)) return false;
    }
    const auto cross = [](glm::vec2 a, glm::vec2 b) { return a.x * b.y - a.y * b.x; };
    double turned = 0.0;
    const float way = cross(d[0], d[1]);
    for (std::size_t i = 0; i < 8; ++i) {
        const glm::vec2 a = d[i], b = d[(i + 1) % 8];
        const float t = cross(a, b);
        if (!(way > 0.0f ? t > 0.0f : t < 0.0f)) return false;
        turned += std::atan2(std::abs(static_cast<double>(t)), static_cast<double>(glm::dot(a, b)));
    }
    // Once round, not twice, and each quarter (points 0 to 2, 2 to 4, ...) less than half round.
    if (std::abs(turned - 2.0 * 3.14159265358979323846) > 1e-2) return false;
    for (std::size_t i = 0; i < 8; i += 2) {
        const float t = cross(d[i], d[(i + 2) % 8]);
        if (!(way > 0.0f ? t > 0.0f : t < 0.0f)) return false;
    }
    // The inner rings stand on the rays within the outer one, away from the centre, or both are
    // the centre (the lens then shows the picture where it is): with one of them on the centre and
    // the other not, the sectors' triangles take the centre from different places, so the warp
    // jumps along the rays, where only trying every triangle decides.
    std::size_t central = 0;
    float farthest_off = 0.0f;
    for (std::size_t k = 1; k < 3; ++k) {
        for (std::size_t i = 0; i < 8; ++i) {
            const glm::vec2 e = glm::vec2(lens[2 + 8 * k + i]) - c;
            if (!std::isfinite(e.x) || !std::isfinite(e.y)) return false;
            if (e.x == 0.0f && e.y == 0.0f) {
                ++central;
                continue;
            }
            // Off the ray by no more than rounding leaves: a little of its own length and of the
            // outer ring's.
            const float off = std::abs(cross(d[i], e)) / glm::length(d[i]);
            if (!(glm::dot(e, d[i]) > 0.0f) || !(off <= 1e-4f * glm::length(e) + 1e-5f * glm::length(d[i]))) return false;
            farthest_off = std::max(farthest_off, off);
            // Within the outer ring, so that no two triangles lie over each other.
            if (!(glm::length(e) <= glm::length(d[i]) * (1.0f + 1e-5f))) return false;
        }
    }
    if (central != 0 && central != 16) return false;
    if (farthest_off == 0.0f) return true;
    // A point off its ray by `off` moves the edges on that ray by as much: the pixels between the
    // ray and the moved edge belong to the next sector's triangles, where the sector path goes on
    // with its own sector's (its slack lets them through when they are that close). Both take the
    // same place on the edge, so they part by no more than `off` times the steepest of their
    // maps, and the lens's strength takes that further: the lens is a fan when that stays within
    // a fraction of a pixel and the slack reaches over the strip.
    float steepest = 0.0f, lowest = std::numeric_limits<float>::max();
    const auto point = [&](std::size_t r, std::size_t i) { return glm::vec2(lens[2 + 8 * r + i]); };
    // draw corners, source corners, and which of its edges (by the corner opposite) lie on rays
    const auto triangle = [&](glm::vec2 da, glm::vec2 db, glm::vec2 dc, glm::vec2 sa, glm::vec2 sb, glm::vec2 sc,
                              bool ray_b, bool ray_c) {
        const glm::vec2 e = db - da, g = dc - da;
        const float det = e.x * g.y - g.x * e.y;
        if (std::abs(det) < 1e-12f) return;  // no pixel is inside it, on either path
        const glm::vec2 se = sb - sa, sg = sc - sa;
        // The map's derivative: the source edges times the inverse of the drawn ones.
        const glm::mat2 drawn(e, g), source(se, sg);
        const glm::mat2 m = source * glm::inverse(drawn);
        steepest = std::max(steepest, std::sqrt(glm::dot(m[0], m[0]) + glm::dot(m[1], m[1])));
        // The height over a ray edge: the edge opposite corner b is a to c, opposite c is a to b.
        if (ray_b) lowest = std::min(lowest, std::abs(det) / glm::length(g));
        if (ray_c) lowest = std::min(lowest, std::abs(det) / glm::length(e));
    };
    for (const auto& s : SECTOR_ROWS) {
        const glm::vec2 da = point(s[2], s[0]), db = point(s[3], s[1]), fa = point(s[4], s[0]), fb = point(s[5], s[1]);
        const glm::vec2 oa = point(0, s[0]), ob = point(0, s[1]);
        triangle(c, da, db, c, fa, fb, true, true);
        if (s[6] != 0) {
            triangle(oa, ob, da, oa, ob, fa, true, false);
            triangle(ob, da, db, ob, fa, fb, true, false);
        } else {
            triangle(da, db, oa, fa, fb, oa, true, false);
            triangle(db, oa, ob, fb, oa, ob, true, false);
        }
    }
    // Off by a few roundings of its coordinates, the strip is as narrow as those where rounding
    // alone decides a pixel's triangle, on either path.
    float largest = 0.0f;
    for (std::size_t i = 1; i < PER_LENS; ++i) largest = std::max({largest, std::abs(lens[i].x), std::abs(lens[i].y)});
    const bool rounding = farthest_off <= 4.0f * std::numeric_limits<float>::epsilon() * largest;
    const float strength = std::abs(lens[1].z);
    return (rounding || 2.0f * farthest_off * steepest * strength <= FAN_PARTING) && farthest_off <= 0.01f * lowest;
}

std::vector<std::byte> uniform_bytes(const HeatWarp& warp) {
    std::vector<std::byte> out(UNIFORM_BYTES);
    std::memcpy(out.data(), &warp.count, sizeof warp.count);
    std::memcpy(out.data() + 16, warp.points.data(), warp.points.size() * sizeof(glm::vec4));
    return out;
}

std::optional<engine::PostPass> warp_pass(const HeatWarp& warp) {
    if (warp.count == 0) return std::nullopt;
    engine::PostPass pass;
    pass.id = PASS_ID;
    pass.stage = engine::PostStage::BeforeTransparent;
    pass.fragment = shader();
    pass.uniform = uniform_bytes(warp);
    pass.linear = false;
    pass.depth = true;
    // The shader's variant 1 finds a point's sector first, which holds for fans only.
    const std::size_t lenses = std::min<std::size_t>(warp.count, LENSES);
    bool fans = true;
    for (std::size_t i = 0; i < lenses && fans; ++i) {
        Lens lens;
        std::copy_n(warp.points.begin() + i * PER_LENS, PER_LENS, lens.begin());
        fans = is_fan(lens);
    }
    pass.variant = fans ? 1 : 0;
    // Only pixels in a lens's box can move: one that no lens's box holds is never warped, since
    // the nearest lens looked through leaves it where it is, and so does every later one.
    // A lens takes a point of its box from a point of its own (its triangles show the picture of
    // other triangles of the lens), moved `strength` times as far: source = (1 - s) p + s w, with
    // p and w in the box. So it reads its box grown by (s - 1) times its size for s above 1 (by
    // -s times for s below 0); what it tests the depth at is among those points too.
    const std::size_t n = std::min<std::size_t>(warp.count, LENSES);
    pass.regions.reserve(n);
    pass.reads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const glm::vec4 box = warp.points[i * PER_LENS];
        const float s = warp.points[i * PER_LENS + 1].z;
        const float grow = std::max({s - 1.0f, -s, 0.0f});
        const float dx = grow * (box.z - box.x), dy = grow * (box.w - box.y);
        pass.regions.push_back({box.x, box.y, box.z, box.w});
        pass.reads.push_back({box.x - dx, box.y - dy, box.z + dx, box.w + dy});
    }
    return pass;
}

void place_lenses(engine::World& world) {
    std::optional<engine::Entity> chase;
    std::size_t cameras = 0;
    for (auto [e, f] : engine::Query<engine::Entity, const drive::follow::ChaseCamera>(world)) {
        (void)f;
        chase = e;
        ++cameras;
    }
    if (cameras != 1) return;
    const engine::World& view = world;
    auto* warp = world.get<HeatWarp>(*chase);
    const auto* camera = view.get<engine::Camera>(*chase);
    const auto* transform = view.get<engine::Transform>(*chase);
    if (warp == nullptr || camera == nullptr || transform == nullptr) return;
    const auto* config = world.try_resource<config::Config>();
    std::vector<KeyedLens> lenses;
    const auto size = target_size(world, *camera);
    if ((config == nullptr || config->shader_effects) && size) {
        LensCamera lc;
        lc.world_from_view = transform->matrix();
        lc.clip_from_view = engine::clip_from_view(camera->projection, engine::TargetInfo{*size, 1.0f});
        lc.right = transform->rotation * glm::vec3(1.0f, 0.0f, 0.0f);
        lc.up = transform->rotation * glm::vec3(0.0f, 1.0f, 0.0f);
        const glm::vec3 forward = transform->rotation * glm::vec3(0.0f, 0.0f, -1.0f);
        const glm::vec3 eye = transform->translation;
        const auto push = [&](glm::vec3 centre, glm::vec3 depth, const std::array<float, 3>& radii, float strength) {
            if (auto lens = lens_points(lc, centre, depth, radii, strength)) {
                lenses.push_back({glm::dot(centre - eye, forward), *lens});
            }
        };
        float f = 0.0f;
        if (const auto* fixed = world.try_resource<engine::FixedTime>())
            f = drive::shown_fraction(*fixed, world.try_resource<drive::Drive>());
        if (const auto* ps = world.try_resource<render::particles::Particles>()) {
            const auto& list = ps->lists[render::particles::Particles::HEAT];
            const std::size_t look = std::min(list.size(), LENSES);
            for (std::size_t i = 0; i < look; ++i) {
                const auto& entry = list[list.size() - 1 - i];
                if (static_cast<float>(entry.age) + entry.offset + f >= entry.limit) continue;
                const render::particles::Particle p = entry.particle.interpolate(entry.offset + f);
                const glm::vec3 centre(static_cast<float>(p.axes[0].value) / 256.0f * 0.01f,
                                       static_cast<float>(p.axes[1].value) / 256.0f * 0.01f,
                                       static_cast<float>(p.axes[2].value) / 256.0f * 0.01f);
                std::array<float, 3> radii{};
                for (std::size_t k = 0; k < 3; ++k) {
                    const std::int32_t r = (p.axes[3 + k].value >> 8) & 255;
                    radii[k] = static_cast<float>(r + (r >> 2)) * 0.01f;
                }
                push(centre, centre, radii, 2.9f);
            }
        }
        const auto* session = world.try_resource<drive::RaceSession>();
        if (session != nullptr && session->rollback) {
            for (const auto& z : session->rollback->race().weapons.zinglors) {
                if (z.fading) continue;
                if (lenses.size() >= LENSES) break;
                std::optional<glm::vec3> at;
                for (auto [body, t] : engine::Query<const projectile::Body, const engine::Transform, engine::Without<HeatWarp>>(world)) {
                    if (body.id != z.id) continue;
                    at = t.translation;
                    break;
                }
                if (!at) continue;
                push(*at + glm::vec3(0.0f, 2.55f, 0.0f), *at + 0.64f * forward, {3.82f, 2.86f, 1.90f}, 1.0f);
            }
        }
    }
    fill_warp(std::move(lenses), *warp);
    const std::optional<engine::PostPass> pass = warp_pass(*warp);
    if (auto* passes = world.get<engine::PostPasses>(*chase)) {
        if (pass) {
            passes->set(*pass);
        } else {
            passes->remove(PASS_ID);
        }
    } else if (pass) {
        engine::PostPasses passes;
        passes.set(*pass);
        world.insert(*chase, std::move(passes));
    }
}

void HeatPlugin::build(engine::App& app) {
    app.add_systems(engine::Schedule::PostUpdate, engine::system(place_lenses).before(engine::transform_propagate));
}

}  // namespace client::heat
