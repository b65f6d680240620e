#pragma once
// Settings at run time: the settings system answers each requested change from the command line,
// stores and saves it; the plugin keeps the window, the cameras and the network layer in step with
// the stored settings.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/common/command.hpp"
#include "client/data/config.hpp"
#include "client/common/toast.hpp"
#include "engine/app/app.hpp"
#include "engine/window/window.hpp"
#include "util/result.hpp"

namespace client::config {

inline constexpr std::size_t MAX_RELAYS = 8;
inline constexpr float NICKNAME_WAIT_SECS = 60.0f;
inline constexpr toast::Rgb ANSWER{1.0f, 1.0f, 1.0f};
inline constexpr toast::Rgb LIGHT_RED{1.0f, 0.4f, 0.4f};

// Kept between frames, never saved: when the last nickname change was accepted (frame clock).
struct SettingState {
    std::optional<float> last_nickname;
};

// What one change may touch besides the settings.
struct SettingEnv {
    // The settings as they stand; `write` gives them writable and counts as a store.
    const Config& config;
    std::function<Config&()> write;
    std::function<util::Result<void>(const Config&)> save;
    // Seconds of the frame clock.
    float now = 0.0f;
    bool in_lobby = false;
    // Hands the cleaned nickname to the running lobby; only called in a lobby.
    std::function<void(std::string)> send_nickname;
};

// Applies one change and appends its answers (a failed save's notice first).
void apply_change(const command::SettingChange& change, SettingState& state, SettingEnv& env,
                  std::vector<toast::Toast>& out);

// The stored msaa byte as a sample count: 2 and 4 as they are, anything else 1 (off).
std::uint32_t msaa_samples(std::uint8_t stored);
engine::PresentMode present_mode(bool vsync);

// The configured relay texts that parse as URLs, each URL once, in order of first appearance.
std::vector<std::string> relay_texts(const std::vector<std::string>& configured);

// The settings' relays and relay-only flag into the network service's process-wide values, which
// the next lobby's endpoint reads.
void write_relays(const Config& c);

// Systems.
void apply_setting(engine::Ctx& ctx);
void apply_vsync(engine::Ctx& ctx);
void apply_msaa(engine::World& world, engine::Ctx& ctx);
void apply_relays(engine::Ctx& ctx);
// Our renderer has no light clustering, tone mapping or debanding: of the fixed settings of a new
// 3-D camera only the sample count is ours to set.
void msaa_for_new_camera(engine::World& world, engine::Entity camera);

class ConfigPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::config
