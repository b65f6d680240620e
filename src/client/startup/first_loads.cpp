/*
 * Loads the configured racer and cuts the shared pictures and models out of racer 0's pack before
 * the app exists. load_startup_pack reads and parses the pack, fills a VRAM picture, and hands
 * both to take_pack, which builds the fonts from the picture and the models from the pack. The
 * helpers return errors as values; take_pack and read_startup_pack turn them into panics. Only the
 * choice of racer has a fallback, since a configured racer that fails gives way to racer 0.
 */
#include "client/startup/first_loads.hpp"

#include <fmt/format.h>

#include "client/data/assets.hpp"
#include "client/data/racer_names.hpp"
#include "loader/icon.hpp"
#include "render/place.hpp"
#include "util/panic.hpp"

namespace client::first_loads {
namespace {

// Unwraps a result at the point where start-up cannot go on without it; `what` becomes the start
// of the panic text.
template <class T>
T expect(util::Result<T> r, std::string_view what) {
    if (!r) util::panic(fmt::format("{}: {:?}", what, r.error()));
    return std::move(*r);
}

// A fresh parse of the pack's model list for one group of models.
util::Result<std::vector<loader::model::Model>> model_list(const loader::dram::Dram& pack) {
    return loader::model::parse_model_list(pack.payload);
}

// Names a missing model by its id in hexadecimal, so id 59 reads "the pack has no model 0x3b". The
// list is passed by reference and shared by successive calls of one group.
util::Result<loader::model::Model> take(std::vector<loader::model::Model>& models, std::int16_t id) {
    auto model = render::take_pack_model(models, id);
    if (!model) return util::fail("the pack has no model {:#x}", id);
    return model;
}

// Slot i of the result holds the model of ids[i]. The first id that is missing ends the whole
// group with its error, so a partly filled array is not returned.
template <std::size_t N>
util::Result<std::array<loader::model::Model, N>> take_all(const loader::dram::Dram& pack,
                                                           const std::array<std::int16_t, N>& ids) {
    auto models = TRY(model_list(pack));
    std::array<loader::model::Model, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = TRY(take(models, ids[i]));
    return out;
}

util::Result<std::vector<render::hud_icons::IconImage>> big_digits(const loader::dram::Dram& pack) {
    auto models = TRY(model_list(pack));
    auto model = render::take_pack_model(models, BIG_DIGITS_MODEL);
    if (!model) return util::fail("the pack has no big1");
    return render::place::render_big_digits(model->lods);
}

// Fills `out` in place, so an error can leave earlier slots filled; take_pack panics in that case
// and drops them.
util::Result<void> weapons(const loader::dram::Dram& pack, PackLoads& out) {
    auto models = TRY(model_list(pack));
    for (std::size_t i = 0; i < WEAPON_MODELS.size(); ++i) {
        // The slot follows the position in WEAPON_MODELS, not the id: model 38 is at index 6, so
        // when it is absent weapons[6] stays empty and the loop goes on.
        const std::int16_t id = WEAPON_MODELS[i];
        auto model = take(models, id);
        if (model) out.weapons[i] = *std::move(model);
        else if (id != CRATE_EXPLOSION_MODEL) return std::unexpected(model.error());
    }
    // An absent model is no error here; the field just stays empty.
    if (auto zinglor = render::take_pack_model(models, ZINGLOR_MODEL)) out.zinglor = *std::move(zinglor);
    return {};
}

util::Result<loader::model::Model> pomru(const loader::dram::Dram& pack) {
    auto models = TRY(model_list(pack));
    auto model = render::take_pack_model(models, POMRU_MODEL);
    if (!model) return util::fail("the pack has no fruitdisp");
    return model;
}

}  // namespace

std::uint32_t configured_racer(const config::Config& config) {
    // The bound also keeps RACER_NAMES[racer] in range in load_start_racer. With 16 names, 15 is
    // accepted and 16 gives racer 0.
    if (config.character && *config.character < RACER_NAMES.size()) return *config.character;
    return 0;
}

StartRacer load_start_racer(const config::Config& config, const loader::prepared::DiscFiles& files, std::ostream& err) {
    const std::uint32_t racer = configured_racer(config);
    // Racer 0 skips this attempt: it is the fallback itself, so there is nothing else to turn to.
    if (racer != 0) {
        auto pack = assets::read_racer(racer, files);
        if (pack) return {racer, *std::move(pack)};
        err << fmt::format("The saved racer, {}, could not be loaded, so {} drives: {}\n", RACER_NAMES[racer],
                           RACER_NAMES[0], pack.error());
        err.flush();
    }
    return {0, assets::load_racer(0, files)};
}

loader::dram::Dram read_startup_pack(const loader::prepared::DiscFiles& files) {
    const auto file = loader::prepared::PreparedFile::pack(0);
    auto bytes = loader::prepared::read(files, file);
    if (!bytes) util::panic(fmt::format("{}: {}", file.name(), bytes.error()));
    return expect(loader::dram::Dram::parse(*bytes), "parse racer pack");
}

PackLoads take_pack(const loader::dram::Dram& pack, const loader::vram::Vram& vram) {
    PackLoads out;
    // Both font atlases are cut from these icon groups, so they are parsed once and first.
    const auto groups = expect(loader::icon::icon_groups_at_start(pack.payload), "parse racer pack icons");

    auto big = render::font::build_font_atlas(false, groups, vram);
    auto small = render::font::build_font_atlas(true, groups, vram);
    if (!big || !small) util::panic("racer pack has the fonts");
    out.big_font = *std::move(big);
    out.small_font = *std::move(small);

    out.big_digits = expect(big_digits(pack), "racer pack has the big digits");
    {
        // This panic covers only a list that does not parse; without the model, crate_explosion
        // stays empty. The list is parsed again in weapons, which wants model 38 too.
        auto models = expect(model_list(pack), "racer pack has the crate explosion");
        if (auto m = render::take_pack_model(models, CRATE_EXPLOSION_MODEL)) out.crate_explosion = *std::move(m);
    }
    out.masks = expect(take_all(pack, MASK_MODELS), "racer pack has the masks");
    out.shields = expect(take_all(pack, SHIELD_MODELS), "racer pack has the shields");
    // A result without a value has nothing for expect to move out, so the same text is put
    // together by hand.
    if (auto done = weapons(pack, out); !done) util::panic(fmt::format("racer pack has the weapons: {:?}", done.error()));
    out.pomru = expect(pomru(pack), "racer pack has the fruit");
    return out;
}

PackLoads load_startup_pack(const loader::prepared::DiscFiles& files) {
    const loader::dram::Dram pack = read_startup_pack(files);
    // Only the shared pictures: the pack's icons and models sample nothing of a track.
    loader::vram::Vram vram = loader::vram::new_vram();
    // Must come before take_pack, which reads the font pictures out of `vram`.
    assets::upload_shared_vram(vram, files);
    return take_pack(pack, vram);
}

}  // namespace client::first_loads
