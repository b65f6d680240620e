#pragma once
// The scene fixture loaded: the VRAM picture, and a level with its DRAM data. Header-only, like
// lev_level.hpp, so that the fixture library needs nothing but util.
#include "loader/dram.hpp"
#include "loader/level.hpp"
#include "loader/vram.hpp"
#include "support/lev_level.hpp"
#include "support/scene_fixture.hpp"

namespace support {

inline loader::vram::Vram scene_vram() {
    loader::vram::Vram v;
    v.texels = scene_vram_texels();
    return v;
}

struct LoadedScene {
    loader::level::Level level;
    loader::dram::Dram dram;
};

inline LoadedScene load_scene(const support::LevSpec& desc, const std::vector<std::uint32_t>& slots) {
    LoadedScene f;
    f.dram.payload = build_lev(desc).bytes;
    f.dram.pointer_slots = slots;
    f.dram.has_pointer_map = true;
    f.dram.build_slot_set();
    f.level = parse_lev(f.dram.payload);
    return f;
}

}  // namespace support
