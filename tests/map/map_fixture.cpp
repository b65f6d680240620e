#include "map_fixture.hpp"

#include <stdexcept>

#include "support/dram_builder.hpp"
#include "support/lev_level.hpp"

namespace test {

support::LevSpec full_lev_spec() {
    support::LevSpec s = support::drivable_lev_spec();
    s.instances = {{"crate", "box", {1, 2, 3}, 7, 0x5, {4, 5, 6}, {7, 8, 9}, -2}, {"drum", "", {}, 0, 0, {}, {}, 3}};
    s.models = {0x1234, 0};
    s.bsp[1].hitboxes = {support::LevHitboxSpec{0x80, 10, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, 40, 1u, {}},
                         support::LevHitboxSpec{0x01, -3, {}, {}, {}, 5, {}, {}}};
    s.map_view = std::array<std::int16_t, 10>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    s.extra_words = {11, 12, 13};
    s.extra_points = {std::vector<support::LevV3>(142, support::LevV3{1, 2, 3}), std::vector<support::LevV3>(150, support::LevV3{-4, 5, 6})};
    s.position_paths = {{}, {{1, 1, 1}, {2, 2, 2}}};
    s.recorded_paths = {{{{1, 2, 3}, {4, 5, 6}}}, {}};
    support::LevSkySpec sky;
    sky.vertices = {{{0, 100, 0}, {10, 20, 30}}, {{100, 100, 0}, {40, 50, 60}}, {{0, 100, 100}, {1, 2, 3}}};
    sky.faces[2] = {{0, 1, 2}, {2, 1, 0}};
    s.skybox = sky;
    s.tints[1] = std::array<std::uint8_t, 3>{9, 8, 7};
    support::LevNavSpec lane;
    lane.w4 = -5;
    lane.head_a[0] = 3;
    lane.frames = {{{1, 2, 3}, {4, 5, 6, 7}, 100, 90, 0x4000, -1, 2, 3}, {{-1, 2, 3}, {4, 5, 6, 7}, 100, -90, 1, 1, 2, 3}};
    s.nav[1] = lane;
    support::LevWaterSpec water;
    water.vertices = {{10, {}}, {80, {}}};
    water.vertices[1].second[27] = 0xBEEF;
    water.env_map = {1, 2, 0x34, 0x12, 5, 6, 0xFF, 0x01, 9, 10, 11, 12};
    s.water = water;
    s.scenery = {{40, 1, 2, 3}};
    s.restart_tail = support::LevRestartSpec{{5, 6, 7}, 99, 0, 0xFF, 1, 2};
    s.header_pokes = {{260, 0x1234, 4}, {264, 0xFFFE, 2}, {304, 0xFFFFFFFF, 4}, {220, 2, 4}, {396, 9, 1}, {388, 0xFFFF, 2}};
    return s;
}

map::Map fixture_map(const std::string& name, const std::vector<std::uint8_t>& lev_payload, bool with_audio) {
    map::Map m;
    m.name = name;
    m.level = support::parse_lev(lev_payload);
    auto dram = loader::dram::Dram::parse(support::dram_file(lev_payload, {0, 4}));
    if (!dram) throw std::runtime_error(dram.error());
    m.dram = *dram;
    std::vector<std::uint8_t> texels(2 * 16 * 4);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(i * 7);
    m.vram_images = {map::VramImage{512, 0, 16, 4, texels}, map::VramImage{0, 256, 1, 1, {0, 0x80}}};
    if (with_audio) {
        m.audio = map::TrackAudio{3, 2, {map::Soundtrack{1, {1, 2, 3}, {map::Sample{7, std::vector<std::uint8_t>(32, 9)}}}}};
    }
    return m;
}

}  // namespace test
