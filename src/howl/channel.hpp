#pragma once
// The channel layer: which sound plays on which voice, at which volume, pan, pitch and reverb.
// Every operation writes register records and pending-change bits only; the processor follows at
// its next engine tick. Bad numbers (sound ids, handles, slots) and a full voice table make an
// operation do nothing.
#include <cstdint>
#include <optional>
#include <vector>

#include "howl/engine.hpp"

namespace howl::channel {

// The stereo volume word of linear volume `v` at pan `pan` (0 left, 128 centre, 255 right).
std::uint32_t stereo_word(std::uint32_t v, std::uint8_t pan);
std::uint32_t effect_volume(const Engine& e, const loader::howl::Effect& effect, std::uint32_t param);
std::uint32_t engine_volume(const Engine& e, const loader::howl::EngineSound& sound, std::uint32_t param);
std::uint16_t effect_pitch(const loader::howl::Effect& effect, std::uint32_t param);
std::uint16_t engine_pitch(const loader::howl::EngineSound& sound, std::uint32_t param);

// Takes the longest-free voice into the playing list; none when every voice plays.
std::optional<std::uint8_t> take_voice(Engine& e);
// Key-off pending, active flag cleared, out of the playing list, back to the free ring.
void free_voice(Engine& e, std::uint8_t voice);

// mode 0 plain, 1 restart (an effect of the same id started at most 9 ticks ago is stopped
// first), 2 only when the same id is not playing.
std::optional<std::uint32_t> play(Engine& e, std::uint16_t sound, std::uint8_t mode, std::uint32_t param);
void stop(Engine& e, std::uint32_t handle);
// Releases the earliest started effect voice of that sound only.
void stop_sound(Engine& e, std::uint16_t sound);
void stop_all(Engine& e, bool clear_saved, bool with_music);
void start_engine_sound(Engine& e, std::uint16_t number);
void set_engine_sound(Engine& e, std::uint16_t number, std::uint32_t param);
void play_held(Engine& e, HeldSlot& slot, bool wanted, std::uint16_t sound, std::uint32_t param);
void stop_held(Engine& e, HeldSlot& slot);
// The music-note voices of a sequencer track, in playing order.
VoiceSet voices_of_track(const Engine& e, std::uint8_t track);

// Pausing the game's sound: fades the XA stream, pauses the sequence players and saves and
// releases every playing voice (once; a second call only fades).
void pause_all(Engine& e);
// Stops what plays now (menu sounds), then restarts the saved voices while voices are free.
void resume_sounds(Engine& e);

}  // namespace howl::channel
