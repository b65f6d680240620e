/*
 * Reads the racer pack on demand and keeps its icon and icon group tables in one process-wide
 * cache behind a mutex. Each table is filled by its own first request, so asking for both reads
 * the pack twice. The setters replace or drop the cached tables, and the next request fills
 * whatever is empty.
 */
#include "client/common/racer_pack.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "client/data/disc.hpp"
#include "util/panic.hpp"

namespace client::hud {

namespace {

struct Cache {
    std::mutex mutex;
    std::optional<loader::prepared::DiscFiles> files;
    std::optional<std::vector<loader::icon::Icon>> icons;
    std::optional<std::vector<loader::icon::IconGroup>> groups;
};
Cache& cache() {
    static Cache c;
    return c;
}

loader::dram::Dram read_pack(const loader::prepared::DiscFiles& files) {
    auto bytes = loader::prepared::read(files, loader::prepared::PreparedFile::pack(0));
    if (!bytes) util::panic(fmt::format("read racer pack: {}", bytes.error()));
    auto pack = loader::dram::Dram::parse(*bytes);
    if (!pack) util::panic(fmt::format("parse racer pack: {}", pack.error()));
    return std::move(*pack);
}

// The caller must hold the cache's mutex. Files set by use_racer_pack_of win over the located
// disc.
loader::prepared::DiscFiles files_locked(Cache& c) { return c.files ? *c.files : disc::located(); }

}  // namespace

const std::vector<loader::icon::Icon>& racer_pack_icons() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.icons) {
        auto icons = loader::icon::icons_at_start(read_pack(files_locked(c)).payload);
        if (!icons) util::panic(fmt::format("parse racer pack icons: {}", icons.error()));
        c.icons = std::move(*icons);
    }
    // The reference outlives the lock but points into the cache: a later forget or use call ends
    // it, so fetch it anew instead of storing it.
    return *c.icons;
}

const std::vector<loader::icon::IconGroup>& racer_pack_icon_groups() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.groups) {
        auto groups = loader::icon::icon_groups_at_start(read_pack(files_locked(c)).payload);
        if (!groups) util::panic(fmt::format("parse racer pack icons: {}", groups.error()));
        c.groups = std::move(*groups);
    }
    return *c.groups;
}

// Clearing the files as well sends the next request back to the located disc.
void forget_racer_pack() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.icons.reset();
    c.groups.reset();
    c.files.reset();
}

void use_racer_pack_of(loader::prepared::DiscFiles files) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.icons.reset();
    c.groups.reset();
    c.files = std::move(files);
}

// The chosen files stay as they are, since filled tables keep them from being read.
void use_racer_pack_icons(std::vector<loader::icon::Icon> icons, std::vector<loader::icon::IconGroup> groups) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.icons = std::move(icons);
    c.groups = std::move(groups);
}

}  // namespace client::hud
