/*
 * Prepares a banner model once and then animates it tick by tick. prepare_banner copies the model
 * part, points its draw commands at a 64-entry grey ramp and keeps that ramp in the BannerWave.
 * wave_banner passes the LevelTick value to wave_step and, when a new tick was applied, rebuilds
 * the mesh positions and colours from the changed model. One ramp supplies both shade and height,
 * so the two move together.
 */
#include "client/scene/banner.hpp"

#include "client/scene/animation.hpp"
#include "util/log.hpp"
#include "math/fixed.hpp"
#include "render/model_mesh.hpp"
#include "util/int.hpp"

namespace client::banner {

std::array<std::uint32_t, WAVE_COLOURS> wave_colours(const std::vector<std::uint32_t>& colours) {
    std::array<std::uint32_t, WAVE_COLOURS> out{};
    for (std::uint32_t i = 0; i < WAVE_COLOURS; ++i) {
        const std::int32_t s = math::sin_cos(static_cast<std::int32_t>(i * 128)).first;
        const auto g = static_cast<std::uint32_t>(128 + util::shr(s, 6));
        const std::uint32_t top = i < colours.size() ? (colours[i] & 0xFF000000u) : 0u;
        // The multiplication copies the grey into the three low bytes: at i = 0 the sine is 0, so
        // g is 128 and the colour is 0x808080 below the kept top byte.
        out[i] = (g * 0x010101u) | top;
    }
    return out;
}

std::optional<BannerWave> prepare_banner(const loader::model::Lod& part, const loader::model::Frame& frame,
                                         std::array<std::int16_t, 3> scale) {
    const auto refuse = [&] {
        util::log::get("client::props").warn("start banner does not wave: {} colours, {} animations", part.colours.size(),
                     part.animations.size());
        return std::nullopt;
    };
    if (part.colours.size() < WAVE_COLOURS) return refuse();
    BannerWave b;
    b.model = part;
    const std::uint32_t x0 = static_cast<std::uint16_t>(frame.offsets[0]);
    std::array<std::uint32_t, 256> slots{};
    std::size_t k = 0;
    // Vertices are consumed in command order: a command with bit 26 clear takes the next vertex
    // and stores its x distance in its slot, one with the bit set reuses the distance its slot
    // last received.
    for (std::uint32_t& w : b.model.commands) {
        if ((w >> 16) == 0) continue;
        const std::uint32_t slot = (w >> 16) & 0xFF;
        std::uint32_t v = 0;
        if ((w & (1u << 26)) == 0) {
            if (k >= frame.vertices.size()) return refuse();
            v = (static_cast<std::uint32_t>(frame.vertices[k][0]) - x0) & 0xFF;
            slots[slot] = v;
            ++k;
            w &= 0xFBFF01FFu;
        } else {
            v = slots[slot];
            w &= 0xF7FF01FFu;
        }
        // Four units of x share one colour, and the index starts at bit 9: v = 100 gives 100 << 7
        // = 12800, which is index 25.
        w |= (v & 0xFC) << 7;
    }
    if (k == 0) return refuse();
    b.wave = wave_colours(part.colours);
    std::copy(b.wave.begin(), b.wave.end(), b.model.colours.begin());
    b.vertices = frame.vertices;
    b.wave_count = k;
    b.origin_x = static_cast<std::int32_t>(x0);
    b.rest_z = frame.offsets[2];
    b.scale = scale;
    util::log::get("client::props").debug("start banner waves: {} vertices", k);
    return b;
}

bool wave_step(BannerWave& b, std::uint32_t t) {
    // last_tick starts empty, so even tick 0 is applied once.
    if (b.last_tick == t) return false;
    b.last_tick = t;
    const std::uint32_t r = (t + 1) & 63;
    std::array<std::uint32_t, WAVE_COLOURS> w{};
    for (std::uint32_t i = 0; i < WAVE_COLOURS; ++i) w[i] = b.wave[(i + r) & 63];
    if (b.model.colours.size() >= WAVE_COLOURS) std::copy(w.begin(), w.end(), b.model.colours.begin());
    const std::size_t n = std::min(b.wave_count, b.vertices.size());
    for (std::size_t i = 0; i < n; ++i) {
        loader::model::Vertex& v = b.vertices[i];
        const std::int32_t d = util::wsub(v[0], b.origin_x) & 255;
        // The height is read ten entries further along the ramp than the vertex's own colour;
        // subtracting 128 makes it signed, from -128 to 127.
        std::int32_t s = static_cast<std::int32_t>(w[((d >> 2) + 10) & 63] & 0xFF) - 128;
        // The wave fades out towards both ends of the 256-unit span: s = 40 becomes 20 at d = 32
        // (32 * 40 * 4 >> 8) and again at d = 224 (128 * 40 >> 8).
        if (d < 64) {
            s = util::shr(d * s * 4, 8);
        } else if (d > 192) {
            s = util::shr((1024 - 4 * d) * s, 8);
        }
        // The mask and the flip of bit 7 amount to s + 128, so -128 gives 0 and 20 gives 148. The
        // height is set from rest_z rather than added to the last one, so it does not drift.
        v[2] = b.rest_z + static_cast<std::int32_t>((static_cast<std::uint32_t>(s) & 255u) ^ 128u);
    }
    return true;
}

void wave_banner(engine::Ctx& ctx) {
    const auto* tick = ctx.try_res<animation::LevelTick>();
    auto* waves = ctx.try_res<BannerWaves>() != nullptr ? &ctx.res_mut<BannerWaves>() : nullptr;
    if (tick == nullptr || waves == nullptr) return;
    auto* meshes = ctx.try_res_mut<engine::Assets<engine::Mesh>>();
    if (meshes == nullptr) return;
    for (BannerWave& b : waves->entries) {
        if (!wave_step(b, tick->value)) continue;
        const std::uint64_t scale = render::mesh::level::pack_scale(b.scale[0], b.scale[1], b.scale[2]);
        const render::mesh::level::FrameVertices v = render::mesh::level::model_frame_vertices(b.model, b.vertices, scale);
        for (std::size_t p = 0; p < 4; ++p) {
            if (!b.meshes[p]) continue;
            engine::Mesh* mesh = meshes->get_mut(b.meshes[p]);
            if (mesh == nullptr) continue;
            mesh->positions.resize(v.positions[p].size());
            for (std::size_t i = 0; i < v.positions[p].size(); ++i) {
                mesh->positions[i] = glm::vec3(v.positions[p][i][0], v.positions[p][i][1], v.positions[p][i][2]);
            }
            mesh->colors.resize(v.colors[p].size());
            for (std::size_t i = 0; i < v.colors[p].size(); ++i) {
                mesh->colors[i] = glm::vec4(v.colors[p][i][0], v.colors[p][i][1], v.colors[p][i][2], v.colors[p][i][3]);
            }
        }
    }
}

}  // namespace client::banner
