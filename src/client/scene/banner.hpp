#pragma once
// The start banner waves like cloth: its draw commands are rewritten once so that each vertex takes
// its colour from its x position, and every fixed step a wave running along x lifts the vertices
// and scrolls a sine ramp through those colours.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/app/app.hpp"
#include "engine/assets/assets.hpp"
#include "engine/render/mesh.hpp"
#include "loader/model.hpp"

namespace client::banner {

inline constexpr std::size_t WAVE_COLOURS = 64;

struct BannerWave {
    loader::model::Lod model;
    std::vector<loader::model::Vertex> vertices;
    std::size_t wave_count = 0;
    std::int32_t origin_x = 0;
    std::int16_t rest_z = 0;
    std::array<std::uint32_t, WAVE_COLOURS> wave{};
    std::optional<std::uint32_t> last_tick;
    std::array<engine::Handle<engine::Mesh>, 4> meshes{};
    std::array<std::int16_t, 3> scale{4096, 4096, 4096};
};

// Resource: every waving banner of the level.
struct BannerWaves {
    std::vector<BannerWave> entries;
};

// The names the level's prop spawner knows them by.
using StartBanner = BannerWave;
using StartBanners = BannerWaves;

// The sine ramp: grey 128 + sin(i x 128) / 64 with colour i's top byte kept.
std::array<std::uint32_t, WAVE_COLOURS> wave_colours(const std::vector<std::uint32_t>& colours);

// The banner's model part rewritten to wave, with the frame it waves from: the wave is measured
// from the frame's x offset (as unsigned 16 bits) and rises from its z offset. None when the part
// has fewer than 64 colours, a command reads past the frame's vertices, or no command reads a
// vertex at all (logged).
std::optional<BannerWave> prepare_banner(const loader::model::Lod& part, const loader::model::Frame& frame,
                                         std::array<std::int16_t, 3> scale);

// Applies the wave of counter value `t` to the banner's colours and vertices; false when `t` was
// already applied.
bool wave_step(BannerWave& banner, std::uint32_t t);

// System (fixed step): waves every banner and rewrites its meshes.
void wave_banner(engine::Ctx& ctx);

}  // namespace client::banner
