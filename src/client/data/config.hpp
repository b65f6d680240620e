#pragma once
// The settings record and its file, config.json in the data folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/data/controls.hpp"
#include "util/result.hpp"

namespace client::config {

// A cup the player has made. Tracks are kept as typed and resolved only when the cup starts.
struct CupDef {
    std::string name;
    std::vector<std::string> tracks;  // 1 to 32, in race order
    std::uint8_t laps = 0;            // 1 to 20

    bool operator==(const CupDef&) const = default;
};

// Whether a cup name has 1 to 24 characters, each a letter or digit of any script, "-" or "_".
bool valid_cup_name(std::string_view name);

// The cup as it is named in messages: CupDef { name: "…", tracks: ["…", …], laps: N }
std::string describe_cup(const CupDef& cup);

// Every setting of the program. The fields are in the order of the keys in the file.
struct Config {
    std::string nickname;
    std::optional<std::uint32_t> character;
    std::optional<std::filesystem::path> iso;
    bool vsync = true;
    std::uint32_t fps_max = 0;  // 0 = no cap
    std::uint8_t msaa = 1;      // 2 or 4 samples, anything else off
    bool shader_effects = true;
    bool relay_only = false;
    std::vector<std::string> relays;  // normalised relay URLs
    std::uint8_t volume_fx = 100;
    std::uint8_t volume_music = 100;
    std::uint8_t volume_voice = 100;
    bool global_voices = true;
    Controls controls = default_controls();
    bool debug_hud = false;
    float render_scale = 1.0f;
    std::vector<CupDef> cups;
    std::uint32_t pixel_scale = 1;

    bool operator==(const Config&) const = default;

    // Reads config_path(). Never fails: problems are reported on standard error and answered
    // with defaults. A file that cannot be read as settings (unreadable, not UTF-8, not valid) is
    // first moved aside, to the first free name of broken_path(config_path(), 1, 2, ...).
    static Config load();
    // Replaces config_path() with this record; on failure "Could not save {}: {}" and the file
    // as it was.
    util::Result<void> save() const;
};

// What loading a settings file gives: the record and the lines meant for standard error.
struct Loaded {
    Config config;
    std::string messages;
};
Loaded load_from(const std::filesystem::path& path);

// Where the n-th broken settings file beside `path` goes: config.json.broken for 1, then
// config.json.broken.2, config.json.broken.3 and so on.
std::filesystem::path broken_path(const std::filesystem::path& path, std::uint32_t n);
util::Result<void> save_to(const Config& config, const std::filesystem::path& path);

// The record as the file's text. Fails when "iso" is not Unicode text.
util::Result<std::string> to_json(const Config& config);
// The record a text holds, before any cleaning; the error is the reader's fault description.
util::Result<Config> parse_config(std::string_view text);

// Writes the text to the temporary file beside `path` that a save renames over it, and returns
// that file's path. A save cut short after this step leaves `path` as it was.
util::Result<std::filesystem::path> write_temporary(const std::filesystem::path& path, std::string_view text);

// A path as text for messages; what cannot be represented becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);
std::string config_path_text();

}  // namespace client::config
