#include "client/scene/control.hpp"
// Before the lobby's network headers, whose system headers define names the simulation uses.
#include "client/scene/race_setup.hpp"

#include <algorithm>

#include "client/data/assets.hpp"
#include "client/data/config.hpp"
#include "client/data/racer_names.hpp"
#include "client/common/window_title.hpp"
#include "client/scene/loading.hpp"
#include "client/common/lobby.hpp"
#include "client/data/maps.hpp"
#include "client/scene/kart_scene.hpp"
#include "client/scene/racer_pack.hpp"
#include "client/scene/rebuild.hpp"
#include "client/common/toast.hpp"
#include "engine/ecs/query.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/window/window.hpp"
#include "util/log.hpp"

namespace client::scene {

ControlDecision decide_scene(const ControlInputs& in) {
    ControlDecision d;
    const bool in_lobby_race = in.lobby_track.has_value();
    const bool picked_offline = in.picked_track.has_value() && !in_lobby_race;
    std::optional<TrackId> before = picked_offline ? std::nullopt : in.before;

    // While a lobby race exists or a lobby is connected the level keys wait, and the track shown
    // before the first lobby race is kept to return to once the lobby is left.
    bool restore_before = false;
    std::int32_t level_step = 0;
    if (in_lobby_race) {
        d.before = *in.lobby_track == in.current ? before : (before ? before : std::optional<TrackId>(in.current));
    } else if (in.connected) {
        d.before = before;
    } else {
        restore_before = before.has_value();
        level_step = in.level_step;
    }

    const std::int64_t racer_step =
        in.picked_racer && !in_lobby_race ? std::int64_t{*in.picked_racer} - std::int64_t{in.racer} : 0;
    const bool to_lobby = in.have_map && in_lobby_race && *in.lobby_track != in.current;
    const bool restore = restore_before && *before != in.current;
    const bool pick = picked_offline && *in.picked_track != in.current;
    if (!to_lobby && !restore && !pick && racer_step == 0 && level_step == 0) {
        d.racer = in.racer;
        return d;
    }
    d.act = true;
    if (to_lobby) {
        d.target = *in.lobby_track;
    } else if (restore) {
        d.target = *before;
    } else if (pick) {
        d.target = *in.picked_track;
    } else {
        const auto it = std::find(in.tracks.begin(), in.tracks.end(), in.current);
        const std::int64_t i = it == in.tracks.end() ? 0 : it - in.tracks.begin();
        const auto n = static_cast<std::int64_t>(in.tracks.size());
        d.target = in.tracks[static_cast<std::size_t>((((i + level_step) % n) + n) % n)];
    }
    d.racer = static_cast<std::uint32_t>((std::int64_t{in.racer} + racer_step) & 15);
    d.racer_changed = racer_step != 0;
    return d;
}

namespace {

// A loading in progress, or a lobby race's screen still sliding in, holds the scene as it is; the
// picks stay pending until then.
bool held(engine::World& world) {
    if (world.contains_resource<loading::Loading>()) return true;
    for (auto [screen] : engine::Query<const loading::LoadingScreen>(world))
        if (!screen.leaving && screen.offset > 500.0f) return true;
    return false;
}

// A lobby race about to be shown first puts its loading screen up; the switch waits until the
// flag covers the window.
bool put_up_race_screen(engine::World& world) {
    auto* l = world.try_resource<lobby::Lobby>();
    if (l == nullptr || !l->race || l->to_load != l->race->track) return false;
    l->to_load.reset();
    loading::show_loading_screen(world, 1, 2.0f, 6300.0f);
    return true;
}

}  // namespace

void update_scene(engine::World& world) {
    if (held(world) || put_up_race_screen(world)) return;
    const auto& keys = world.resource<engine::input::Keyboard>();
    const auto& config = world.resource<config::Config>();
    const auto any = [&](config::Control c) {
        return std::any_of(config.controls[c].begin(), config.controls[c].end(), [&](engine::KeyCode k) { return keys.just_pressed(k); });
    };
    ControlInputs in;
    in.level_step = (any(config::Control::NextLevel) ? 1 : 0) - (any(config::Control::PreviousLevel) ? 1 : 0);
    if (auto* before = world.try_resource<LevelBeforeRace>()) in.before = before->track;
    world.remove_resource<LevelBeforeRace>();
    Picked& picked = world.resource_mut<Picked>();
    in.picked_racer = std::exchange(picked.racer, std::nullopt);
    in.picked_track = std::exchange(picked.track, std::nullopt);
    in.current = world.resource<CurrentTrack>().id;
    if (const auto* l = world.try_resource<lobby::Lobby>()) {
        if (l->race) {
            in.lobby_track = static_cast<TrackId>(l->race->track);
            in.have_map = maps::has_map(*in.lobby_track, l->race->map_hash);
        }
        in.connected = l->net.has_value();
    }
    SceneChoice choice = world.resource<SceneChoice>();
    in.racer = choice.racer;
    // The level keys step over the game tracks left out: they have no map to load.
    const std::vector<TrackId> tracks = maps::raceable_track_ids();
    in.tracks = tracks;
    const ControlDecision d = decide_scene(in);
    world.insert_resource(LevelBeforeRace{d.before});
    if (!d.act) return;
    // A racer is taken, told to the lobby and saved only once its files have loaded: a choice
    // that cannot load stays out of the settings, or it would end every later start the same way.
    std::uint32_t racer = d.racer;
    bool racer_changed = d.racer_changed;
    std::optional<assets::RacerPack> pack;
    if (racer_changed) {
        if (const auto* source = world.try_resource<RacerSource>(); source != nullptr && source->load) {
            auto loaded = source->load(racer);
            if (loaded) {
                pack = *std::move(loaded);
            } else {
                const std::string name(RACER_NAMES[racer]);
                util::log::get("client::scene").warn("{} could not be loaded: {}", name, loaded.error());
                world.write(toast::Toast{fmt::format("{} could not be loaded:\n{}", name, loaded.error()), 4000,
                                         {1.0f, 0.4f, 0.4f}, 28.0f});
                racer = in.racer;
                racer_changed = false;
            }
        }
    }
    if (!racer_changed && d.target == in.current) return;
    choice.racer = racer;
    world.insert_resource(choice);
    if (racer_changed) {
        // The lobby hears of this player's new racer.
        if (const auto* l = world.try_resource<lobby::Lobby>(); l && l->net)
            l->net->send({net::NetCommand::SetCharacter{static_cast<std::uint8_t>(racer)}});
        if (auto* config = world.try_resource<config::Config>(); config != nullptr && config->character != racer) {
            config->character = racer;
            if (auto saved = config->save(); !saved) fmt::print(stderr, "{}\n", saved.error());
        }
    }
    if (d.target != in.current) {
        assets::LoadedTrack track = assets::load_level(d.target);
        despawn_entities(world, collect_scene_entities(world));
        world.insert_resource(LoadedLevel{std::move(track.level), d.target});
        world.insert_resource(LevelVram{std::move(track.dram), std::move(track.vram)});
        if (pack) insert_racer_pack(world, *std::move(pack));
        world.insert_resource(CurrentTrack{d.target});
        const auto* models = world.try_resource<RacerModels>();
        if (models != nullptr && !models->models.empty()) {
            insert_drive(world, world.resource<LoadedLevel>().level, models->models[0], racer, choice.race);
        }
        run_scene_system(world, choice.race);
        world.write(toast::Toast{fmt::format("Track: {}", maps::track_name(d.target)), 2500, {1.0f, 1.0f, 1.0f}, 28.0f});
    } else if (pack) {
        // A new racer on the same track: only the karts are built again; a running race goes on
        // with the new racer in it.
        std::vector<engine::Entity> karts;
        for (auto [e] : engine::Query<engine::Entity, engine::With<KartScene>>(world)) karts.push_back(e);
        despawn_entities(world, std::move(karts));
        insert_racer_pack(world, *std::move(pack));
        if (world.contains_resource<drive::Drive>()) set_racers(world, racer);
        build_kart_scene(world);
    }
    // The new scene is spawned over the next frames; the race stands still until it is whole.
    loading::begin_loading(world);
    const std::string title = first_loads::window_title(maps::track_name(d.target), racer);
    if (auto* window = world.try_resource<engine::Window>()) window->title = title;
}

}  // namespace client::scene
