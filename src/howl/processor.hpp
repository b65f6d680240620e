#pragma once
// The software sound processor: ADPCM decoding, interpolation, envelopes, the engine tick and the
// XA resampler. The reverb unit is in reverb.hpp.
#include <cstdint>
#include <span>

#include "howl/engine.hpp"

namespace howl::processor {

// Decodes one 16-byte block into 28 samples, carrying the history (s1 newest); returns its flags.
std::uint8_t decode_block(std::span<const std::uint8_t, 16> block, std::int32_t& s1, std::int32_t& s2,
                          std::span<std::int16_t, 28> out);
// One output frame of an envelope; a voice that ends switches off.
void step_envelope(ProcVoice& v);
// The next sample of a voice that is on with a non-zero pitch.
std::int32_t voice_sample(ProcVoice& v, const std::vector<std::uint8_t>* data);
// Timeouts, sequencer, key-offs, register changes and key-ons.
void engine_tick(Engine& e);
// Output frames of a stream of `frames` source pairs at `rate`.
std::uint64_t xa_length(std::uint64_t frames, std::uint32_t rate);
Frame xa_sample(const XaStream& stream, std::uint64_t position);

inline std::int32_t clamp16(std::int64_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : static_cast<std::int32_t>(v)); }

}  // namespace howl::processor
