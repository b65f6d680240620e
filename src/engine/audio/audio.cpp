/*
 * Mixes endless sources into the buffer an SDL audio device asks for, and ties that device to the
 * app as a resource. The device thread enters through the callback, which calls the mix's fill;
 * other threads add sources through play, and one mutex guards the player list and the scratch
 * buffer they share. The device holds a raw pointer to the mix, so it has to be closed before the
 * mix goes away.
 */
#include "engine/audio/audio.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <utility>

#include "util/log.hpp"

namespace engine::audio {

void Mix::play(std::shared_ptr<Source> source, float volume) {
    std::lock_guard lock(mutex_);
    players_.push_back({std::move(source), volume, false});
}

void Mix::fill(std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
    std::lock_guard lock(mutex_);
    // The scratch buffer only grows, so once it fits the device's buffer, later calls allocate
    // nothing.
    if (scratch_.size() < out.size()) scratch_.resize(out.size());
    std::span<float> part(scratch_.data(), out.size());
    for (Player& p : players_) {
        if (p.failed) continue;
        try {
            p.source->fill(part);
        } catch (...) {
            // The source's owner sees its own failure (the sound engine's lock is poisoned by
            // then); the device keeps running and this source stays silent.
            p.failed = true;
            // Skipping the sum keeps a half-written part out of the output; the player stays in
            // the list and still counts in playing().
            continue;
        }
        for (std::size_t i = 0; i < out.size(); ++i) out[i] += part[i] * p.volume;
    }
}

std::size_t Mix::playing() const {
    std::lock_guard lock(mutex_);
    return players_.size();
}

std::size_t Mix::failed() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(players_.begin(), players_.end(), [](const Player& p) { return p.failed; }));
}

namespace {

void callback(void* user, Uint8* stream, int len) noexcept {
    // SDL gives the length in bytes: 1,024 stereo frames arrive as 8,192 bytes, which makes 2,048
    // floats.
    std::span<float> out(reinterpret_cast<float*>(stream), static_cast<std::size_t>(len) / sizeof(float));
    try {
        static_cast<Mix*>(user)->fill(out);
    } catch (...) {
        std::fill(out.begin(), out.end(), 0.0f);
    }
}

}  // namespace

AudioOutput::AudioOutput() : mix_(std::make_shared<Mix>()) {}
AudioOutput::~AudioOutput() { close(); }
AudioOutput::AudioOutput(AudioOutput&& o) noexcept : mix_(std::move(o.mix_)), device_(std::exchange(o.device_, 0)) {}
AudioOutput& AudioOutput::operator=(AudioOutput&& o) noexcept {
    if (this != &o) {
        // The old device must stop before its mix is replaced, as its callback still uses that
        // mix.
        close();
        mix_ = std::move(o.mix_);
        device_ = std::exchange(o.device_, 0);
    }
    return *this;
}

util::Result<AudioOutput> AudioOutput::open(Backend backend) {
    AudioOutput out;
    if (backend == Backend::Null) return out;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return util::fail("{}", SDL_GetError());
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(kRate);
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(kChannels);
    want.samples = static_cast<Uint16>(kBufferFrames);
    want.callback = callback;
    // The mix lives on the heap behind a shared_ptr, so this pointer stays valid when the output
    // is moved to the caller.
    want.userdata = out.mix_.get();
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the hardware takes.
    SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (id == 0) {
        // The text is copied first because SDL owns the buffer and shutting the subsystem down may
        // change it.
        std::string error = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return util::fail("{}", error);
    }
    out.device_ = id;
    // SDL opens a device paused; the callback starts being pulled only from here.
    SDL_PauseAudioDevice(id, 0);
    return out;
}

void AudioOutput::close() {
    // A zero id marks a silent, moved-from or already closed output, so each successful open is
    // matched by one subsystem quit.
    if (device_ == 0) return;
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void AudioPlugin::build(App& app) {
    auto opened = AudioOutput::open(backend);
    if (opened) {
        app.insert_resource(std::move(*opened));
        return;
    }
    util::log::get("engine::audio").warn("no audio output: {}", opened.error());
    app.insert_resource(AudioOutput{});
}

}  // namespace engine::audio
