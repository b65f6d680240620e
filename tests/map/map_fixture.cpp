/*
 * Builds test data for maps: a level spec that extends the loader's fixture, and a whole map whose
 * parsed level and dram come from the same payload bytes, with small made-up images and, on
 * request, audio.
 */
#include "map_fixture.hpp"

#include <stdexcept>

#include "support/dram_builder.hpp"
#include "support/lev_level.hpp"
#include "support/song_pack_builder.hpp"

namespace test {

support::LevSpec full_lev_spec() {
    support::LevSpec s = support::full_lev_spec();
    // Beyond the loader's fixture: an empty path first (its element columns then arrive later),
    // a hitbox without instance, a second lane frame and a restart tail.
    s.position_paths = {{}, {{1, 1, 1}, {2, 2, 2}}};
    s.recorded_paths.push_back({});
    s.bsp[1].hitboxes.push_back(support::LevHitboxSpec{0x01, -3, {}, {}, {}, 5, {}, {}});
    // The dereference relies on the base spec having filled nav[1]; this line adds a frame and
    // does not create the lane.
    s.nav[1]->frames.push_back({{-1, 2, 3}, {4, 5, 6, 7}, 100, -90, 1, 1, 2, 3});
    s.restart_tail = support::LevRestartSpec{{5, 6, 7}, 99, 0, 0xFF, 1, 2};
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
    // The cast wraps modulo 256, so index 37 gives 259 and stores 3. As 7 is odd, the 128 bytes
    // all differ and a misplaced one shows.
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(i * 7);
    m.vram_images = {map::VramImage{512, 0, 16, 4, texels}, map::VramImage{0, 256, 1, 1, {0, 0x80}}};
    if (with_audio) {
        const auto pack = support::song_pack({{{100, 4096, 1, 2, 3}}, {}, {{120, 96, {{0, {0x90, 60}}}}}});
        m.audio = map::TrackAudio{3, 2, {map::Soundtrack{1, pack, {map::Sample{7, std::vector<std::uint8_t>(32, 9)}}}}};
    }
    return m;
}

}  // namespace test
