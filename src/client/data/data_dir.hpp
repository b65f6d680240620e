#pragma once
// The data folder and the paths of the files and folders in it. Every path function looks the data
// folder up anew and only computes a path: none of them touches the file system.
#include <filesystem>
#include <optional>

namespace client {

// The user's data folder joined with "brumak"; "." when the user's folders cannot be found.
// Windows: the roaming application-data folder (profile, roaming and local folders must all be
// found). Elsewhere: $XDG_DATA_HOME, else $HOME/.local/share.
std::filesystem::path data_dir();

// Test seam: while set, data_dir() returns this folder instead of looking the user's folders up.
void set_data_dir_override(std::optional<std::filesystem::path> root);

// data_dir() / "crash.log"
std::filesystem::path crash_log_path();

}  // namespace client

namespace client::config {
std::filesystem::path config_path();  // data_dir() / "config.json"
}
namespace client::disc {
std::filesystem::path prepared_dir();  // data_dir() / "disc"
}
namespace client::maps {
std::filesystem::path custom_tracks_dir();  // data_dir() / ".cache" / "custom-tracks"
}
namespace client::track_picture {
std::filesystem::path cache_dir();  // data_dir() / ".cache" / "track_pictures"
}
