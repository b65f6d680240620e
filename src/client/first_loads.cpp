/*
 * Settles which racer and title start-up uses and loads the startup racer pack, stopping the
 * program if that pack cannot be had.
 */
#include "client/first_loads.hpp"

#include <fmt/format.h>

#include "client/racer_names.hpp"
#include "util/panic.hpp"

namespace client::first_loads {

std::uint32_t configured_racer(const config::Config& config) {
    if (config.character && *config.character < RACER_NAMES.size()) return *config.character;
    return 0;
}

std::string window_title(std::string_view track_name, std::uint32_t racer) {
    // An index past the name table falls back to the first name, so the table is never read out of
    // range.
    const std::string_view name = racer < RACER_NAMES.size() ? RACER_NAMES[racer] : RACER_NAMES[0];
    return fmt::format("brumak: {}, {}", track_name, name);
}

loader::dram::Dram read_startup_pack(const loader::prepared::DiscFiles& files) {
    const auto file = loader::prepared::PreparedFile::pack(0);
    auto bytes = loader::prepared::read(files, file);
    // The dereference of the result further down relies on panic not returning; the same holds for
    // the parse below.
    if (!bytes) util::panic(fmt::format("{}: {}", file.name(), bytes.error()));
    auto pack = loader::dram::Dram::parse(*bytes);
    if (!pack) util::panic(fmt::format("parse racer pack: {}", pack.error()));
    return std::move(*pack);
}

}  // namespace client::first_loads
