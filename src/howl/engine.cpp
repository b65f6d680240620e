/*
 * Sets up the shared sound state, changes it at a track or volume change, and guards it with one
 * lock. Construction fills the free-voice ring and decodes bank samples within a memory budget;
 * set_track first puts displaced samples back, then installs the new ones and keeps `decoded` in
 * step with `samples`. set_volumes leaves its results in `regs` and `pending` for the mixer's
 * tick. Threads reach the engine through a SharedEngine::Guard, whose destructor records a panic
 * and releases the lock.
 */
#include "howl/engine.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "howl/channel.hpp"
#include "howl/music.hpp"
#include "howl/reverb.hpp"
#include "howl/tables.hpp"
#include "util/panic.hpp"

namespace howl {

namespace tables {

const ReverbPreset* preset(std::uint8_t row) {
    switch (row) {
        case 1: return &kRow1;
        case 2: return &kRow2;
        case 3: return &kRow3;
        case 9: return &kRow9;
        default: return nullptr;
    }
}

std::uint8_t stock_reverb(std::uint32_t track) { return track < kStockReverb.size() ? kStockReverb[track] : 4; }

std::optional<std::uint16_t> stock_song(std::uint32_t track) {
    if (track <= 24) return static_cast<std::uint16_t>(track);
    if (track <= 29) return 26;
    switch (track) {
        case 30: return 29;
        case 39: return 27;
        case 41: return 28;
        case 42: return 30;
        case 43: return 31;
        case 44: return 32;
        default: return std::nullopt;
    }
}

}  // namespace tables

// The caller checks empty() first: with count at 0 the decrement would wrap to 255. Voices leave
// at the head and return at the tail, so the one free longest goes first.
std::uint8_t FreeRing::pop() {
    const std::uint8_t v = slots[head];
    head = static_cast<std::uint8_t>((head + 1) % kVoices);
    --count;
    return v;
}

void FreeRing::push(std::uint8_t voice) {
    util::check(count < kVoices, "free-voice ring overflow");
    slots[(head + count) % kVoices] = voice;
    ++count;
}

VoiceSet::VoiceSet(const std::vector<std::uint8_t>& list) {
    util::check(list.size() <= kVoices, "more playing voices than voices");
    for (const std::uint8_t v : list) push_back(v);
}

TrackSample::TrackSample(std::uint16_t slot_, std::vector<std::uint8_t> bytes_)
    : slot(slot_), bytes(std::move(bytes_)), decoded(decode_sample(bytes)) {}

Engine::Engine() : Engine({}, {}, {}, {}) {}

Engine::Engine(std::vector<loader::howl::Effect> effects_, std::vector<loader::howl::EngineSound> engine_sounds_,
               std::vector<loader::howl::SongPack> songs_, std::vector<std::optional<std::vector<std::uint8_t>>> samples_)
    : songs(std::move(songs_)), samples(std::move(samples_)), effects(std::move(effects_)), engine_sounds(std::move(engine_sounds_)) {
    // set_track cuts the song list back to this length, which removes the previous custom pack.
    stock_songs = static_cast<std::uint16_t>(std::min<std::size_t>(songs.size(), 0xFFFF));
    for (std::uint8_t v = 0; v < kVoices; ++v) free.push(v);
    playing.reserve(kVoices);
    decoded.resize(samples.size());
    std::size_t budget = kDecodedBudget;
    for (std::size_t slot = 0; slot < samples.size(); ++slot) {
        if (!samples[slot]) continue;
        const std::size_t size = samples[slot]->size() / 16 * sizeof(DecodedBlock);
        // A sample too big for what is left is passed over, and a smaller one in a later slot may
        // still fit. 16 bytes of ADPCM cost 56 bytes decoded.
        if (size > budget) continue;
        budget -= size;
        decoded[slot] = decode_sample(*samples[slot]);
    }
    for (auto& a : applied) {
        a.volume = 0xFFFFFFFF;
        a.slot = a.pitch = a.reverb = 0xFFFF;
    }
}

std::uint32_t Engine::next_random() {
    seed = ((seed >> 3) | (seed << 29)) * 5u + 1u;
    return seed;
}

void Engine::set_volumes(std::uint8_t fx, std::uint8_t music_, std::uint8_t voice) {
    // Fixed-point scaling from 0..100 to an 8-bit level: effects at 100 give 112,724,500 >> 19 =
    // 215 and at 50 give 107; music tops out at 175 and voice at 255.
    auto scale = [](std::uint8_t v, std::uint64_t k) { return static_cast<std::uint8_t>((std::min<std::uint64_t>(v, 100) * k) >> 19); };
    effects_volume = scale(fx, 1127245);
    music_volume = scale(music_, 917525);
    voice_volume = scale(voice, 1336965);
    for (const std::uint8_t v : playing) {
        const Voice& rec = voices[v];
        switch (rec.kind) {
            case VoiceKind::Effect: {
                const std::uint16_t id = rec.handle & 0xFFFF;
                if (id < effects.size()) regs[v].volume = channel::effect_volume(*this, effects[id], rec.param);
                break;
            }
            case VoiceKind::EngineSound:
                if (rec.handle < engine_sounds.size()) regs[v].volume = channel::engine_volume(*this, engine_sounds[rec.handle], rec.param);
                break;
            case VoiceKind::MusicNote: {
                // The velocity is the second byte of param, stored when the note started. A note
                // whose song or instrument is gone gets volume 0.
                const auto word = music::note_volume(*this, static_cast<std::uint8_t>(rec.handle), rec.note, (rec.param >> 8) & 0xFF);
                regs[v].volume = word.value_or(0);
                break;
            }
        }
        pending[v] |= kVolumeChanged;
    }
}

void Engine::set_track(std::uint32_t track, std::optional<loader::howl::SongPack> song, std::optional<std::uint8_t> custom_reverb,
                       std::vector<TrackSample> custom_samples) {
    // Undone last to first, so that a slot listed twice ends with the bank's bytes: its second
    // entry holds the first custom sample, its first entry the bank's.
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
        samples[it->slot] = std::move(it->bytes);
        decoded[it->slot] = std::move(it->decoded);
    }
    replaced.clear();
    decoded.resize(samples.size());
    for (TrackSample& s : custom_samples) {
        if (s.slot >= samples.size()) continue;
        replaced.push_back(Replaced{s.slot, std::move(samples[s.slot]), std::move(decoded[s.slot])});
        samples[s.slot] = std::move(s.bytes);
        decoded[s.slot] = std::move(s.decoded);
    }
    reverb::apply_number(*this, tables::stock_reverb(track));
    if (custom_reverb) reverb::apply_number(*this, *custom_reverb);
    // The players stop before the song changes, because their tracks hold byte positions in the
    // old pack.
    if (current_song) {
        music::stop_player(*this, 0);
        music::stop_player(*this, 1);
    }
    const auto number = tables::stock_song(track);
    current_song = number && *number < songs.size() ? number : std::nullopt;
    songs.resize(std::min<std::size_t>(songs.size(), stock_songs));
    if (song) {
        songs.push_back(std::move(*song));
        current_song = static_cast<std::uint16_t>(songs.size() - 1);
    }
}

struct SharedEngine::Guard::State {
    std::mutex mutex;
    bool poisoned = false;
    Engine engine;
    explicit State(Engine e) : engine(std::move(e)) {}
};

SharedEngine::Guard::Guard(State& state) : state_(state), engine_(&state.engine), exceptions_(std::uncaught_exceptions()) {}

SharedEngine::Guard::~Guard() {
    // A count above the one at construction means that this guard is being unwound. A guard made
    // during an earlier unwinding and left normally does not poison.
    if (std::uncaught_exceptions() > exceptions_) state_.poisoned = true;
    state_.mutex.unlock();
}

SharedEngine::SharedEngine() : SharedEngine(Engine{}) {}
SharedEngine::SharedEngine(Engine engine) : state_(std::make_shared<Guard::State>(std::move(engine))) {}

SharedEngine::Guard SharedEngine::lock() const {
    state_->mutex.lock();
    if (state_->poisoned) {
        // No Guard exists yet to release the mutex, so it is unlocked by hand before the panic.
        state_->mutex.unlock();
        util::panic("the sound engine lock is poisoned: a thread panicked while holding it");
    }
    return Guard(*state_);
}

bool SharedEngine::poisoned() const {
    // The mutex is not recursive: a thread that holds a Guard must not call this.
    std::lock_guard lock(state_->mutex);
    return state_->poisoned;
}

}  // namespace howl
