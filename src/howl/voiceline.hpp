#pragma once
// Voice lines: the racers' short recorded lines, queued, thinned out and turned into XA requests;
// some kinds may play the character's voice sample from the bank instead.
#include <cstdint>

#include "howl/engine.hpp"

namespace howl::voiceline {

void request(Engine& e, std::uint8_t kind, std::uint8_t character, std::uint8_t extra, bool suppress, std::uint32_t param);
void update(Engine& e, std::uint8_t voice_group);
void clear_queue(Engine& e);
// Who said what and when, for every character (the lap rule clears it).
void clear_history(Engine& e);
void stop(Engine& e);
// The XA line slot of a kind for a character (one generator step for kinds below 21).
std::uint32_t line_slot(Engine& e, std::uint8_t kind, std::uint8_t character);

}  // namespace howl::voiceline
