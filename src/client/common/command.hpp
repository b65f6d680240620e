#pragma once
// The messages of parsed console commands. Readers see every message written since their last run;
// each reader acts on its own kinds and ignores the others. The kinds are numbered by their place
// in `Action`, and that order is kept: menus and key bindings write some of them too.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/common/smoothing.hpp"
#include "map/map.hpp"
#include "net/peer.hpp"

namespace client::command {

using Duration = std::chrono::nanoseconds;
using map::TrackId;

// One requested settings change, applied (and answered) by the settings system. The command parser
// checks only form and range; limits that depend on state belong to whoever applies it.
namespace setting {
struct Nickname { std::string name; bool operator==(const Nickname&) const = default; };  // 0-12 chars, may be empty
struct Vsync { bool on = false; bool operator==(const Vsync&) const = default; };
struct FpsMax { std::uint32_t fps = 0; bool operator==(const FpsMax&) const = default; };  // 0: no limit
struct Msaa { std::uint8_t samples = 1; bool operator==(const Msaa&) const = default; };  // 1 (off), 2 or 4
struct ShaderEffects { bool on = false; bool operator==(const ShaderEffects&) const = default; };
struct RelayOnly { bool on = false; bool operator==(const RelayOnly&) const = default; };
struct RelayAdd { std::string url; bool operator==(const RelayAdd&) const = default; };  // normalised
struct RelayClear { bool operator==(const RelayClear&) const = default; };
struct VolumeFx { std::uint8_t level = 100; bool operator==(const VolumeFx&) const = default; };
struct VolumeMusic { std::uint8_t level = 100; bool operator==(const VolumeMusic&) const = default; };
struct VolumeVoice { std::uint8_t level = 100; bool operator==(const VolumeVoice&) const = default; };
struct GlobalVoices { bool on = false; bool operator==(const GlobalVoices&) const = default; };
// Never typed: the parser refuses "render-scale" outright.
struct RenderScale { float scale = 1.0f; bool operator==(const RenderScale&) const = default; };
struct PixelScale { std::uint32_t scale = 1; bool operator==(const PixelScale&) const = default; };  // 1-8
}  // namespace setting

using SettingChange =
    std::variant<setting::Nickname, setting::Vsync, setting::FpsMax, setting::Msaa, setting::ShaderEffects,
                 setting::RelayOnly, setting::RelayAdd, setting::RelayClear, setting::VolumeFx, setting::VolumeMusic,
                 setting::VolumeVoice, setting::GlobalVoices, setting::RenderScale, setting::PixelScale>;

// Absent name: a private lobby; a present one (maybe empty), already cleaned: a public lobby.
struct CreateLobby { std::optional<std::string> name; bool operator==(const CreateLobby&) const = default; };
struct JoinLobby { net::PeerAddr addr; bool operator==(const JoinLobby&) const = default; };
struct WatchLobby { net::PeerAddr addr; bool operator==(const WatchLobby&) const = default; };
struct ToggleWatching { bool operator==(const ToggleWatching&) const = default; };
struct CloseLobby { bool operator==(const CloseLobby&) const = default; };
// The player as typed: a nickname or a key.
struct Promote { std::string player; bool operator==(const Promote&) const = default; };
struct Character { std::uint32_t racer = 0; bool operator==(const Character&) const = default; };  // 0-15
struct Track { TrackId id = 0; bool operator==(const Track&) const = default; };
struct PurgeCache { bool operator==(const PurgeCache&) const = default; };
struct ListTracks { bool operator==(const ListTracks&) const = default; };
struct StartRace { bool operator==(const StartRace&) const = default; };

enum class BotKind : std::uint8_t { Brain, Retail };
inline constexpr std::uint16_t BOTS_EASY = 80, BOTS_MEDIUM = 160, BOTS_HARD = 240;
// All three absent asks for the current setting.
struct Bots {
    std::optional<std::uint8_t> count;        // 0-7
    std::optional<std::uint16_t> difficulty;  // BOTS_EASY, BOTS_MEDIUM or BOTS_HARD
    std::optional<BotKind> kind;
    bool operator==(const Bots&) const = default;
};
struct BotsPolicy {
    enum class Choice : std::uint8_t { Show, Builtin, File };
    Choice choice = Choice::Show;
    std::string path;  // the file, verbatim, for Choice::File
    bool operator==(const BotsPolicy&) const = default;
};

// Switch values of /autopilot and /debug hud.
inline constexpr std::uint8_t SWITCH_OFF = 0, SWITCH_ON = 1, SWITCH_TOGGLE = 2;
struct Autopilot { std::uint8_t value = SWITCH_TOGGLE; bool operator==(const Autopilot&) const = default; };
struct RestartRace { bool operator==(const RestartRace&) const = default; };
struct CreateCup {
    std::string name;
    std::vector<TrackId> tracks;  // 1-32, in typed order, repeats allowed
    std::uint8_t laps = 1;        // 1-20
    bool operator==(const CreateCup&) const = default;
};
struct StartCup { std::string name; bool operator==(const StartCup&) const = default; };
struct DeleteCup { std::string name; bool operator==(const DeleteCup&) const = default; };
struct StopRace { bool operator==(const StopRace&) const = default; };
struct SetWeapon { std::uint8_t item = 0; bool operator==(const SetWeapon&) const = default; };  // 0-4, 6-11
struct SetPomru { std::uint8_t count = 0; bool operator==(const SetPomru&) const = default; };  // 0-10
struct Stall { Duration duration{}; bool operator==(const Stall&) const = default; };  // 0-60 s
struct LagValue {
    Duration delay{};   // 0-1 s
    Duration jitter{};  // 0-0.5 s
    bool operator==(const LagValue&) const = default;
};
// Absent: no simulated lag.
struct Lag { std::optional<LagValue> value; bool operator==(const Lag&) const = default; };
struct Ranking { bool operator==(const Ranking&) const = default; };
// The viewer command: switch between race and viewer mode.
struct Viewer { bool operator==(const Viewer&) const = default; };
struct Hud { std::uint8_t value = SWITCH_TOGGLE; bool operator==(const Hud&) const = default; };
struct Toast { std::string text; bool operator==(const Toast&) const = default; };
// The level command: `slot` 0 hidden, 1 cull, 2 colors, 3 crate fix-up set to `value` (1 = on or
// lo, 0 = off or hi); LEVEL_REPORT only reports the four.
inline constexpr std::uint8_t LEVEL_REPORT = 255;
struct Level {
    std::uint8_t slot = LEVEL_REPORT;
    std::uint8_t value = 0;
    bool operator==(const Level&) const = default;
};
// Absent: report the current bias.
struct CrateBias { std::optional<float> value; bool operator==(const CrateBias&) const = default; };

// Effects requests; `value` matters for confetti (0 auto, 1 on, 2 off), freeze, weather and rain
// (1 on, 0 off), `factor` for speed (0.05 to 4).
enum class FxKind : std::uint8_t { Panel, Confetti, Flash, Finish, Speed, Freeze, Step, Weather, Rain };
struct Fx {
    FxKind kind = FxKind::Panel;
    std::uint8_t value = 0;
    float factor = 1.0f;
    bool operator==(const Fx&) const = default;
};
struct NavPaths { bool operator==(const NavPaths&) const = default; };
struct LoadingScreen { Duration duration{}; bool operator==(const LoadingScreen&) const = default; };  // 0-60 s
struct NetInfo { bool operator==(const NetInfo&) const = default; };
struct Smoothing {
    kart::Smoothing value;
    bool operator==(const Smoothing& o) const {
        if (value.mode.index() != o.value.mode.index()) return false;
        const auto* a = std::get_if<std::chrono::nanoseconds>(&value.mode);
        const auto* b = std::get_if<std::chrono::nanoseconds>(&o.value.mode);
        return a == nullptr || *a == *b;
    }
};
struct Rollbacks { bool on = false; bool operator==(const Rollbacks&) const = default; };
struct Setting { SettingChange change; bool operator==(const Setting&) const = default; };
// "/version"
struct Version { bool operator==(const Version&) const = default; };
struct Clear { bool operator==(const Clear&) const = default; };
// A submitted line that is not a command: chat.
struct Say { std::string text; bool operator==(const Say&) const = default; };

using Action = std::variant<CreateLobby, JoinLobby, WatchLobby, ToggleWatching, CloseLobby, Promote, Character,
                            Track, PurgeCache, ListTracks, StartRace, Bots, BotsPolicy, Autopilot, RestartRace,
                            CreateCup, StartCup, DeleteCup, StopRace, SetWeapon, SetPomru, Stall, Lag, Ranking,
                            Viewer, Hud, Toast, Level, CrateBias, Fx, NavPaths, LoadingScreen, NetInfo, Smoothing,
                            Rollbacks, Setting, Version, Clear, Say>;
static_assert(std::variant_size_v<Action> == 39);
static_assert(std::variant_size_v<SettingChange> == 14);

}  // namespace client::command
