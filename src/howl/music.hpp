#pragma once
// The music sequencer (two sequence players over 24 sequencer tracks, run by the engine tick) and
// the music director, which the game advances once per race step.
#include <cstdint>
#include <optional>
#include <vector>

#include "howl/engine.hpp"

namespace howl::music {

struct Progress {
    std::uint16_t mask_music = 0;
    std::uint16_t mask_sequence = 0;
    std::int32_t distance_to_finish = 0;
    std::uint8_t started = 0;
    std::uint8_t finished = 0;
    std::uint8_t leading = 0;
    std::uint8_t wrong_way = 0;
    std::uint8_t voice_group = 0;
    std::uint8_t lap_count = 0;
    std::uint8_t lap_index = 0;
};

inline constexpr std::uint8_t kNoState = 255;

void update(Engine& e, const Progress& progress);
void enter_state(Engine& e, std::uint8_t state);
void play_sequence(Engine& e, std::uint16_t sequence, std::int32_t tempo_offset);
bool start_sequence(Engine& e, std::uint16_t sequence, std::int32_t tempo_offset);
void stop_sequence(Engine& e, std::uint16_t sequence);
void stop_player(Engine& e, std::uint8_t player);
void ramp_volume(Engine& e, std::uint16_t sequence, std::uint8_t target);
VoiceSet players_of(const Engine& e, std::uint16_t sequence);

struct NoteParams {
    std::uint32_t volume = 0;
    std::uint16_t slot = 0;
    std::uint16_t envelope1 = 0;
    std::uint16_t envelope2 = 0;
    std::uint16_t pitch = 0;
    std::uint16_t reverb = 0;
};
std::optional<NoteParams> note_params(const Engine& e, std::uint8_t track, std::uint8_t note, std::uint8_t velocity);
std::optional<std::uint32_t> note_volume(const Engine& e, std::uint8_t track, std::uint8_t note, std::uint8_t velocity);
void refresh_volumes(Engine& e);

// One sequencer step of the engine tick.
void sequencer_tick(Engine& e);
// Starts an XA stream request (category, entry index, entry, volume 0-255).
void start_xa(Engine& e, std::uint8_t category, std::uint16_t index, const loader::xa::Track& entry, std::uint8_t volume);
bool xa_active(const Engine& e);

}  // namespace howl::music
