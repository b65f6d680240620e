/*
 * Builds the local player's kart and marks its entities so that they can be replaced without
 * rebuilding the track. build_kart_scene lists the scene's entities, runs spawn_kart_parts as a
 * one-shot system and marks whatever is new. spawn_kart_parts takes the kart's state from one of
 * three places: none without a drive, a temporary starting record before the race is set up, or
 * the running race's record for the local slot.
 */
#include "client/scene/kart_scene.hpp"

#include <numbers>
#include <set>

#include "client/drive/drive.hpp"
#include "client/drive/tick.hpp"
#include "client/kart/assembly.hpp"
#include "client/scene/rebuild.hpp"
#include "client/common/scene.hpp"
#include "engine/render/plugin.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace client::scene {
namespace {

// Keeps the registered system's id in the world, so that later builds run the same system instead
// of registering another.
struct KartSystem {
    engine::SystemId id;
};

}  // namespace

engine::Transform kart_start(const loader::level::Level& level) {
    const loader::level::StartSlot& s = level.starts[0];
    engine::Transform t = engine::Transform::from_xyz(static_cast<float>(s.pos.x) * 0.01f, static_cast<float>(s.pos.y) * 0.01f,
                                                      static_cast<float>(s.pos.z) * 0.01f);
    // This is half the turning angle, as a quaternion needs, with 4096 units to a full turn; the
    // added pi/4 is therefore a quarter turn. A rot.y of 1024 gives pi/4 + pi/4 = pi/2, a kart
    // turned by half a turn.
    const float a = static_cast<float>(s.rot.y) * std::numbers::pi_v<float> / 4096.0f + std::numbers::pi_v<float> / 4.0f;
    t.rotation = glm::quat(std::cos(a), 0.0f, std::sin(a), 0.0f);
    return t;
}

void spawn_kart_parts(engine::World& world, engine::Ctx& ctx) {
    const auto* level = world.try_resource<LoadedLevel>();
    const auto* vram = world.try_resource<LevelVram>();
    const auto* models = world.try_resource<RacerModels>();
    if (level == nullptr || vram == nullptr || models == nullptr) return;
    const auto* tyres = world.try_resource<TireIcons>();
    const auto* icons = world.try_resource<KartIcons>();
    const race::KartSim* sim = nullptr;
    std::uint64_t slot = 0;
    // The race is set up by the drive tick's first step, which waits for the scene to be whole; until
    // then the kart stands as the race will start it, and the set-up gives it a fresh record.
    std::optional<race::KartSim> starting;
    if (const auto* drive = world.try_resource<drive::Drive>()) {
        const auto* session = world.try_resource<drive::RaceSession>();
        if (session == nullptr || !session->rollback) {
            race::KartSetup setup;
            setup.anim_num_frames = drive->anim_num_frames;
            setup.character = static_cast<std::uint8_t>(drive->racer & 15);
            starting = race::KartSim::make(level->level, 0, setup);
            // The record is declared outside this block because sim points into it until
            // spawn_kart is called at the end.
            sim = &*starting;
        }
    }
    // With a drive present, sim is still null only if the block above found a session with a
    // rollback, which is why neither is tested again here.
    if (world.contains_resource<drive::Drive>() && sim == nullptr) {
        const auto* session = world.try_resource<drive::RaceSession>();
        const race::Race& race = session->rollback->race();
        slot = session->rollback->local_slot().value_or(0);
        // Slots count from 0, so slot 2 in a race of two karts is already past the end.
        if (slot >= race.karts.size()) {
            util::log::get("client::kart").warn("the local slot {} is past the race's {} karts; no kart is built", slot,
                                                race.karts.size());
            return;
        }
        sim = &race.karts[slot];
    }
    kart::KartAssets a{ctx.commands(), world.resource_mut<engine::Assets<engine::Image>>(),
                       world.resource_mut<engine::Assets<engine::Mesh>>(),
                       world.resource_mut<engine::Assets<engine::Material>>(), vram->vram};
    if (icons != nullptr) {
        a.shadow_icons = icons->shadow;
        a.tiremark_icon = icons->tiremark;
        a.smoke_icon = icons->smoke;
    }
    a.payload = vram->dram.payload;
    // The whole set when start-up made it; a scene without some of it shows the kart without
    // those effects.
    std::string missing;
    if (auto whole = kart::fetch_kart_assets(world, ctx.commands(), &missing)) {
        a.flame_models = std::move(whole->flame_models);
        a.masks = std::move(whole->masks);
        a.shields = std::move(whole->shields);
    } else if (!ctx.local<bool>()) {
        ctx.local<bool>() = true;
        util::log::get("client::kart").debug("the kart is built without all its effects: Resource does not exist: KartAssets{}",
                                             missing);
    }
    static const std::vector<loader::icon::Icon> none;
    kart::spawn_kart(a, models->models, tyres != nullptr ? tyres->icons : none, kart_start(level->level), true, slot, sim);
}

void build_kart_scene(engine::World& world) {
    const auto listed = collect_scene_entities(world);
    // Taken before the run, this set is what separates the kart from the rest: an entity found
    // afterwards but not in it came from spawn_kart_parts. Listing the scene only after the run
    // would mark the track as kart too.
    const std::set<engine::Entity> before(listed.begin(), listed.end());
    if (!world.contains_resource<KartSystem>()) {
        world.insert_resource(KartSystem{world.register_system(&spawn_kart_parts)});
    }
    world.run_system(world.resource<KartSystem>().id);
    for (const engine::Entity e : collect_scene_entities(world)) {
        if (!before.contains(e)) world.insert(e, KartScene{});
    }
}

}  // namespace client::scene
