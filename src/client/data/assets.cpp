/*
 * Turns prepared disc files and catalogue maps into the data of a race. `load_level` copies a
 * track out of the catalogue, paints its textures and the shared ones into a fresh VRAM and amends
 * the bot paths. `read_racer` parses a racer's body file and pack and hands failures back as text,
 * while `load_racer` ends the program with that same text. The level side has no such softer form:
 * its failures go through `expect`, `expect_done` or a direct panic.
 */
#include "client/data/assets.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "client/data/disc.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace client::assets {
namespace {

spdlog::logger& log() { return util::log::get("client::assets"); }

// Unwraps a result by moving the value out, or panics with the step's name followed by the error's
// debug form.
template <class T>
T expect(util::Result<T> r, std::string_view what) {
    if (!r) util::panic(fmt::format("{}: {:?}", what, r.error()));
    return std::move(*r);
}

void expect_done(util::Result<void> r, std::string_view what) {
    if (!r) util::panic(fmt::format("{}: {:?}", what, r.error()));
}

}  // namespace

std::vector<std::uint8_t> read_disc_file(const DiscFiles& files, const PreparedFile& file) {
    auto bytes = loader::prepared::read(files, file);
    if (!bytes) util::panic(fmt::format("{}: {}", file.name(), bytes.error()));
    return std::move(*bytes);
}

void upload_shared_vram(loader::vram::Vram& vram, const DiscFiles& files) {
    const auto bytes = read_disc_file(files, PreparedFile::shared_vrm());
    const auto images = expect(loader::vram::parse_vram_file(bytes), "parse shared VRAM file");
    for (const auto& image : images) expect_done(image.upload(vram), "upload shared VRAM image");
}

LoadedTrack load_level(maps::TrackId id, const maps::TrackCatalogue& cat, const DiscFiles& files,
                       const loader::nav_amend::NavAmendments& amendments) {
    const auto map = cat.find_map(id);
    if (!map) {
        // The top bit of an id tells a map of the tracks folder from one of the game's own tracks,
        // and the two need different advice: 0x80000003 is reported as absent from the folder, 3
        // as a map to be made from the disc again.
        if (id & 0x80000000u) util::panic(fmt::format("map {:#x} is not in the tracks folder", id));
        util::panic(fmt::format("the map of the game's track {} is missing: it is made from the disc when the client starts "
                                "(delete the folder of the maps made from the disc to make them again)",
                                id));
    }
    // The check spares the name lookup when debug messages are off.
    if (log().should_log(spdlog::level::debug)) {
        log().debug("level {:#x} ({}): loaded from its track file", id, maps::track_name(id, cat));
    }
    LoadedTrack out{map->level, map->dram, loader::vram::new_vram()};
    for (const auto& image : map->vram_images) expect_done(image.upload(out.vram), "upload VRAM image");
    // The shared rectangles go last: where the two overlap, the shared texels stay.
    upload_shared_vram(out.vram, files);
    // Amends the copy in `out`, not the catalogue's map. An amendment that cannot be applied costs
    // only a warning, and the level still loads.
    for (const std::string& text : loader::nav_amend::apply(amendments, id, out.level.nav_paths)) {
        log().warn("level {:#x}: a bot path amendment is left out: {}", id, text);
    }
    return out;
}

LoadedTrack load_level(maps::TrackId id) {
    return load_level(id, maps::catalogue(), client::disc::located(), loader::nav_amend::builtin());
}

util::Result<RacerPack> read_racer(std::uint32_t racer, const DiscFiles& files) {
    // The texts are those of a panic over the racer's files: the step, then the error's debug form.
    const auto in = [](std::string_view what, const auto& r) -> util::Result<void> {
        if (!r) return util::fail("{}: {:?}", what, r.error());
        return {};
    };
    // A file changed or removed while the game runs, with no image to make it again from, is
    // refused like one that does not parse: the pick of a racer must not end the game.
    const auto read = [&](const PreparedFile& file) -> util::Result<std::vector<std::uint8_t>> {
        auto bytes = loader::prepared::read(files, file);
        if (!bytes) return util::fail("{}: {}", file.name(), bytes.error());
        return bytes;
    };
    RacerPack out;
    // The parse steps run one after the other, and `TRY` returns the first failure, so later steps
    // can rely on the earlier results holding a value.
    const auto body_file = loader::dram::Dram::parse(TRY(read(PreparedFile::racer(racer))));
    TRY(in("parse DRAM file", body_file));
    auto model = loader::model::Model::parse(body_file->payload, 0);
    TRY(in("parse racer model", model));
    out.model = *std::move(model);
    const auto pack = loader::dram::Dram::parse(TRY(read(PreparedFile::pack(racer))));
    TRY(in("parse racer pack", pack));
    const auto icons = loader::icon::icons_at_start(pack->payload);
    TRY(in("parse racer pack icons", icons));
    auto groups = loader::icon::icon_groups_at_start(pack->payload);
    TRY(in("parse racer pack icons", groups));

    // Racer 15 is exempt from the tire group and keeps an empty list; for the others a pack
    // without group 0 is an error. The error text names the condition that did not hold.
    if (racer != 15) {
        const auto tires = std::find_if(groups->begin(), groups->end(), [](const auto& g) { return g.id == 0; });
        if (tires == groups->end()) return util::fail("racer pack has the tire icon group");
        out.tire_icons = std::move(tires->icons);
    }
    // An icon that is not found gives an empty optional, so missing shadow or tiremark icons do
    // not fail the load. The smoke icon below is just as optional.
    const auto icon_with = [&](std::uint32_t global) -> std::optional<loader::icon::Icon> {
        const auto it = std::find_if(icons->begin(), icons->end(), [&](const auto& i) { return i.id == global; });
        return it == icons->end() ? std::nullopt : std::optional(*it);
    };
    out.shadow_icons = {icon_with(0), icon_with(1)};
    const auto smoke = std::find_if(groups->begin(), groups->end(), [](const auto& g) { return g.id == 1; });
    if (smoke != groups->end() && !smoke->icons.empty()) out.smoke_icon = smoke->icons.front();
    out.tiremark_icon = icon_with(47);

    auto models = loader::model::parse_model_list(pack->payload);
    TRY(in("parse racer pack", models));
    for (auto& m : *models) {
        // The unsigned 16-bit cast tests both ends of the range at once: 44 gives 0 and 51 gives
        // 7, while 43 wraps to 65535 and 52 gives 8, so both are left out.
        if (static_cast<std::uint16_t>(m.id - 44) < 8) out.flame_models.push_back(std::move(m));
    }
    // The pack may list the models in another order, so they are sorted by id before use.
    std::stable_sort(out.flame_models.begin(), out.flame_models.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    if (out.flame_models.size() != 8)
        return util::fail("racer pack has the turbo models: {:?}", fmt::format("{} turbo models", out.flame_models.size()));
    return out;
}

RacerPack load_racer(std::uint32_t racer, const DiscFiles& files) {
    auto pack = read_racer(racer, files);
    if (!pack) util::panic(pack.error());
    return *std::move(pack);
}

RacerPack load_racer(std::uint32_t racer) { return load_racer(racer, client::disc::located()); }

}  // namespace client::assets
