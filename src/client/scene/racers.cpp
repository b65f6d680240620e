/*
 * Turns the characters of a lobby race into set-up entries and karts in the loaded scene. The
 * `load_racers` system returns early until the race's track is loaded and the kart assets are
 * there, then does its work once per race and notes that in `race.loaded`. Reading goes through a
 * callback, and the overload without one supplies `read_racer_assets` on the located disc. The
 * slot number ties the results together: players come first and bots after them, both in the
 * entries and in the spawned karts.
 */
#include "client/scene/racers.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "client/data/assets.hpp"
#include "client/data/disc.hpp"
#include "client/drive/drive.hpp"
#include "client/kart/assembly.hpp"
#include "client/common/pose.hpp"
#include "client/scene/loading.hpp"
#include "client/common/lobby.hpp"
#include "client/common/scene.hpp"
#include "client/common/toast.hpp"
#include "loader/icon.hpp"
#include "race/race.hpp"
#include "util/panic.hpp"

namespace client::assets {
namespace {

template <class T>
T expect(util::Result<T> r, std::string_view what) {
    // A failed step ends the program with its name and error, so the callers get a plain value and
    // need no error path.
    if (!r) util::panic(fmt::format("{}: {:?}", what, r.error()));
    return std::move(*r);
}

void despawn_lobby_karts(engine::World& world, engine::Commands& commands) {
    // Karts that also carry `drive::Kart` are passed over, so the drive's own kart outlives this
    // clean-up.
    for (auto [e] : engine::Query<engine::Entity, engine::With<kart::KartSlot>, engine::Without<drive::Kart>>(world))
        commands.despawn_with_descendants(e);
}

// The set-up entry of a racer: its character and the frame counts of the first eight animations
// of its body's first part (zeros for a body without parts).
race::KartSetup racer_entry(std::uint8_t character, const loader::model::Model& body) {
    race::KartSetup setup;
    setup.character = character;
    if (!body.lods.empty()) {
        const auto& animations = body.lods[0].animations;
        for (std::size_t i = 0; i < 8 && i < animations.size(); ++i) setup.anim_num_frames[i] = animations[i].frame_count;
    }
    return setup;
}

bool has_bot_paths(const loader::level::Level& level) {
    // A path of one frame or none leads nowhere, so at least one path needs two frames or more.
    return std::any_of(level.nav_paths.begin(), level.nav_paths.end(), [](const auto& p) { return p.frames.size() > 1; });
}

}  // namespace

RacerAssets read_racer_assets(const loader::prepared::DiscFiles& files, std::uint8_t character) {
    using loader::prepared::PreparedFile;
    RacerAssets out;
    const auto body = expect(loader::dram::Dram::parse(read_disc_file(files, PreparedFile::racer(character))), "parse DRAM file");
    out.model = expect(loader::model::Model::parse(body.payload, 0), "parse racer model");
    // Racer 15 returns before a pack is read and keeps an empty picture list.
    if (character == 15) return out;
    const auto pack = expect(loader::dram::Dram::parse(read_disc_file(files, PreparedFile::pack(character))), "parse racer pack");
    auto groups = expect(loader::icon::icon_groups_at_start(pack.payload), "parse racer pack icons");
    const auto tires = std::find_if(groups.begin(), groups.end(), [](const auto& g) { return g.id == 0; });
    if (tires == groups.end()) util::panic("racer pack has the tire icon group");
    out.tire_icons = std::move(tires->icons);
    return out;
}

void load_racers(engine::World& world, engine::Ctx& ctx, const RacerReader& read) {
    // While a loading screen is up nothing happens here, not even the despawn below.
    if (world.contains_resource<loading::Loading>()) return;
    auto* lobby = world.try_resource<lobby::Lobby>();
    if (lobby == nullptr) return;
    engine::Commands& commands = ctx.commands();
    if (!lobby->race) {
        despawn_lobby_karts(world, commands);
        return;
    }
    const auto* current = world.try_resource<scene::LoadedLevel>();
    lobby::LobbyRace& race = *lobby->race;
    // `loaded` makes the work below run once, and the track id keeps karts from being built
    // against a level that is not the race's.
    if (race.loaded || current == nullptr || current->id != race.track) return;
    auto& warned = ctx.local<bool>();
    auto assets = kart::fetch_kart_assets_or_warn(world, commands, warned, "load_racers");
    // Without the assets the next run tries again, since `loaded` is still false here.
    if (!assets) return;
    // Marked by hand only when the race is about to be altered, so runs that return above do not
    // flag the lobby as changed.
    world.mark_changed<lobby::Lobby>(ctx.this_run());

    race.loaded = true;
    despawn_lobby_karts(world, commands);
    race.player_entries.clear();
    race.bot_entries.clear();
    const loader::level::Level& level = current->level;
    // Clearing the bots before `racers` is built keeps them out of both the entries and the karts.
    if (!race.retail.characters.empty() && !has_bot_paths(level)) {
        race.retail.characters.clear();
        ctx.write(toast::Toast{NO_BOT_PATHS, 4000, {1.0f, 1.0f, 1.0f}, 28.0f});
    }

    const std::size_t players = race.characters.size();
    // With two players and three bots, slots 0 and 1 are players and slots 2 to 4 are bots.
    std::vector<std::uint8_t> racers = race.characters;
    racers.insert(racers.end(), race.retail.characters.begin(), race.retail.characters.end());
    // Lives for this run only: a new race reads every character again.
    std::map<std::uint8_t, RacerAssets> table;
    for (std::size_t slot = 0; slot < racers.size(); ++slot) {
        const std::uint8_t character = racers[slot];
        auto it = table.find(character);
        if (it == table.end()) it = table.emplace(character, read(character)).first;
        const RacerAssets& racer = it->second;
        const race::KartSetup entry = racer_entry(character, racer.model);
        (slot < players ? race.player_entries : race.bot_entries).push_back(entry);
        // Our own entry is already stored above, so this skips only the kart; moving it up would
        // shift the later entries.
        if (slot == race.own_slot && slot < players) continue;
        const race::KartSim sim = race::KartSim::make(level, slot, entry);
        (void)kart::spawn_kart(*assets, {racer.model}, racer.tire_icons, engine::Transform{}, false, slot, &sim);
    }
    // Comes last, when the entries are filled and the karts are queued.
    if (lobby->net) lobby->net->loaded();
}

void load_racers(engine::World& world, engine::Ctx& ctx) {
    // The disc is asked for only when a race's racers are read.
    load_racers(world, ctx, [](std::uint8_t character) { return read_racer_assets(disc::located(), character); });
}

}  // namespace client::assets
