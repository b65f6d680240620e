// One rendered frame of a race scene on the GPU: the fixture track's level scene with its cameras,
// eight karts, a few hundred level particles in the three sprite sets, twelve heat lenses and the
// clock trail, drawn offscreen at 1280 x 720 (or a pixel scale's picture, that many times smaller
// each way) and read back, with the screen effects on and, as the reference, off. Run with
// VK_ICD_FILENAMES pointing at the software driver for its figure; the aim there is at most 33 ms a
// frame at pixel scale 1 with every effect on.
// Besides the wall time of a frame it gives the process's CPU time over all threads, which the
// software driver's rasterizer threads spend: on a loaded machine that figure holds still where
// the wall time swings with the load.
// Measured (Release, shared 16-core machine, lavapipe; wall / CPU a frame). Before the shimmer
// warped only through the lenses whose box holds a point and copied only what its lenses read, and
// before the trail blended stored values, at load average 27 to 31 (medians of three): effects off
// 15 / 28 ms, the heat shimmer alone 35 / 77 ms, the clock trail alone 35 / 71 ms, every effect
// 46 / 114 ms. Both programs run by turns at load average 23 to 27: effects off 19 to 29 / 24 to
// 32 ms either way; every effect 54 to 107 / 113 to 129 ms before, 49 to 58 / 93 to 111 ms after;
// the shimmer alone 50 to 62 / 84 ms before, 47 to 59 / 73 to 78 ms after; the trail alone 45 to
// 50 / 69 to 72 ms before, 34 to 52 / 58 to 64 ms after.
// Before and after the shimmer found a fan lens's sector before its triangles, both programs by
// turns at load average 11 to 18 (medians of three): the shimmer alone 47 to 70 / 81 to 109 ms
// before, 51 to 64 / 66 to 73 ms after; every effect 56 to 128 / 130 to 184 ms before, 50 to 91 /
// 97 to 137 ms after; effects off 19 to 40 / 30 to 42 ms either way. With one rasterizer thread
// under callgrind the shimmer's warp ran 232 million instructions a frame before, 108 million after.
// The trail at 30 frames a second, before and after its polynomial encoding, by turns at load
// average 11 to 19, at times with another benchmark of this program beside it: the trail alone 38
// to 63 / 65 to 93 ms before, 42 to 66 / 60 to 94 ms after, effects off 26 to 45 / 28 to 44 ms
// either way; the wall times swing more than the change. Counted instructions hold still: under
// callgrind with the rasterizer on one thread, the trail's shader runs 94 million instructions a
// frame before and 76 million after (the scene's shaders 30 million, the driver's own code about
// 35 million); of the 94, sampling and filtering the last picture takes about 43, the encoding
// 25, and the pass with the picture's own texel 25. The picture's copies are memory traffic, not
// instructions: about 1.4 ms of CPU a frame more in the C library under perf with the trail on.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "client/effects/clock.hpp"
#include "client/data/config.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/tick.hpp"
#include "client/effects/fire.hpp"
#include "client/effects/heat.hpp"
#include "client/kart/assembly.hpp"
#include "client/scene/level.hpp"
#include "client/common/scene.hpp"
#include "engine/ecs/query.hpp"
#include "engine/gpu/device.hpp"
#include "engine/gpu/renderer.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "race/race.hpp"
#include "render/particles.hpp"
#include "support/racer_model.hpp"
#include "support/scene_fixture.hpp"
#include "support/scene_level.hpp"

namespace {

namespace pt = render::particles;

// A particle of one template at `at` (level units, 8 fraction bits) that lasts.
pt::ParticleEntry lasting(std::span<const pt::Command> kind, const pt::Vec3i& at, std::uint32_t& seed) {
    pt::Particle p = pt::Particle::from_commands(kind, seed);
    for (std::size_t i = 0; i < 3; ++i) p.axes[i].value += at[i];
    p.lifetime = 60000;
    p.flags = 0;
    return pt::ParticleEntry::spawn(p);
}

void BM_RaceSceneFrame(benchmark::State& state) {
    using namespace client;
    const auto scale = static_cast<std::uint32_t>(state.range(0));
    auto device = engine::gpu::Device::create({});
    if (!device) {
        state.SkipWithError(device.error().c_str());
        return;
    }
    auto renderer = std::make_shared<engine::gpu::Renderer>(**device);
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    app.add_plugin(kart::KartPlugin{});
    // Effects: 0 none, 1 every one, 2 the heat shimmer alone, 3 the clock trail alone.
    const auto effects = state.range(1);
    if (effects == 1 || effects == 3) app.add_plugin(clock::ClockPlugin{});
    if (effects == 1 || effects == 2) app.add_plugin(heat::HeatPlugin{});
    app.add_systems(engine::Schedule::Update, engine::system(&fire::update_sprites));
    engine::World& world = app.world();
    world.resource_mut<engine::RenderBackend>().backend = renderer;
    world.insert_resource(drive::Drive{});
    config::Config settings;
    settings.shader_effects = state.range(1) != 0;
    world.insert_resource(settings);
    // Every frame lasts a 30th of a second, as in a race, so the trail blends half of the last
    // picture, taken from a race frame's shrink in; the real clock is set back before each frame,
    // so the race (whose frame never changes here) never counts as stalled and the trail stays on.
    constexpr engine::Duration frame_time(33'333'333);
    world.insert_resource(engine::TimeUpdate{frame_time});

    auto fixture_desc = support::scene_level_spec();
    const auto fixture = support::load_scene(fixture_desc.desc, fixture_desc.slots);
    const scene::LoadedLevel level{fixture.level, 0};
    const scene::LevelVram vram{fixture.dram, support::scene_vram()};
    {
        engine::CommandQueue queue;
        engine::Commands commands(world, queue);
        scene::LevelSceneInputs in{level, vram};
        in.race = true;
        scene::spawn_level_scene(commands,
                                 {world.resource_mut<engine::Assets<engine::Mesh>>(), world.resource_mut<engine::Assets<engine::Material>>()},
                                 world.resource_mut<engine::Assets<engine::Image>>(), in);
        queue.apply(world);
    }

    // Eight karts, the local one hit by the clock.
    std::vector<race::KartSetup> players(8);
    race::Race r = race::Race::make(level.level, instance::LevelInstances{}, players, race::RaceSettings{});
    r.clock_effects.assign(r.karts.size(), 0);
    r.clock_effects[0] = 8000;
    const pt::Vec3i focus = {r.karts[0].driver.pos_curr.x, r.karts[0].driver.pos_curr.y, r.karts[0].driver.pos_curr.z};
    drive::RaceSession session;
    session.rollback.emplace(r, 8, 0, false);
    world.insert_resource(std::move(session));
    const loader::vram::Vram& texels = vram.vram;
    const loader::model::Model body = support::racer_model();
    loader::icon::Icon tyre;
    tyre.placement.uv = {{{64, 0}, {95, 0}, {64, 31}, {95, 31}}};
    tyre.placement.clut = support::SCENE_CLUT;
    tyre.placement.tpage = support::TPAGE_15BIT;
    const std::vector<loader::icon::Icon> tyres(17, tyre);
    {
        engine::CommandQueue queue;
        engine::Commands commands(world, queue);
        kart::KartAssets a{commands, world.resource_mut<engine::Assets<engine::Image>>(),
                           world.resource_mut<engine::Assets<engine::Mesh>>(),
                           world.resource_mut<engine::Assets<engine::Material>>(), texels};
        a.shadow_icons = {tyre, tyre};
        a.tiremark_icon = tyre;
        const auto& karts = world.resource<drive::RaceSession>().rollback->race().karts;
        for (std::uint64_t s = 0; s < 8; ++s) kart::spawn_kart(a, {body}, tyres, engine::Transform{}, s == 0, s, &karts[s]);

        // The three sprite sets over the karts, and the heat particles of a flame jet among them.
        pt::Particles ps;
        ps.fire_width = ps.fire_height = 16;
        ps.shard_flag = 1;
        ps.shard_width = ps.shard_height = 8;
        ps.tyre_frames = {{0, 0, 1, 1, 16, 16}};
        std::uint32_t seed = 7;
        for (int i = 0; i < 300; ++i) ps.lists[pt::Particles::FIRE].push_back(lasting(pt::templates::SPARK, focus, seed));
        for (int i = 0; i < 300; ++i) {
            pt::Particle p = pt::spawn_templated(focus, 0x00400040u, 4, seed);
            p.lifetime = 60000;
            ps.lists[pt::Particles::TYRES].push_back(pt::ParticleEntry::spawn(p));
        }
        for (int i = 0; i < 200; ++i) ps.lists[pt::Particles::SHARDS].push_back(lasting(pt::templates::SHARD, focus, seed));
        for (int i = 0; i < 12; ++i) {
            pt::Particle p;
            p.mask = 0x3F;
            p.axes[0].value = focus[0] + (i % 4 - 2) * 150 * 256;
            p.axes[1].value = focus[1] + 100 * 256;
            p.axes[2].value = focus[2] + (i / 4 - 1) * 150 * 256;
            for (std::size_t k = 3; k < 6; ++k) p.axes[k].value = static_cast<std::int32_t>(120 - 30 * (k - 3)) << 8;
            p.lifetime = 60000;
            ps.lists[pt::Particles::HEAT].push_back(pt::ParticleEntry::spawn(p));
        }
        auto& images = world.resource_mut<engine::Assets<engine::Image>>();
        auto& meshes = world.resource_mut<engine::Assets<engine::Mesh>>();
        auto& materials = world.resource_mut<engine::Assets<engine::Material>>();
        const auto spawn = [&](auto marker, engine::BlendMode blend) {
            const fire::SpriteSet set = fire::sprite_set(meshes, materials, images, engine::Image::solid(16, 16, 220, 160, 90, 200), blend);
            commands.spawn(marker, engine::Mesh3d{set.mesh}, engine::MeshMaterial{set.material}, set.transform,
                           engine::NoFrustumCulling{});
        };
        spawn(fire::FireSprites{}, engine::BlendMode::Add);
        spawn(fire::TireSprites{}, engine::BlendMode::Mask);
        spawn(fire::ShardSprites{}, engine::BlendMode::Add);
        commands.insert_resource(std::move(ps));
        queue.apply(world);
    }

    // Every 3-D camera draws into the picture; the chase camera looks at the first kart from
    // behind and above.
    const auto target = world.resource_mut<engine::Assets<engine::Image>>().add(engine::Image::target(1280 / scale, 720 / scale));
    const glm::vec3 kart(static_cast<float>(focus[0]) / 25600.0f, static_cast<float>(focus[1]) / 25600.0f,
                         static_cast<float>(focus[2]) / 25600.0f);
    for (auto [camera, transform, follow] :
         engine::Query<engine::Camera, engine::Transform, engine::Opt<const drive::follow::ChaseCamera>>(world)) {
        if (std::holds_alternative<engine::WindowTarget>(camera.target) && camera.order > 1) continue;
        camera.target = engine::ImageTarget{target};
        if (follow != nullptr) {
            transform = engine::Transform::from_xyz(kart.x, kart.y + 3.0f, kart.z + 8.0f);
            transform.look_at(kart);
        }
    }
    world.resource_mut<engine::FixedTime>().overstep = engine::Duration(16'666'666);
    // The trail only takes the picture in its first frame and runs from the second, and the
    // software driver compiles each pass's pipeline at its first draw: four frames bring every
    // pass in, so the timed frames measure drawing, not compiling.
    const auto update = [&] {
        world.resource_mut<engine::RealTime>().elapsed = engine::Duration(0);
        app.update();
    };
    for (int i = 0; i < 4; ++i) update();
    std::size_t lenses = 0, posts = 0;
    for (auto _ : state) {
        update();
        benchmark::DoNotOptimize(renderer->read_image(target.id()));
    }
    for (auto [w] : engine::Query<const heat::HeatWarp>(world)) lenses = w.count;
    for (auto [p] : engine::Query<const engine::PostPasses>(world)) posts += p.passes.size();
    float keep = 0.0f;
    for (auto [t] : engine::Query<const clock::ClockTrail>(world)) keep = t.keep;
    state.counters["keep"] = static_cast<double>(keep);
    state.counters["lenses"] = static_cast<double>(lenses);
    state.counters["passes"] = static_cast<double>(posts);
}
// Arguments: the pixel scale, and the screen effects: 1 every one (the heat lenses and the clock
// trail), 0 none (the reference), 2 the heat shimmer alone, 3 the clock trail alone.
BENCHMARK(BM_RaceSceneFrame)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({1, 2})
    ->Args({1, 3})
    ->Args({3, 1})
    ->Args({3, 0})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
