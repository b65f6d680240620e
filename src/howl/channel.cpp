/*
 * Starts, updates, stops and pauses sounds on a fixed pool of voices. A voice number sits in
 * e.free or e.playing; take_voice and free_voice move it between them, and the other functions go
 * through those two. Changes are written to e.regs and marked in e.pending, while e.voices records
 * what each voice plays. The meaning of a voice's handle depends on its kind: a serial with a
 * sound number for effects, the sound number for engine sounds, the track for music notes. Pausing
 * moves voice records to e.saved, from which resuming rebuilds the registers.
 */
#include "howl/channel.hpp"

#include <algorithm>

#include "howl/music.hpp"
#include "howl/tables.hpp"

namespace howl::channel {
namespace {

// Used to unpack param: byte 1 is volume, byte 2 the pitch step and byte 3 the pan, with the
// reverb switch in the low byte.
std::uint8_t byte_of(std::uint32_t word, int n) { return static_cast<std::uint8_t>(word >> (8 * n)); }

bool slot_ready(const Engine& e, std::uint16_t slot) { return e.sample(slot) != nullptr; }

// The first playing effect voice with this handle.
std::optional<std::uint8_t> find_handle(const Engine& e, std::uint32_t handle) {
    for (const std::uint8_t v : e.playing) {
        // The kind has to be tested as well, since a track or engine sound number could equal an
        // effect's handle.
        if (e.voices[v].kind == VoiceKind::Effect && e.voices[v].handle == handle) return v;
    }
    return std::nullopt;
}

void start_registers(Engine& e, std::uint8_t v, std::uint32_t volume, std::uint16_t slot, std::uint16_t pitch, std::uint16_t reverb) {
    e.regs[v] = Registers{volume, slot, kEnvelope1, kEnvelope2, pitch, reverb};
    // Assigned, not OR-ed, so a key-off still pending from the voice's previous use is dropped.
    e.pending[v] = kStartAll;
}

}  // namespace

std::uint32_t stereo_word(std::uint32_t v, std::uint8_t pan) {
    // Both sides read one curve from opposite ends: pan 0 takes entry 255 for the left and entry 0
    // for the right. The left level goes in the low half of the word.
    const std::uint32_t left = (v * tables::kPanCurve[255 - pan]) >> 8;
    const std::uint32_t right = (v * tables::kPanCurve[pan]) >> 8;
    return (left & 0xFFFF) | (right << 16);
}

std::uint32_t effect_volume(const Engine& e, const loader::howl::Effect& effect, std::uint32_t param) {
    // Flag 4 puts the effect under the voice volume setting instead of the effects one. A param
    // volume of 128, an effect volume of 128 and a category volume of 64 give 1048576 >> 10 = 1024
    // before panning.
    const std::uint32_t category = (effect.flags & 4) ? e.voice_volume : e.effects_volume;
    const std::uint32_t v = (std::uint32_t{byte_of(param, 1)} * effect.volume * category) >> 10;
    return stereo_word(v, byte_of(param, 3));
}

std::uint32_t engine_volume(const Engine& e, const loader::howl::EngineSound& sound, std::uint32_t param) {
    const std::uint32_t v = (std::uint32_t{byte_of(param, 1)} * e.effects_volume * sound.volume) >> 10;
    return stereo_word(v, byte_of(param, 3));
}

std::uint16_t effect_pitch(const loader::howl::Effect& effect, std::uint32_t param) {
    const std::uint8_t step = byte_of(param, 2);
    // Step 128 means the sound's own pitch and bypasses the table. Other steps are multipliers
    // with 16 fraction bits, so the product is formed in 64 bits.
    if (step == 128) return effect.pitch;
    return static_cast<std::uint16_t>((std::uint64_t{effect.pitch} * tables::kEffectPitchStep[step]) >> 16);
}

std::uint16_t engine_pitch(const loader::howl::EngineSound& sound, std::uint32_t param) {
    const std::uint8_t step = byte_of(param, 2);
    if (step == 128) return sound.pitch;
    return static_cast<std::uint16_t>((std::uint64_t{sound.pitch} * tables::kEnginePitchStep[step]) >> 16);
}

std::optional<std::uint8_t> take_voice(Engine& e) {
    if (e.free.empty()) return std::nullopt;
    const std::uint8_t v = e.free.pop();
    e.playing.push_back(v);
    return v;
}

void free_voice(Engine& e, std::uint8_t voice) {
    // Cancels a key-on that is still pending, so a voice started and freed in quick succession
    // does not sound.
    e.pending[voice] = (e.pending[voice] | kKeyOff) & ~std::uint32_t{kKeyOn};
    e.voices[voice].flags &= static_cast<std::uint8_t>(~(kVoiceActive | kVoiceHeld));
    const auto it = std::find(e.playing.begin(), e.playing.end(), voice);
    // A voice that is not in the playing list must not be pushed, or it would stand in the free
    // list twice and be handed out to two sounds.
    if (it == e.playing.end()) return;
    e.playing.erase(it);
    e.free.push(voice);
}

std::optional<std::uint32_t> play(Engine& e, std::uint16_t sound, std::uint8_t mode, std::uint32_t param) {
    if (sound >= e.effects.size()) return std::nullopt;
    const auto& effect = e.effects[sound];
    if (!slot_ready(e, effect.sample_slot)) return std::nullopt;
    const std::uint16_t pitch = effect_pitch(effect, param);
    const std::uint32_t volume = effect_volume(e, effect, param);
    auto same_sound = [&](std::uint8_t v) { return e.voices[v].kind == VoiceKind::Effect && (e.voices[v].handle & 0xFFFF) == sound; };
    // Mode 2 refuses to start while the same sound is playing. Mode 1 first cuts copies that began
    // at most 9 ticks ago and lets older ones ring on. Other modes simply add another copy.
    if (mode == 2) {
        if (std::any_of(e.playing.begin(), e.playing.end(), same_sound)) return std::nullopt;
    } else if (mode == 1) {
        // Iterates over a copy because free_voice erases from e.playing.
        const VoiceSet copy(e.playing);
        for (const std::uint8_t v : copy) {
            if (same_sound(v) && e.tick - e.voices[v].start_tick <= 9) free_voice(e, v);
        }
    }
    const auto v = take_voice(e);
    if (!v) return std::nullopt;
    start_registers(e, *v, volume, effect.sample_slot, pitch, param & 1);
    // The serial skips 0 when it wraps. Its low 16 bits form the upper half of the handle: serial
    // 3 with sound 0x25 gives 0x30025, and masking with 0xFFFF recovers the sound.
    e.handle_serial = e.handle_serial == 0xFFFFFFFF ? 1 : e.handle_serial + 1;
    const std::uint32_t handle = (e.handle_serial << 16) | sound;
    const std::uint8_t held = (effect.flags & 2) ? kVoiceHeld : 0;
    e.voices[*v] = Voice{handle, e.tick, static_cast<std::int16_t>(effect.duration), static_cast<std::uint8_t>(kVoiceActive | held),
                         param, 0, VoiceKind::Effect};
    return handle;
}

void stop(Engine& e, std::uint32_t handle) {
    if (const auto v = find_handle(e, handle)) free_voice(e, *v);
}

void stop_sound(Engine& e, std::uint16_t sound) {
    for (const std::uint8_t v : e.playing) {
        if (e.voices[v].kind == VoiceKind::Effect && (e.voices[v].handle & 0xFFFF) == sound) {
            // Stops one copy of the sound, then returns at once, because the erase has changed the
            // list being walked.
            free_voice(e, v);
            return;
        }
    }
}

void stop_all(Engine& e, bool clear_saved, bool with_music) {
    if (with_music && e.current_song) {
        music::stop_player(e, 0);
        music::stop_player(e, 1);
    }
    const VoiceSet copy(e.playing);
    for (const std::uint8_t v : copy) {
        if (with_music || e.voices[v].kind != VoiceKind::MusicNote) free_voice(e, v);
    }
    if (clear_saved) e.saved.clear();
}

void start_engine_sound(Engine& e, std::uint16_t number) {
    if (number >= e.engine_sounds.size()) return;
    const auto& sound = e.engine_sounds[number];
    if (!slot_ready(e, sound.sample_slot)) return;
    const auto v = take_voice(e);
    if (!v) return;
    // Starts at volume zero, so the sound stays silent until set_engine_sound supplies a level.
    // The stored param agrees: centre pan, pitch step 128, volume 0.
    start_registers(e, *v, 0, sound.sample_slot, sound.pitch, 0);
    e.voices[*v] = Voice{number, 0, 0, static_cast<std::uint8_t>(kVoiceActive | kVoiceHeld), 0x80800000, 0, VoiceKind::EngineSound};
}

void set_engine_sound(Engine& e, std::uint16_t number, std::uint32_t param) {
    if (number >= e.engine_sounds.size()) return;
    for (const std::uint8_t v : e.playing) {
        if (e.voices[v].kind != VoiceKind::EngineSound || e.voices[v].handle != number) continue;
        const auto& sound = e.engine_sounds[number];
        e.regs[v].volume = engine_volume(e, sound, param);
        e.regs[v].pitch = engine_pitch(sound, param);
        e.regs[v].reverb = param & 1;
        e.voices[v].param = param;
        // OR-ed in, so a start that is still pending is kept along with the new values.
        e.pending[v] |= kPitchChanged | kReverbChanged | kVolumeChanged;
        return;
    }
}

void play_held(Engine& e, HeldSlot& slot, bool wanted, std::uint16_t sound, std::uint32_t param) {
    if (slot.playing != 0) {
        // The same sound is still wanted, so its voice is updated in place, without a restart. If
        // the voice has gone, the slot is left as it is and nothing is started.
        if (wanted && (slot.handle & 0xFFFF) == sound) {
            const auto v = find_handle(e, slot.handle);
            if (v && sound < e.effects.size()) {
                const auto& effect = e.effects[sound];
                e.regs[*v].volume = effect_volume(e, effect, param);
                e.regs[*v].pitch = effect_pitch(effect, param);
                e.regs[*v].reverb = param & 1;
                e.voices[*v].param = param;
                e.pending[*v] |= kPitchChanged | kReverbChanged | kVolumeChanged;
            }
            return;
        }
        stop(e, slot.handle);
        slot = HeldSlot{};
    }
    if (wanted) {
        const auto handle = play(e, sound, 0, param);
        // A failed start leaves the slot empty, so the next call with wanted set tries again.
        slot = handle ? HeldSlot{1, *handle} : HeldSlot{};
    }
}

void stop_held(Engine& e, HeldSlot& slot) {
    const HeldSlot was = slot;
    slot = HeldSlot{};
    if (was.playing != 0) stop(e, was.handle);
}

VoiceSet voices_of_track(const Engine& e, std::uint8_t track) {
    VoiceSet out;
    for (const std::uint8_t v : e.playing) {
        if (e.voices[v].kind == VoiceKind::MusicNote && e.voices[v].handle == track) out.push_back(v);
    }
    return out;
}

void pause_all(Engine& e) {
    if (e.xa_state == XaState::Playing) {
        e.xa_state = XaState::FadingOut;
        e.fade_length = 1024;
    }
    // A filled list means the sounds are already paused; going on would add records of newer
    // voices to it.
    if (!e.saved.empty()) return;
    for (auto& p : e.players) {
        if (p.flags & 1) p.flags |= 2;
    }
    const VoiceSet copy(e.playing);
    for (const std::uint8_t v : copy) {
        // Saved before the voice is freed, because free_voice clears the active and held flags in
        // the record.
        e.saved.push_back(e.voices[v]);
        free_voice(e, v);
    }
}

void resume_sounds(Engine& e) {
    // Frees effects and engine sounds started since the pause. The saved list is kept because it
    // is about to be replayed.
    stop_all(e, false, false);
    std::vector<Voice> saved = std::move(e.saved);
    e.saved.clear();
    for (const Voice& rec : saved) {
        // Records left over when the voices run out are dropped.
        if (e.free.empty()) break;
        std::uint32_t volume = 0;
        std::uint16_t slot = 0, pitch = 0, env1 = kEnvelope1, env2 = kEnvelope2;
        // Volume and pitch are worked out again from the stored param, so volume settings changed
        // during the pause take effect. A record whose sound no longer exists is skipped by the
        // continue, which acts on the loop.
        switch (rec.kind) {
            case VoiceKind::EngineSound: {
                if (rec.handle >= e.engine_sounds.size()) continue;
                const auto& s = e.engine_sounds[rec.handle];
                volume = engine_volume(e, s, rec.param);
                slot = s.sample_slot;
                pitch = engine_pitch(s, rec.param);
                break;
            }
            case VoiceKind::Effect: {
                const std::uint16_t id = rec.handle & 0xFFFF;
                if (id >= e.effects.size()) continue;
                const auto& s = e.effects[id];
                volume = effect_volume(e, s, rec.param);
                slot = s.sample_slot;
                pitch = effect_pitch(s, rec.param);
                break;
            }
            case VoiceKind::MusicNote: {
                const auto p = music::note_params(e, static_cast<std::uint8_t>(rec.handle), rec.note, (rec.param >> 8) & 0xFF);
                if (!p) continue;
                volume = p->volume;
                slot = p->slot;
                pitch = p->pitch;
                env1 = p->envelope1;
                env2 = p->envelope2;
                break;
            }
        }
        // Dereferencing v below relies on the e.free test at the top of the loop.
        const auto v = take_voice(e);
        start_registers(e, *v, volume, slot, pitch, (rec.param & 0xFF) != 0);
        // Must follow start_registers, which fills in the default envelopes; music notes bring
        // their own.
        e.regs[*v].envelope1 = env1;
        e.regs[*v].envelope2 = env2;
        // Restores the whole record, including the handle, so callers holding it from before the
        // pause can still reach the sound.
        e.voices[*v] = rec;
    }
    for (auto& p : e.players) {
        if (p.flags & 1) p.flags &= static_cast<std::uint8_t>(~2);
    }
}

}  // namespace howl::channel
