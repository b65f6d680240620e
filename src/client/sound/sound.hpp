#pragma once
// The game's sound in the application: the one sound engine behind its lock, the mixer that the
// audio output pulls, the mute keys and volume settings, XA streaming on loader threads, and the
// menu sounds.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/data/config.hpp"
#include "client/drive/tick.hpp"
#include "client/common/menu_audio.hpp"
#include "client/common/toast.hpp"
#include "engine/app/app.hpp"
#include "engine/audio/audio.hpp"
#include "engine/input/key_code.hpp"
#include "howl/engine.hpp"
#include "loader/prepared.hpp"
#include "util/thread.hpp"

namespace client::sound {

// Resource: the shared engine and the located disc, which the XA loaders read from.
struct SoundEngine {
    howl::SharedEngine engine;
    loader::prepared::DiscFiles files;
};

// Resource: the two mute flags; not saved, so every start of the program sounds.
struct Mute {
    bool music = false;
    bool sound = false;
    bool operator==(const Mute&) const = default;
};

// The mixer's sample source: endless interleaved stereo floats at 44,100 frames a second. It
// renders the engine 128 frames per hold of the lock.
class Output final : public engine::audio::Source {
public:
    static constexpr std::uint32_t kBlock = 128;
    explicit Output(howl::SharedEngine engine) : engine_(std::move(engine)) {}
    float next();
    void fill(std::span<float> out) override;

private:
    void render_block();
    howl::SharedEngine engine_;
    std::array<howl::Frame, kBlock> block_{};
    std::uint32_t position_ = 2 * kBlock;
};

// ---- Start-up ----

// The engine from the prepared KART.HWL and ENG.XNF; a failing ENG.XNF only leaves the XA lists
// empty. The error is the bank's text.
util::Result<howl::Engine> load_engine(const loader::prepared::DiscFiles& files);
// load_engine, or on failure the warning "no sounds: {}" and the silent engine.
SoundEngine set_up(const loader::prepared::DiscFiles& files);

// ---- Mute keys and volumes ----

// One frame of the mute keys: each flag flips at most once, music first, with its toast. Nothing
// while the pause menu captures a key (`rebinding` is not 255).
void toggle_mute(Mute& mute, const config::Controls& controls, const std::function<bool(engine::KeyCode)>& just_pressed,
                 std::uint8_t rebinding, std::vector<toast::Toast>& toasts);
// The settings and the flags into the engine's three category volumes.
void apply_volumes(howl::Engine& engine, const config::Config& config, const Mute& mute);

// ---- XA streaming ----

// What one loader thread owns.
struct XaJob {
    loader::prepared::DiscFiles files;
    howl::SharedEngine engine;
    howl::XaRequest request;
};

// Reads and decodes the request's prepared XA file without the lock, then installs it when the
// request is still the engine's newest. A file that cannot be read gives the warning "XA {}: {}".
void load_xa(const XaJob& job);

// Resource: the loader threads, joined when they are done and at the latest when the program ends.
class XaLoaders {
public:
    XaLoaders() = default;
    XaLoaders(XaLoaders&&) noexcept = default;
    XaLoaders& operator=(XaLoaders&&) noexcept = default;
    ~XaLoaders();
    // Starts a thread for the job; a thread that cannot start is a panic.
    void start(XaJob job);
    // Joins the threads that have ended (a panic of theirs goes on here).
    void reap();
    void join_all();
    std::size_t running() const { return threads_.size(); }

private:
    struct Loader {
        util::Thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Loader> threads_;
};

// One frame of XA streaming: the fade and the elapsed count under the lock, then a loader thread
// for the request it took, if any.
void stream_xa(const SoundEngine& sound, XaLoaders& loaders);

// ---- Menu sounds ----

void play_menu_sound(howl::Engine& e, std::uint16_t sound);
void resume_sounds(howl::Engine& e);
// The volume preview of the slider under the pause menu's selection.
void preview_volume(howl::Engine& e, const MenuView& menu, bool offline, std::optional<std::uint8_t> character,
                    double elapsed_secs);

// The menus' sounds over the engine; all silent without one.
class EngineMenuAudio final : public MenuAudio {
public:
    explicit EngineMenuAudio(std::optional<howl::SharedEngine> engine) : engine_(std::move(engine)) {}
    void play_menu_sound(std::uint16_t sound) override;
    void stop_sound(std::uint16_t sound) override;
    void pause_all() override;
    void resume_sounds() override;
    void preview_volume(const MenuView& menu, bool offline, std::optional<std::uint8_t> character,
                        double elapsed_secs) override;

private:
    std::optional<howl::SharedEngine> engine_;
};

// ---- The plugin ----

// Needs `SoundEngine` inserted before it. Adds the audio output when the app has none, the mixer
// source, `Mute`, `Kept` and `XaLoaders`, and the systems: the mute keys then the volumes every
// frame, XA streaming (and track audio) while a race is set up.
class SoundPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

void spawn_mixer(engine::Ctx& ctx);
// The race sound stage of the drive tick, for a frame just stepped; the listener is the camera.
void race_sound_stage(engine::Ctx& ctx, const drive::SteppedFrame& f);
void toggle_mute_system(engine::Ctx& ctx);
void apply_volumes_system(engine::Ctx& ctx);
void stream_xa_system(engine::Ctx& ctx);
void apply_track_audio_system(engine::Ctx& ctx);

}  // namespace client::sound
