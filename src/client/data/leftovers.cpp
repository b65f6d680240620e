// The leftovers of writers that never finished. Apart from the start-up code that needs the
// platform's dialogs, so that the track catalogue links without the engine.
#include <system_error>

#include "client/data/disc.hpp"

namespace client::disc {

namespace fs = std::filesystem;

bool is_leftover_name(std::string_view name) {
    constexpr std::string_view map_part = ".zkrmap.part";
    if (name.size() > map_part.size() && name.ends_with(map_part)) return true;
    // NAME.part-<16 hex>-<decimal>
    const std::size_t dash = name.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == name.size()) return false;
    for (char c : name.substr(dash + 1))
        if (c < '0' || c > '9') return false;
    constexpr std::string_view part = ".part-";
    if (dash < part.size() + 16) return false;
    const std::size_t hex_at = dash - 16;
    for (char c : name.substr(hex_at, 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return hex_at > part.size() && name.substr(hex_at - part.size(), part.size()) == part;
}

std::size_t sweep_leftovers(const fs::path& dir, fs::file_time_type now) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    // Every failure here is passed over: a file we cannot look at or remove is no worse than before.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec) || !is_leftover_name(entry.path().filename().string())) continue;
        const auto written = entry.last_write_time(entry_ec);
        if (entry_ec || written >= now - kLeftoverAge) continue;
        if (fs::remove(entry.path(), entry_ec)) ++removed;
    }
    return removed;
}

std::size_t sweep_leftovers(const fs::path& dir) { return sweep_leftovers(dir, fs::file_time_type::clock::now()); }

}  // namespace client::disc
