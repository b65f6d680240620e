/*
 * Works out the data folder and derives the other paths from it. An override set by
 * set_data_dir_override() wins; otherwise the platform's user folder is looked up on each call,
 * with the working directory as the last resort.
 */
#include "client/data/data_dir.hpp"

#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#endif

namespace client {

namespace {
// Guards override_root, which is read and written only under this lock.
std::mutex override_mutex;
std::optional<std::filesystem::path> override_root;

#ifdef _WIN32
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw))) out = std::filesystem::path(raw);
    // The path above holds its own copy of the text, so the buffer can go; after a failure this
    // call is still due, and null is accepted.
    CoTaskMemFree(raw);
    return out;
}
#endif

std::optional<std::filesystem::path> user_data_root() {
#ifdef _WIN32
    auto profile = known_folder(FOLDERID_Profile);
    auto roaming = known_folder(FOLDERID_RoamingAppData);
    auto local = known_folder(FOLDERID_LocalAppData);
    if (!profile || !roaming || !local) return std::nullopt;
    return *roaming;
#else
    // The user's data folder stands in for the roaming application-data folder. A relative
    // XDG_DATA_HOME is invalid and ignored, as the base-directory rules say: it would put the data
    // wherever the program happens to be started.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && std::filesystem::path(xdg).is_absolute()) {
        return std::filesystem::path(xdg);
    }
    // An empty HOME counts as unset, since joining it would give the relative path .local/share.
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".local" / "share";
    }
    return std::nullopt;
#endif
}
}  // namespace

void set_data_dir_override(std::optional<std::filesystem::path> root) {
    std::lock_guard lock(override_mutex);
    // Passing nullopt ends the override; paths handed out earlier keep the old folder.
    override_root = std::move(root);
}

std::filesystem::path data_dir() {
    {
        std::lock_guard lock(override_mutex);
        // Returned as given, without "brumak" added, and copied while the lock is held.
        if (override_root) return *override_root;
    }
    auto root = user_data_root();
    // Here too no "brumak" is added: the settings file becomes ./config.json.
    if (!root) return ".";
    return *root / "brumak";
}

std::filesystem::path crash_log_path() { return data_dir() / "crash.log"; }

}  // namespace client

namespace client::config {
std::filesystem::path config_path() { return data_dir() / "config.json"; }
}
namespace client::disc {
std::filesystem::path prepared_dir() { return data_dir() / "disc"; }
}
namespace client::maps {
std::filesystem::path custom_tracks_dir() { return data_dir() / ".cache" / "custom-tracks"; }
}
namespace client::track_picture {
std::filesystem::path cache_dir() { return data_dir() / ".cache" / "track_pictures"; }
}
