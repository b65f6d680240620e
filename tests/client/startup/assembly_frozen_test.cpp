// A frozen race in the assembled application shows a still picture: what moves on from the race's
// last step (effects, objects, a fruit in flight, the level's animations) stands with the karts.
#include "assembly_fixture.hpp"

namespace {

using namespace client;
using namespace assembly_fixture;

// A frozen race shows a still picture: the exhaust smoke and spark lines, the particle sprites, the
// heat lenses, the race objects, the rolling hazards, the flash and the held weapon's glints stand
// at the last step as the karts do, however far the fixed clock has gone past it, and move on once
// the race does.
TEST(Assembly, AFrozenRaceHoldsWhatMovesOnFromItsLastStep) {
    // Updates of a third of a step: the fixed clock stands at changing places between its steps.
    assembly::Loads loads = hazard_ring_loads();
    loads.racer_body = support::racer_model();
    Assembled assembled(std::move(loads), engine::Duration{11'111'111});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    give_window(w);
    for (int i = 0; i < 60; ++i) app.update();
    ASSERT_TRUE(w.contains_resource<drive::Drive>());
    std::optional<engine::Entity> kart;
    for (auto [e, slot] : engine::Query<engine::Entity, const kart::KartSlot, engine::With<kart::KartMotion>>(w))
        if (slot.value == 0) kart = e;
    ASSERT_TRUE(kart);

    // A smoke quad and a spark line behind the kart, a fire sprite and a heat lens on it, all
    // moving; a race object's body between two poses; a flash fading.
    namespace pt = render::particles;
    pt::Particle puff;
    puff.mask = 0x27;  // position and scale
    puff.axes[5].value = 4096;
    for (std::size_t a = 0; a < 3; ++a) puff.axes[a].velocity = 2000;
    puff.lifetime = 1000;
    pt::Particle streak = puff;
    streak.flags = 0x1000 | 0x0080;
    pt::Particle lens = puff;
    lens.mask = 0x3F;  // position and the three radii: a heat lens
    for (std::size_t a = 3; a < 6; ++a) lens.axes[a].value = 40 << 8;
    const auto quad_mesh = [&] {
        engine::Mesh m;
        m.positions.assign(256, glm::vec3(0.0f));
        m.colors.assign(256, glm::vec4(0.0f));
        return w.resource_mut<engine::Assets<engine::Mesh>>().add(std::move(m));
    };
    const auto smoke_mesh = quad_mesh(), lines_mesh = quad_mesh();
    w.spawn(exhaust::Smoke{16, 16, 0, 0}, kart::Attached{*kart}, engine::Mesh3d{smoke_mesh}, engine::Transform{});
    w.spawn(exhaust::SparkLines{0}, kart::Attached{*kart}, engine::Mesh3d{lines_mesh}, engine::Transform{});
    const fire::SpriteSet set = fire::sprite_set(w.resource_mut<engine::Assets<engine::Mesh>>(),
                                                 w.resource_mut<engine::Assets<engine::Material>>(),
                                                 w.resource_mut<engine::Assets<engine::Image>>(),
                                                 *engine::Image::rgba(1, 1, {255, 255, 255, 255}), engine::BlendMode::Add);
    w.spawn(fire::FireSprites{}, engine::Mesh3d{set.mesh}, set.transform);
    std::optional<engine::Entity> object;
    const auto moving = [&] {
        w.resource_mut<drive::Particles>().entries = {{0, puff}, {0, streak}};
        auto& level = w.resource_mut<pt::Particles>();
        level.fire_width = level.fire_height = 16;
        level.lists[pt::Particles::FIRE] = {pt::ParticleEntry::spawn(puff)};
        const glm::vec3 at = w.get<engine::Transform>(*kart)->translation * 25600.0f;
        for (std::size_t a = 0; a < 3; ++a) lens.axes[a].value = static_cast<std::int32_t>(at[static_cast<glm::length_t>(a)]);
        level.lists[pt::Particles::HEAT] = {pt::ParticleEntry::spawn(lens)};
        w.resource_mut<flash::Flash>() = {4095, 3000};
        if (!object) return;
        auto& body = *w.get<projectile::Body>(*object);
        body.previous.translation = glm::vec3(0.0f);
        body.current.translation = glm::vec3(1.0f, 0.0f, 0.0f);
    };

    // What is shown, by name.
    using Picture = std::map<std::string, std::vector<glm::vec3>>;
    const auto picture = [&] {
        Picture p;
        const auto& meshes = w.resource<engine::Assets<engine::Mesh>>();
        p["smoke"] = meshes.get(smoke_mesh)->positions;
        p["spark lines"] = meshes.get(lines_mesh)->positions;
        p["fire sprites"] = meshes.get(set.mesh)->positions;
        for (auto [warp] : engine::Query<const heat::HeatWarp>(w))
            for (std::size_t i = 0; i < warp.count * heat::PER_LENS; ++i) p["heat lenses"].push_back(glm::vec3(warp.points[i]));
        if (const auto* t = object ? w.get<engine::Transform>(*object) : nullptr) p["race object"].push_back(t->translation);
        for (auto [rolling, t] : engine::Query<const props::Rolling, const engine::Transform>(w)) p["rolling hazards"].push_back(t.translation);
        for (auto [bg] : engine::Query<const engine::ui::BackgroundColor, engine::With<flash::Overlay>>(w))
            p["flash"].push_back(glm::vec3(bg.color.a));
        for (auto [image, visibility] : engine::Query<const engine::ui::ImageNode, const engine::Visibility, engine::With<client::weapon::Shine>>(w))
            if (visibility != engine::Visibility::Hidden) p["glints"].push_back(glm::vec3(image.color.r, image.color.g, image.color.b));
        return p;
    };
    const std::set<std::string> everything = {"smoke", "spark lines", "fire sprites", "heat lenses", "race object", "rolling hazards", "flash",
                                              "glints"};

    // Running, every one of them moves between two updates within a step; with ten fruit the
    // glints pulse.
    w.resource_mut<drive::RaceSession>().rollback->race_mut().karts.at(0).driver.num_pomrus = 10;
    moving();
    app.update();
    const Picture running = picture();
    app.update();
    const std::set<std::string> running_moved = moved(running, picture());
    for (const char* name : {"smoke", "spark lines", "fire sprites", "heat lenses", "rolling hazards", "glints"})
        EXPECT_TRUE(running_moved.count(name)) << name << " stood still in a running race";

    // Frozen in this update, the race's next step is held: from then on nothing steps the race
    // objects, so this one stays.
    w.write(command::Action{command::Fx{command::FxKind::Freeze, 1, 1.0f}});
    app.update();
    const std::uint32_t frame = w.resource<drive::RaceSession>().rollback->frame();
    object = w.spawn(projectile::Body{}, engine::Transform{});
    moving();
    for (int i = 0; i < 6; ++i) app.update();
    const Picture held = picture();
    std::set<std::string> shown;
    for (const auto& [name, points] : held)
        if (!points.empty()) shown.insert(name);
    EXPECT_EQ(shown, everything);
    for (int i = 0; i < 12; ++i) {
        app.update();
        EXPECT_EQ(moved(held, picture()), std::set<std::string>{}) << "update " << i << " of the frozen race";
    }
    EXPECT_EQ(w.resource<drive::RaceSession>().rollback->frame(), frame);
    w.write(command::Action{command::Fx{command::FxKind::Freeze, 0, 1.0f}});
    for (int i = 0; i < 3; ++i) app.update();
    EXPECT_GT(w.resource<drive::RaceSession>().rollback->frame(), frame);
    EXPECT_TRUE(moved(held, picture()).count("smoke"));
}

// A fruit picked up flies to the counter along its path by the fixed clock's overstep; held in
// flight, the race shows it where its last step left it, as the karts, however far the clock has
// gone past that step.
TEST(Assembly, AFrozenRaceHoldsAFruitInFlight) {
    // Updates of a third of a step: the fixed clock stands at changing places between its steps.
    Assembled assembled(race_loads(0), engine::Duration{11'111'111});
    hud::use_racer_pack_icons({}, {loader::icon::IconGroup{"fruit", 11, {support::HudVram::icon(1, "", 0, 0, 0, 12, 9)}}});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    give_window(w);
    for (int i = 0; i < 60; ++i) app.update();
    ASSERT_TRUE(w.contains_resource<drive::Drive>());
    const auto place = [&]() -> std::optional<glm::vec2> {
        for (auto [node, visibility] :
             engine::Query<const engine::ui::Node, const engine::Visibility, engine::With<pomru_icon::FlyingPomru>>(w))
            if (visibility != engine::Visibility::Hidden) return glm::vec2(node.left.value, node.top.value);
        return std::nullopt;
    };
    const auto in_flight = [&] {
        auto& driver = w.resource_mut<drive::RaceSession>().rollback->race_mut().karts.at(0).driver;
        driver.pickup_pomru_collected = 1;
        driver.pickup_pomru_cooldown = 3;
    };

    // Frozen from the next step on.
    w.write(command::Action{command::Fx{command::FxKind::Freeze, 1, 1.0f}});
    for (int i = 0; i < 3; ++i) app.update();
    const std::uint32_t frame = w.resource<drive::RaceSession>().rollback->frame();
    in_flight();
    for (int i = 0; i < 3; ++i) app.update();
    ASSERT_TRUE(place()) << "no fruit flew";
    const glm::vec2 held = *place();
    for (int i = 0; i < 12; ++i) {
        app.update();
        ASSERT_TRUE(place());
        EXPECT_LT(glm::distance(*place(), held), 1e-3f) << "update " << i << " of the frozen race";
    }
    EXPECT_EQ(w.resource<drive::RaceSession>().rollback->frame(), frame);
    // Running again, it flies on between two updates within a step.
    w.write(command::Action{command::Fx{command::FxKind::Freeze, 0, 1.0f}});
    app.update();
    in_flight();
    app.update();
    ASSERT_TRUE(place());
    const glm::vec2 running = *place();
    app.update();
    ASSERT_TRUE(place());
    EXPECT_GT(glm::distance(*place(), running), 0.01f);
}

// What steps by the fixed clock alone stands with a frozen race as the karts do: the level's
// animated textures and swaying vertices (the water keeps the same count), a crate's explosion and
// the spin of the counter's fruit; all go on once the race runs again.
TEST(Assembly, AFrozenRaceHoldsTheLevelsAnimationsAndExplosions) {
    const auto level = support::scene_level_spec();
    const auto scene = support::load_scene(level.desc, level.slots);
    assembly::Loads loads = race_loads(0);
    loads.level = scene::LoadedLevel{scene.level, 0};
    loads.vram = scene::LevelVram{scene.dram, support::scene_vram()};
    // Updates of a third of a step: a fixed step every third update, the clock between them.
    Assembled assembled(std::move(loads), engine::Duration{11'111'111});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    give_window(w);
    for (int i = 0; i < 60; ++i) app.update();
    ASSERT_TRUE(w.contains_resource<drive::Drive>());
    const engine::Entity blast = w.spawn(explosion::Explosion{{}, {}, 0, 30'000}, engine::Transform{});
    const engine::Entity counter = w.spawn(pomru_icon::PomruIcon{}, engine::Transform{});

    using Picture = std::map<std::string, std::vector<glm::vec4>>;
    const auto picture = [&] {
        Picture p;
        const auto& meshes = w.resource<engine::Assets<engine::Mesh>>();
        const auto add = [&](const char* name, const engine::Handle<engine::Mesh>& h) {
            const engine::Mesh* m = h ? meshes.get(h) : nullptr;
            if (m == nullptr) return;
            auto& out = p[name];
            for (const auto& v : m->positions) out.emplace_back(v, 0.0f);
            for (const auto& v : m->colors) out.push_back(v);
            for (const auto& v : m->uvs) out.emplace_back(v, 0.0f, 0.0f);
        };
        for (const auto& h : w.resource<animation::TextureAnims>().meshes) add("textures", h);
        for (const auto& h : w.resource<animation::VertexAnims>().meshes) add("vertices", h);
        p["explosion"].emplace_back(static_cast<float>(w.get<explosion::Explosion>(blast)->frame));
        const glm::quat c = w.get<engine::Transform>(counter)->rotation;
        p["counter"].emplace_back(c.x, c.y, c.z, c.w);
        return p;
    };
    const std::set<std::string> everything = {"textures", "vertices", "explosion", "counter"};

    // Running, every one of them moves within one step.
    for (int i = 0; i < 3; ++i) app.update();
    const Picture running = picture();
    for (int i = 0; i < 3; ++i) app.update();
    EXPECT_EQ(moved(running, picture()), everything) << "the fixture shows no animation of some";

    // Frozen from the next step on, through twelve updates of four steps and the clock between.
    w.write(command::Action{command::Fx{command::FxKind::Freeze, 1, 1.0f}});
    for (int i = 0; i < 3; ++i) app.update();
    const std::uint32_t frame = w.resource<drive::RaceSession>().rollback->frame();
    const Picture held = picture();
    for (int i = 0; i < 12; ++i) {
        app.update();
        EXPECT_EQ(moved(held, picture()), std::set<std::string>{}) << "update " << i << " of the frozen race";
    }
    EXPECT_EQ(w.resource<drive::RaceSession>().rollback->frame(), frame);

    w.write(command::Action{command::Fx{command::FxKind::Freeze, 0, 1.0f}});
    for (int i = 0; i < 6; ++i) app.update();
    EXPECT_GT(w.resource<drive::RaceSession>().rollback->frame(), frame);
    EXPECT_EQ(moved(held, picture()), everything);
}

}  // namespace
