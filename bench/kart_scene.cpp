// The kart presentation of one rendered frame with eight karts in a race (poses, bodies, wheels,
// shadows, skid marks, flames, shields, masks, hiding, transform propagation and extraction on the
// null backend), with
// the bytes of mesh data the frame hands to the renderer; and the mesh build of a racer body.
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/tick.hpp"
#include "client/kart/assembly.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "race/race.hpp"
#include "render/model_mesh.hpp"
#include "support/grid_lev.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/racer_model.hpp"
#include "support/scene_level.hpp"

namespace {

// The level is built and parsed on the first call and then kept until the program ends, so the
// returned reference stays valid for every caller and the parse cost is paid once.
const loader::level::Level& grid_level() {
    static const loader::level::Level level =
        support::parse_lev(support::build_lev(support::grid_lev_spec(support::GridLevOptions{})).bytes);
    return level;
}

// Sums element count times element size over the four arrays counted here. A quad of 4 vertices
// and 6 indices gives 4 * 12 + 4 * 16 + 4 * 8 + 6 * 4 = 168 bytes.
std::size_t mesh_bytes(const engine::Mesh& m) {
    return m.positions.size() * sizeof(glm::vec3) + m.colors.size() * sizeof(glm::vec4) +
           m.uvs.size() * sizeof(glm::vec2) + m.indices.size() * sizeof(std::uint32_t);
}

void BM_KartPresentationFrame(benchmark::State& state) {
    using namespace client;
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    app.add_plugin(kart::KartPlugin{});
    engine::World& world = app.world();
    world.insert_resource(drive::Drive{});
    world.spawn(engine::Camera{}, engine::Transform::from_xyz(0, 3, -8));
    world.spawn(engine::Transform::from_xyz(0, 3, -8), client::drive::follow::ChaseCamera{});

    // The spawn loop below indexes karts 0 to 7, so the race needs eight setups.
    std::vector<race::KartSetup> players(8);
    race::Race r = race::Race::make(grid_level(), instance::LevelInstances{}, players, race::RaceSettings{});
    for (race::KartSim& k : r.karts) {
        k.driver.skidmark_enable_flags = 0xFFFFFF;  // every mark of every step drawn
        k.driver.split_line = false;
        // Every effect showing: a turbo flame, a shield and a mask.
        vehicle::Turbo turbo;
        turbo.fire_anim_index = 2;
        turbo.fire_size = 6;
        k.driver.turbo = turbo;
        vehicle::Shield shield;
        shield.scale = {4096, 4096};
        shield.highlight_scale = {4096, 4096};
        k.driver.shield = shield;
        vehicle::MaskHead mask;
        mask.good_guy = true;
        mask.shown = vehicle::MaskShown{vehicle::Placed{{0, 50, 0}, std::nullopt, 4096},
                                        vehicle::Placed{{0, 0, 0}, std::nullopt, 4096}, false, 0, 0};
        k.driver.mask = mask;
    }
    drive::RaceSession session;
    // The turbo, shield and mask are set on r before this point, because the rollback is built
    // from r here and the karts are later read back through it.
    session.rollback.emplace(r, 8, 0, false);
    world.insert_resource(std::move(session));

    const loader::vram::Vram vram = support::scene_vram();
    const loader::model::Model body = support::racer_model();
    loader::icon::Icon tyre;
    // The corners span 64 to 95 across and 0 to 31 down, a square of 32 x 32 texels.
    tyre.placement.uv = {{{64, 0}, {95, 0}, {64, 31}, {95, 31}}};
    tyre.placement.clut = support::SCENE_CLUT;
    tyre.placement.tpage = support::TPAGE_15BIT;
    const std::vector<loader::icon::Icon> tyres(17, tyre);
    {
        // Spawning goes through this queue, which is applied to the world at the end of the block.
        // The block also ends the life of the commands and the asset struct before the first
        // update runs.
        engine::CommandQueue queue;
        engine::Commands commands(world, queue);
        kart::KartAssets a{commands, world.resource_mut<engine::Assets<engine::Image>>(),
                           world.resource_mut<engine::Assets<engine::Mesh>>(),
                           world.resource_mut<engine::Assets<engine::Material>>(), vram};
        a.shadow_icons = {tyre, tyre};
        a.tiremark_icon = tyre;
        support::RacerModelOptions small;
        small.strips = 4;
        small.rows = 1;
        const loader::model::Model effect = support::racer_model(small);
        for (int i = 0; i < 8; ++i) a.flame_models.push_back({effect});
        a.shields = std::array<std::vector<loader::model::Model>, 4>{{{effect}, {effect}, {effect}, {effect}}};
        std::array<std::array<std::vector<loader::model::Model>, 2>, 2> masks;
        for (auto& set : masks)
            for (auto& part : set) part = {effect};
        a.masks = masks;
        // Read through the session in the world, not from the local r, so the pointers handed to
        // spawn_kart refer to the karts that the session owns.
        const auto& karts = world.resource<drive::RaceSession>().rollback->race().karts;
        for (std::uint64_t s = 0; s < 8; ++s) {
            kart::spawn_kart(a, {body}, tyres, engine::Transform{}, s == 0, s, &karts[s]);
        }
        queue.apply(world);
    }
    // These frames run before the timed loop, which keeps the work of the first frames out of the
    // result.
    app.update();
    app.update();

    // Holds, per mesh id, the version seen by the last call of uploads.
    std::map<std::uint64_t, std::uint64_t> versions;
    // Adds up the full size of each mesh whose version differs from the remembered one, then
    // remembers the new version. A mesh going from version 2 to 3 counts once, whole, even if a
    // single vertex changed, and adds nothing on the next call if it stays at 3.
    const auto uploads = [&] {
        std::size_t bytes = 0;
        const auto& meshes = world.resource<engine::Assets<engine::Mesh>>();
        meshes.for_each([&](std::uint64_t id, const engine::Mesh& m) {
            const std::uint64_t v = meshes.version(id);
            if (versions[id] != v) bytes += mesh_bytes(m);
            versions[id] = v;
        });
        return bytes;
    };
    // The result is dropped on purpose: this call records the current versions, so the meshes
    // built during setup don't count towards the first timed frame.
    uploads();

    std::int16_t frame = 0;
    float x = 0.0f;
    std::size_t total = 0;
    for (auto _ : state) {
        // A new race step every frame: the worst case, where every body moves to a new frame.
        frame = static_cast<std::int16_t>((frame + 1) % 8);
        x += 0.1f;
        // The current pose and frame move to the previous ones before being overwritten. In the
        // other order both would be equal and there would be no step between them.
        for (auto [m] : engine::Query<kart::KartMotion>(world)) {
            m.prev = m.curr;
            m.curr.translation.x = x;
            m.prev_frame = m.frame;
            m.frame = frame;
        }
        // Set again on each pass, so that every update starts from the same overstep.
        world.resource_mut<engine::FixedTime>().overstep = engine::Duration(16'666'666);
        app.update();
        total += uploads();
    }
    // The mean over the run: 600,000 bytes in 200 iterations reports 3,000.
    state.counters["upload_bytes_per_frame"] =
        benchmark::Counter(static_cast<double>(total) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_KartPresentationFrame)->Unit(benchmark::kMicrosecond);

// Times only the mesh build; the texels and the model are made once beforehand. The model's first
// level of detail must have a frame, since its vertices are read through lod.frame.
void BM_RacerModelParts(benchmark::State& state) {
    const loader::vram::Vram vram = support::scene_vram();
    const loader::model::Model body = support::racer_model();
    const auto& lod = body.lods.front();
    for (auto _ : state) {
        auto mesh = render::mesh::level::model_parts(lod, lod.frame->vertices, vram, client::kart::KART_SCALE);
        // Using the result keeps the compiler from dropping the build. It reads parts[0], so the
        // model must yield at least one part.
        benchmark::DoNotOptimize(mesh.parts[0].positions.data());
    }
}
BENCHMARK(BM_RacerModelParts)->Unit(benchmark::kMicrosecond);

}  // namespace
