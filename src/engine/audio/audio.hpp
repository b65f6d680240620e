#pragma once
// Audio output over SDL2: one device, 44,100 Hz 32-bit float stereo, 1,024-frame buffers, whose
// callback pulls every playing source on the device's own thread and adds them up at each one's
// volume. Sources are endless; what plays is decided by adding them, nothing is ever paused here.
//
// Without a device (no sound card, a failing driver, or the null backend of headless apps) the
// program goes on silent: the sources are kept but never pulled.
//
// Nothing thrown by a source reaches SDL: the first exception silences that source for good (its
// owner learns of the failure through its own state, for instance a poisoned lock).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/app/app.hpp"
#include "util/result.hpp"

namespace engine::audio {

inline constexpr std::uint32_t kRate = 44100;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::uint32_t kBufferFrames = 1024;

// An endless source of interleaved stereo samples (left, right), pulled on the audio thread.
class Source {
public:
    virtual ~Source() = default;
    // Fills `out` (an even number of samples) with the next frames.
    virtual void fill(std::span<float> out) = 0;
};

// The sum of the playing sources; what the device callback calls. Safe from any thread.
class Mix {
public:
    // Starts `source` at `volume` (1.0 = as it is); it plays until the program ends.
    void play(std::shared_ptr<Source> source, float volume = 1.0f);
    // Writes the next frames of every playing source, summed, into `out`.
    void fill(std::span<float> out);
    std::size_t playing() const;
    // How many sources went silent because they threw.
    std::size_t failed() const;

private:
    struct Player {
        std::shared_ptr<Source> source;
        float volume = 1.0f;
        bool failed = false;
    };
    mutable std::mutex mutex_;
    std::vector<Player> players_;
    std::vector<float> scratch_;
};

enum class Backend : std::uint8_t {
    Sdl,   // the platform's device; its driver follows SDL_AUDIODRIVER
    Null,  // no device at all (headless apps, tests)
};

// Resource: the mix and the device that plays it (none: silent).
class AudioOutput {
public:
    AudioOutput();
    ~AudioOutput();
    AudioOutput(AudioOutput&&) noexcept;
    AudioOutput& operator=(AudioOutput&&) noexcept;

    // Opens the device; on failure the error text, and the output stays silent.
    static util::Result<AudioOutput> open(Backend backend);

    Mix& mix() { return *mix_; }
    bool has_device() const { return device_ != 0; }
    // Stops pulling and closes the device (also done by the destructor).
    void close();

private:
    std::shared_ptr<Mix> mix_;
    std::uint32_t device_ = 0;
};

// Opens the output and inserts `AudioOutput`. A device that cannot be opened gives the warning
// "no audio output: {}" and a silent output.
struct AudioPlugin : Plugin {
    AudioPlugin() = default;
    explicit AudioPlugin(Backend b) : backend(b) {}
    Backend backend = Backend::Sdl;
    void build(App& app) override;
};

}  // namespace engine::audio
