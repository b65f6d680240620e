#pragma once
// Shared builders of the render tests: the scene VRAM and the textured level with its DRAM.
#include "loader/dram.hpp"
#include "loader/level.hpp"
#include "loader/vram.hpp"
#include "support/lev_level.hpp"
#include "support/scene_fixture.hpp"

namespace render_test {

inline loader::vram::Vram scene_vram() {
    loader::vram::Vram v;
    v.texels = support::scene_vram_texels();
    return v;
}

struct LevelFixture {
    loader::level::Level level;
    loader::dram::Dram dram;
};

inline LevelFixture load(const support::LevSpec& spec, const std::vector<std::uint32_t>& slots) {
    LevelFixture f;
    f.dram.payload = support::build_lev(spec).bytes;
    f.dram.pointer_slots = slots;
    f.dram.has_pointer_map = true;
    f.dram.build_slot_set();
    f.level = support::parse_lev(f.dram.payload);
    return f;
}

}  // namespace render_test
