// The level mesh over a level that passed validation: texture pointers, animated texture records
// and face modes come from the payload, so every read must stay inside it. The animations then
// run over what the mesh built.
#include "fuzz.hpp"
#include "loader/level.hpp"
#include "render/level_anim.hpp"
#include "render/level_mesh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto level = loader::level::Level::parse({data, size});
    if (!level || !loader::level::validate(*level)) return 0;
    loader::dram::Dram dram;
    dram.payload.assign(data, data + size);
    static const loader::vram::Vram vram;
    render::mesh::level::LevelMeshOptions options;
    options.skip_hidden = (size & 1) != 0;
    options.cull = (size & 2) != 0;
    options.max_pages = 2;  // two pages cover the placing and a full atlas; each costs 256 KiB a run
    const auto mesh = render::mesh::level::level_mesh(*level, dram, vram, options);
    for (std::size_t i = 0; i < mesh.parts.size(); ++i) {
        const auto& p = mesh.parts[i];
        if (p.positions.size() != p.colors.size() || p.positions.size() != p.uvs.size()) fuzz::fault("part streams differ in length");
        for (const auto index : p.indices) {
            if (index >= p.positions.size()) fuzz::fault("an index names no vertex");
        }
    }
    auto textures = render::animation::texture_anims(mesh);
    auto vertices = render::animation::vertex_anims(*level, mesh);
    auto water = render::animation::water_anims(*level, mesh);
    for (const std::uint32_t tick : {0u, 1u, 223u, 0xFFFFFFFFu}) {
        render::animation::step(textures, tick);
        render::animation::step(vertices, tick);
        render::animation::step(water, tick);
    }
    return 0;
}
