/*
 * Hands the maps of finished import jobs to the track catalogue and reports the outcomes as
 * toasts. The finishing system polls the job list once per run and calls finish_import from there,
 * so the add to the catalogue happens in the system and not in the pool task.
 */
#include "client/tracks/imports.hpp"

#include <fmt/format.h>

#include "client/data/data_dir.hpp"
#include "client/tracks/drop_map.hpp"
#include "engine/render/color.hpp"
#include "util/log.hpp"

namespace client::maps {
namespace {

constexpr std::uint64_t TOAST_MS = 5000;

toast::Toast failed(std::string_view name, std::string_view error) {
    return toast::Toast{fmt::format("{}: {}", name, error), TOAST_MS, {1.0f, 0.4f, 0.4f}, 28.0f};
}

}  // namespace

toast::Toast finish_import(std::string_view name, util::Result<map::Map> result, TrackCatalogue& cat,
                           const std::filesystem::path& custom_dir) {
    if (!result) return failed(name, result.error());
    // Copied before the result is moved away; the log line and the toast still need the name.
    const std::string map_name = result->name;
    const auto added = add_custom_track(*std::move(result), cat, custom_dir);
    if (!added) return failed(name, added.error());
    // Looked up after the add, using the id it returned, which is also there for a track the
    // catalogue already had.
    const std::string slug = track_slug(added->id, cat);
    util::log::get("client::drop_map")
        .info("custom track {} ({:#x}, {}): {}", map_name, added->id, slug, added->added ? "added" : "already there");
    // Given in linear light; the toast takes sRGB.
    const float light = engine::LinearRgba::linear_to_srgb(0.4f);
    return toast::Toast{fmt::format("{} track {}\n] steps to it; /cup create can use {}", added->added ? "Added" : "Already have",
                                    map_name, slug),
                        TOAST_MS, {light, 1.0f, light}, 28.0f};
}

toast::Toast finish_import(std::string_view name, util::Result<map::Map> result) {
    return finish_import(name, std::move(result), catalogue(), custom_tracks_dir());
}

}  // namespace client::maps

namespace client::drop_map {

void finish_imports(engine::Ctx& ctx) {
    const auto* importing = ctx.try_res<Importing>();
    // Returning early keeps the mutable borrow of Importing to runs with imports under way.
    if (importing == nullptr || importing->entries.empty()) return;
    for (auto& t : maps::poll_imports(ctx.res_mut<Importing>().entries)) ctx.write(std::move(t));
}

}  // namespace client::drop_map
