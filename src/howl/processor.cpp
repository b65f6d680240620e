/*
 * Turns 4-bit compressed samples and an optional resampled stream into stereo 16-bit frames, as a
 * software mixer with envelopes and reverb. `Engine::render` splits its output at engine ticks:
 * `engine_tick` moves queued register changes and key events into the `ProcVoice` states, then
 * `render_chunk` mixes runs of frames in which those settings stay fixed. Within a run each
 * sounding voice goes through `next_sample`, which interpolates, scales by the envelope, and calls
 * `load_block` when a 28-sample block is used up. Dry sums already carry the main volume, while
 * wet sums pass through the reverb first. The SSE2 and plain paths must produce the same integers,
 * so a change in rounding in one belongs in the other too.
 */
#include "howl/processor.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "howl/channel.hpp"
#include "howl/music.hpp"
#include "howl/reverb.hpp"
#include "howl/tables.hpp"

namespace howl::processor {
namespace {

// The voice counter has 12 fractional bits, so one block of 28 samples is 28 × 4096 counter units.
constexpr std::uint32_t kBlockSpan = 28u << 12;  // 0x1C000

// Clears the level along with the phase, so a voice that ended leaves no remainder of its envelope
// behind.
void switch_off(ProcVoice& v) {
    v.phase = Phase::Off;
    v.level = 0;
    v.envelope_counter = 0;
}

// Step and counter increment of a 7-bit rate.
struct Rate {
    // `step` is the signed level change applied at a time; `increment` sets how often, with 0x8000
    // meaning every frame.
    std::int32_t step;
    std::uint32_t increment;
};

// The low two bits pick a step of 7 to 4 rising or -8 to -5 falling, and the rest is a shift.
// Small shifts enlarge the step, large ones make it rarer. Rising, r = 40 gives 7 × 2 = 14 on
// every frame, while r = 48 gives 7 with increment 0x4000, so on every second frame. The floor of
// 1 keeps the slowest rates moving once the shift would leave 0.
Rate rate_of(std::uint32_t r, bool decreasing) {
    const std::uint32_t s = r >> 2;
    std::int32_t step = decreasing ? -static_cast<std::int32_t>(8 - (r & 3)) : static_cast<std::int32_t>(7 - (r & 3));
    if (r < 44) step *= 1 << (11 - s);
    const std::uint32_t inc = std::max<std::uint32_t>(1, 0x8000u >> (s > 11 ? s - 11 : 0));
    return {step, inc};
}

// The same scheme for fields that hold a shift alone, with the step fixed at -8: s = 4 gives -8 ×
// 128 = -1024 on every frame. The test against 32 avoids a shift by the full width of the type,
// which C++ leaves undefined.
Rate shift_of(std::uint32_t s) {
    std::int32_t step = -8;
    if (s < 11) step *= 1 << (11 - s);
    const std::uint32_t inc = std::max<std::uint32_t>(1, s > 11 ? (s - 11 >= 32 ? 0 : 0x8000u >> (s - 11)) : 0x8000u);
    return {step, inc};
}

// The slower exponential rise above 0x6000.
void slow_rise(Rate& rate, std::uint32_t r, std::int32_t level) {
    // Each branch makes the rise four times slower. Below 40 the step is a multiple of 4 and can
    // be quartered exactly. From 40 to 43 it is only a multiple of 2 (r = 40 has 14), so half
    // comes from the step and half from the increment. Above that the step is already minimal and
    // the increment takes the whole factor.
    if (level <= 0x6000) return;
    const std::uint32_t s = r >> 2;
    if (r < 40) rate.step >>= 2;
    else if (r < 44) {
        rate.step >>= 1;
        rate.increment = 0x4000;
    } else {
        rate.increment = std::max<std::uint32_t>(1, 0x2000u >> (s > 11 ? s - 11 : 0));
    }
}

// Advances the envelope counter; true when this frame's step applies.
bool counts(ProcVoice& v, std::uint32_t increment) {
    // The counter stays below 0x8000 and the increment is at most 0x8000, so bit 15 of the sum is
    // the carry. An increment of 0x2000 carries on every fourth frame; 0x8000 carries each time
    // and leaves the counter as it was.
    const std::uint32_t sum = v.envelope_counter + increment;
    v.envelope_counter = sum & 0x7FFF;
    return (sum & 0x8000) != 0;
}

std::int32_t abs32(std::int32_t v) { return v < 0 ? -v : v; }

void load_block(ProcVoice& v, const std::vector<std::uint8_t>* data, std::uint64_t at, const DecodedSample* cache = nullptr) {
    // The window holds 31 samples: the last three of the previous block, which the caller has put
    // in place, then the 28 decoded here.
    const std::span<std::int16_t, 28> decoded(v.window.data() + 3, 28);
    // Without data, or with less than a full block left, the block becomes silence with the end
    // flag set and the repeat flag clear, so the voice switches off at the next block boundary.
    // Testing `at` against the size first keeps the unsigned subtraction from wrapping.
    if (data == nullptr || at > data->size() || data->size() - at < 16) {
        std::fill(decoded.begin(), decoded.end(), std::int16_t{0});
        v.block_flags = 1;
        v.block_pos = at;
        return;
    }
    v.block_pos = at;
    const std::size_t k = at / 16;
    // The blocks were decoded in order from silence: block k starts from the last two samples of
    // block k - 1.
    const bool known = cache != nullptr && at % 16 == 0 && k < cache->blocks.size() &&
                       (k == 0 ? v.s1 == 0 && v.s2 == 0 : v.s1 == cache->blocks[k - 1][27] && v.s2 == cache->blocks[k - 1][26]);
    // A block's samples depend on the two before it, so the cached copy counts only if the history
    // matches. After a jump back to the loop start, `s1` and `s2` come from the loop's end; unless
    // they happen to agree, the block is decoded afresh.
    if (known) {
        const DecodedBlock& block = cache->blocks[k];
        std::copy(block.begin(), block.end(), decoded.begin());
        v.s1 = block[27];
        v.s2 = block[26];
        // The cache holds samples only, so the flags still come from the second byte of the block
        // itself.
        v.block_flags = (*data)[at + 1];
    } else {
        v.block_flags = decode_block(std::span<const std::uint8_t, 16>(data->data() + at, 16), v.s1, v.s2, decoded);
    }
    // Flag 4 marks a loop start: a later block with the end flag jumps back to the position noted
    // here.
    if (v.block_flags & 4) v.loop_pos = at;
}

// The decoded blocks of `slot` when they were made from `data`.
const DecodedSample* decoded_of(const Engine& e, std::uint16_t slot, const std::vector<std::uint8_t>* data) {
    // Null here only means that blocks get decoded while playing, with the same result. Address
    // and size must both match the data in use, so a cache made from another buffer is not picked
    // up.
    if (data == nullptr || slot >= e.decoded.size()) return nullptr;
    const DecodedSample& d = e.decoded[slot];
    return d.data == data->data() && d.size == data->size() && !d.blocks.empty() ? &d : nullptr;
}

}  // namespace

// Decodes one 16-byte block: filter and shift in byte 0, flags in byte 1, then 14 bytes of two
// samples each, low nibble first. `s1` is the newest sample and `s2` the one before; both are
// updated in place, so successive calls continue the same signal.
std::uint8_t decode_block(std::span<const std::uint8_t, 16> block, std::int32_t& s1, std::int32_t& s2, std::span<std::int16_t, 28> out) {
    const std::uint8_t header = block[0];
    // Filter numbers above 3 all use row 4, which keeps the index inside the table for any header
    // byte.
    const auto& k = tables::kFilters[header < 64 ? header >> 4 : 4];
    std::uint32_t shift = header & 15;
    // Shifts 13 to 15 act as 9.
    if (shift > 12) shift = 9;
    for (std::size_t i = 0; i < 28; ++i) {
        const std::uint8_t byte = block[2 + i / 2];
        const std::uint32_t nibble = (i & 1) ? byte >> 4 : byte & 15;
        // The nibble goes to the top of a 16-bit value so that the right shift extends its sign:
        // nibble 15 becomes 0xF000, or -4096, and a shift of 12 makes it -1.
        const std::int32_t t = static_cast<std::int16_t>(static_cast<std::uint16_t>(nibble << 12)) >> shift;
        // The filter weights are in 64ths, and adding 32 rounds the prediction. The clamped value,
        // not the raw one, becomes the history for the next sample.
        const std::int32_t sample = clamp16(std::int64_t{t} + ((std::int64_t{k[0]} * s1 + std::int64_t{k[1]} * s2 + 32) >> 6));
        out[i] = static_cast<std::int16_t>(sample);
        s2 = s1;
        s1 = sample;
    }
    return block[1];
}

}  // namespace howl::processor

namespace howl {

// Decodes all whole blocks in one pass, with the history running on from block to block; a shorter
// remainder is dropped, just as `load_block` refuses it. The address and size are kept so that
// `decoded_of` can tell which data the blocks belong to.
DecodedSample decode_sample(const std::vector<std::uint8_t>& bytes) {
    DecodedSample d{bytes.data(), bytes.size(), std::vector<DecodedBlock>(bytes.size() / 16)};
    std::int32_t s1 = 0, s2 = 0;
    for (std::size_t k = 0; k < d.blocks.size(); ++k)
        processor::decode_block(std::span<const std::uint8_t, 16>(bytes.data() + 16 * k, 16), s1, s2, d.blocks[k]);
    return d;
}

}  // namespace howl

namespace howl::processor {

// Moves the envelope by one frame, keeping the level in 0..32767. Attack, Decay and Sustain follow
// one another from here, but Release is entered only by a key-off in `engine_tick`. The early
// returns on the highest rate are mirrored in `envelope_holds`; change both together.
void step_envelope(ProcVoice& v) {
    const std::uint32_t w1 = v.envelope & 0xFFFF;
    const std::uint32_t w2 = v.envelope >> 16;
    switch (v.phase) {
        case Phase::Off: return;
        case Phase::Attack: {
            const std::uint32_t r = (w1 >> 8) & 0x7F;
            if (r == 127) return;
            Rate rate = rate_of(r, false);
            // Bit 15 selects the exponential attack, which differs from the linear one only above
            // 0x6000.
            if (w1 & 0x8000) slow_rise(rate, r, v.level);
            if (!counts(v, rate.increment)) return;
            v.level = clamp16(std::int64_t{v.level} + rate.step);
            if (v.level >= 32767) {
                v.level = 32767;
                v.envelope_counter = 0;
                v.phase = Phase::Decay;
            }
            return;
        }
        case Phase::Decay: {
            const std::uint32_t sustain = w1 & 15;
            // Sustain field 7 gives 8 × 2048 = 16384. Field 15 would give 32768, one more than a
            // level can reach, hence the special case.
            const std::int32_t target = sustain == 15 ? 32767 : static_cast<std::int32_t>((sustain + 1) * 2048);
            auto reached = [&] {
                if (v.level > target) return false;
                v.level = target;
                v.envelope_counter = 0;
                v.phase = Phase::Sustain;
                return true;
            };
            // Tested before any step too: with a target of 32767 the voice passes to Sustain
            // without losing level first.
            if (reached()) return;
            const Rate rate = shift_of((w1 >> 4) & 15);
            if (!counts(v, rate.increment)) return;
            // The fall is proportional to the level: a shift of 4 has step 1024, so from 32767 the
            // level drops by 1023 to 31744. The second `reached` call then pulls an overshoot back
            // up to the target.
            v.level = std::max(0, v.level - static_cast<std::int32_t>((std::int64_t{abs32(rate.step)} * v.level) >> 15));
            reached();
            return;
        }
        case Phase::Sustain: {
            const std::uint32_t r = (w2 >> 6) & 0x7F;
            if (r == 127) return;
            const bool decreasing = (w2 & 0x4000) != 0;
            const bool exponential = (w2 & 0x8000) != 0;
            Rate rate = rate_of(r, decreasing);
            if (exponential && !decreasing) slow_rise(rate, r, v.level);
            if (!counts(v, rate.increment)) return;
            if (exponential && decreasing) {
                // Exponential fall scales the step by the current level, while the linear branch
                // below subtracts it whole. Reaching 0 does not end the voice here: it stays in
                // Sustain until it is keyed off or its sample ends.
                v.level = std::max(0, v.level - static_cast<std::int32_t>((std::int64_t{abs32(rate.step)} * v.level) / 32768));
            } else if (decreasing) {
                v.level = std::max(0, v.level + rate.step);
            } else {
                v.level = clamp16(std::int64_t{v.level} + rate.step);
            }
            return;
        }
        case Phase::Release: {
            // Comes before the test for rate 31, so a silent voice is switched off even when its
            // release never falls.
            if (v.level <= 0) return switch_off(v);
            const std::uint32_t s = w2 & 31;
            if (s == 31) return;
            const Rate rate = shift_of(s);
            if (!counts(v, rate.increment)) return;
            if (w2 & 0x20) {
                // At least 1 is taken off, or quiet voices would never end: at level 100 with step
                // 8 the product 800 shifts down to 0.
                v.level -= std::max<std::int32_t>(1, static_cast<std::int32_t>((std::int64_t{abs32(rate.step)} * v.level) >> 15));
            } else {
                v.level += rate.step;
            }
            if (v.level <= 0) switch_off(v);
            return;
        }
    }
}

namespace {

// True when the envelope cannot move before the next key-on or key-off, which only come between
// chunks: stepping it each frame would change nothing (its counter included).
bool envelope_holds(const ProcVoice& v) {
    // A wrong true here would freeze an envelope for a whole chunk. Decay is therefore never
    // reported as holding, since it can move on to Sustain without its rate, and Release holds
    // only above level 0, because at 0 the next step switches the voice off.
    const std::uint32_t w1 = v.envelope & 0xFFFF;
    const std::uint32_t w2 = v.envelope >> 16;
    switch (v.phase) {
        case Phase::Attack: return ((w1 >> 8) & 0x7F) == 127;
        case Phase::Sustain: return ((w2 >> 6) & 0x7F) == 127;
        case Phase::Release: return v.level > 0 && (w2 & 31) == 31;
        default: return false;
    }
}

// The interpolation's four weights of each phase side by side: 255 - i, 511 - i, 256 + i and i.
alignas(16) constexpr std::array<std::array<std::int32_t, 4>, 256> kGaussByPhase = [] {
    std::array<std::array<std::int32_t, 4>, 256> t{};
    const auto& g = tables::kGauss;
    // Entry 0 belongs to the oldest of the four samples and entry 3 to the newest, in the order
    // they lie in the window.
    for (std::size_t i = 0; i < 256; ++i) t[i] = {g[255 - i], g[511 - i], g[256 + i], g[i]};
    return t;
}();

// The pitch counter's step: the pitch register, at most four times the sample rate.
inline std::uint32_t pitch_step(const ProcVoice& v) { return std::min<std::uint32_t>(v.pitch, 0x4000); }

// The mixer's inner step, inlined into its per-voice loop; `step` is `pitch_step(v)`, which holds
// between engine ticks, and `Holds` skips the envelope step of an envelope that `envelope_holds`.
template <bool Holds = false>
[[gnu::always_inline]] inline std::int32_t next_sample(ProcVoice& v, const std::vector<std::uint8_t>* data, std::uint32_t step,
                                                      const DecodedSample* cache = nullptr) {
    // The whole part of the counter picks the sample and the top eight of its twelve fraction bits
    // pick the weights: 0x2800 gives k = 2 and i = 128.
    const std::uint32_t k = v.counter >> 12;
    const std::uint32_t i = (v.counter >> 4) & 255;
    // x(k - 3) .. x(k): samples k - 3 .. k of this block, negative ones from the block before
    const std::int16_t* x = v.window.data() + k;
    const auto& g = kGaussByPhase[i];
    // Each product is shifted before the sum; adding first would change the low bits of the
    // result.
    std::int32_t out = ((g[0] * x[0]) >> 15) + ((g[1] * x[1]) >> 15) + ((g[2] * x[2]) >> 15) + ((g[3] * x[3]) >> 15);
    out = clamp16(out);
    if (v.level == 0) out = 0;
    else if (v.level != 32767) out = clamp16((out * v.level) / 32767);  // |out × level| < 2^30
    if constexpr (!Holds) step_envelope(v);
    // The step is added after the output is made, so a voice begins exactly on its first sample. A
    // step of 0x1000 advances one source sample per frame.
    v.counter += step;
    while (v.counter >= kBlockSpan) {
        v.counter -= kBlockSpan;
        // The last three samples must move to the front before `load_block` overwrites the rest,
        // since the next interpolations reach back over the boundary.
        v.window[0] = v.window[28];
        v.window[1] = v.window[29];
        v.window[2] = v.window[30];
        bool goes_on = true;
        std::uint64_t next = v.block_pos + 16;
        // Flag 1 ends the sample and flag 2 makes it repeat from `loop_pos`. Both are read before
        // `load_block`, which replaces the flags with those of the new block.
        if (v.block_flags & 1) {
            next = v.loop_pos;
            goes_on = (v.block_flags & 2) != 0;
        }
        load_block(v, data, next, cache);
        // The sample computed above is still returned; silence starts with the next frame.
        if (!goes_on) {
            switch_off(v);
            break;
        }
    }
    return out;
}

}  // namespace

// Single-frame form without the block cache, which affects only the speed and not the value.
std::int32_t voice_sample(ProcVoice& v, const std::vector<std::uint8_t>* data) { return next_sample(v, data, pitch_step(v)); }

// Runs between chunks, in a fixed order: expired voices, sequencer, key-offs, register changes,
// key-ons. Key-ons come last so that a new note starts with the slot, pitch, envelope and volume
// set in the same tick.
void engine_tick(Engine& e) {
    {
        // The loop walks a copy because it frees voices as it goes.
        const VoiceSet copy(e.playing);
        for (const std::uint8_t v : copy) {
            Voice& rec = e.voices[v];
            if (rec.flags & kVoiceHeld) continue;
            // Voices that are not held lose 5 per tick: a countdown of 12 goes to 7, 2, then -3,
            // and the voice is freed on the third tick.
            rec.countdown = static_cast<std::int16_t>(rec.countdown - 5);
            if (rec.countdown <= 0) channel::free_voice(e, v);
        }
    }
    if (e.current_song) music::sequencer_tick(e);
    for (std::size_t n = 0; n < kVoices; ++n) {
        if (!(e.pending[n] & kKeyOff)) continue;
        // With a key-on also pending, only the key-off bit is cleared and the rest is applied
        // below. Otherwise all pending changes are dropped, so a released voice fades out with the
        // settings it already had.
        e.pending[n] = (e.pending[n] & kKeyOn) ? e.pending[n] & ~std::uint32_t{kKeyOff} : 0;
        ProcVoice& v = e.proc[n];
        if (v.phase != Phase::Off) {
            v.phase = Phase::Release;
            v.envelope_counter = 0;
        } else {
            v.level = 0;
            v.envelope_counter = 0;
        }
    }
    std::array<bool, kVoices> key_on{};
    for (std::size_t n = 0; n < kVoices; ++n) {
        const std::uint32_t p = e.pending[n];
        if (p == 0) continue;
        e.pending[n] = 0;
        const Registers& r = e.regs[n];
        Registers& a = e.applied[n];
        ProcVoice& v = e.proc[n];
        // `applied` holds the values last handed over, so an unchanged register is skipped. The
        // new slot goes to `start_slot` only; a sounding voice keeps reading `playing_slot` until
        // its next key-on.
        if ((p & kSlotChanged) && r.slot != a.slot) v.start_slot = a.slot = r.slot;
        if ((p & kEnvelopeChanged) && (r.envelope1 != a.envelope1 || r.envelope2 != a.envelope2)) {
            a.envelope1 = r.envelope1;
            a.envelope2 = r.envelope2;
            // `step_envelope` splits this word again: attack, decay and sustain level in the low
            // half, sustain rate and release in the high half.
            v.envelope = std::uint32_t{r.envelope1} | (std::uint32_t{r.envelope2} << 16);
        }
        if ((p & kPitchChanged) && r.pitch != a.pitch) v.pitch = a.pitch = r.pitch;
        if ((p & kReverbChanged) && r.reverb != a.reverb) {
            a.reverb = r.reverb;
            v.reverb = r.reverb != 0;
        }
        if ((p & kVolumeChanged) && r.volume != a.volume) {
            a.volume = r.volume;
            // The volume register packs left in the low 16 bits and right in the high 16.
            v.volume_left = static_cast<std::uint16_t>(r.volume);
            v.volume_right = static_cast<std::uint16_t>(r.volume >> 16);
        }
        key_on[n] = (p & kKeyOn) != 0;
    }
    for (std::size_t n = 0; n < kVoices; ++n) {
        if (!key_on[n]) continue;
        ProcVoice& v = e.proc[n];
        const auto* data = e.sample(v.start_slot);
        // A key-on for a slot without data silences the voice, including whatever it was playing
        // before.
        if (data == nullptr) {
            v.phase = Phase::Off;
            v.level = 0;
            continue;
        }
        v.playing_slot = v.start_slot;
        // Counter, window and history start from zero, so the first block matches the cache's
        // assumption of preceding silence and the first interpolation blends in zeros.
        v.counter = 0;
        v.window = {};
        v.s1 = v.s2 = 0;
        v.block_pos = v.loop_pos = 0;
        load_block(v, data, 0, decoded_of(e, v.start_slot, data));
        v.loop_pos = 0;
        v.level = 0;
        v.envelope_counter = 0;
        v.phase = Phase::Attack;
    }
}

// Number of output frames for a stream, rounded up: 7 for every 3 source frames at 18900,
// otherwise 7 for every 6. So 6 frames give 7, and a single one gives 2.
std::uint64_t xa_length(std::uint64_t frames, std::uint32_t rate) {
    return rate == 18900 ? (7 * frames + 2) / 3 : (7 * frames + 5) / 6;
}

namespace {

// The resampler's taps by phase: row j holds tap j + 7 m at m.
constexpr std::array<std::array<std::int32_t, 29>, 7> kXaTaps = [] {
    std::array<std::array<std::int32_t, 29>, 7> t{};
    for (std::size_t j = 0; j < 7; ++j)
        for (std::size_t m = 0; m < 29; ++m) t[j][m] = tables::kXaResample[j + 7 * m];
    return t;
}();

#if defined(__SSE2__)
// The same taps laid against the 32 interleaved frames that end at the newest one read: entries
// 2p and 2p + 1 hold, for both channels, the tap of frame p of those 32; the three oldest are 0.
alignas(16) constexpr std::array<std::array<std::int16_t, 64>, 7> kXaTapsInterleaved = [] {
    std::array<std::array<std::int16_t, 64>, 7> t{};
    for (std::size_t j = 0; j < 7; ++j)
        for (std::size_t m = 0; m < 29; ++m) t[j][2 * (31 - m)] = t[j][2 * (31 - m) + 1] = tables::kXaResample[j + 7 * m];
    return t;
}();

// The 29 products of a full-rate stream, eight at a time. Each 16 × 16-bit product is exact in 32
// bits and shifted on its own before it is added, as the scalar loop does; integer sums do not
// depend on their order.
Frame xa_sample_wide(const Frame* newest32, std::size_t j) {
    // `newest32` points at the oldest of the 32 frames; the newest is at index 31.
    const auto* x = reinterpret_cast<const __m128i*>(newest32);
    const auto* t = reinterpret_cast<const __m128i*>(kXaTapsInterleaved[j].data());
    __m128i acc = _mm_setzero_si128();
    for (std::size_t k = 0; k < 8; ++k) {
        // Frames may start at any offset in the stream, so this load is unaligned, whereas the
        // taps are aligned by their declaration.
        const __m128i a = _mm_loadu_si128(x + k);
        const __m128i b = _mm_load_si128(t + k);
        // Low and high halves of each product are computed apart and joined by the unpacks. Left
        // and right alternate in the input, so they stay in separate lanes throughout.
        const __m128i lo = _mm_mullo_epi16(a, b);
        const __m128i hi = _mm_mulhi_epi16(a, b);
        acc = _mm_add_epi32(acc, _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 15));
        acc = _mm_add_epi32(acc, _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 15));
    }
    alignas(16) std::array<std::int32_t, 4> lanes;  // left, right, left, right
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes.data()), acc);
    return {static_cast<std::int16_t>(clamp16(std::int64_t{lanes[0]} + lanes[2])),
            static_cast<std::int16_t>(clamp16(std::int64_t{lanes[1]} + lanes[3]))};
}
#endif

#if defined(__SSE2__)
// Adds one voice's run (16-bit samples, zero past its end, a whole number of eights) to the sums:
// dry s × v × m / 2^30 and wet s × v / 2^15 for each side's volume v and main volume m, each
// truncated toward zero as the plain loop does. v and m lie in 0..32767, so p = s × v is exact in
// 32 bits with |p| < 2^30; with |p| = h × 2^15 + l the dry term is
// sign(p) × ⌊(h × m + ⌊l × m / 2^15⌋) / 2^15⌋, every product of two 15-bit values.
void add_voice(const std::int16_t* own, std::size_t count, std::array<std::int32_t, 2> volume, std::array<std::int32_t, 2> main,
               bool wet, std::array<std::int32_t*, 2> dry_sums, std::array<std::int32_t*, 2> wet_sums) {
    const __m128i low15 = _mm_set1_epi32(0x7FFF);
    for (std::size_t side = 0; side < 2; ++side) {
        const __m128i v = _mm_set1_epi16(static_cast<std::int16_t>(volume[side]));
        const __m128i m = _mm_set1_epi32(main[side]);  // high halves 0: madd gives x × m
        std::int32_t* dry = dry_sums[side];
        std::int32_t* wet_out = wet_sums[side];
        for (std::size_t k = 0; k < count; k += 8) {
            // The aligned loads and stores need 16-byte aligned buffers, and `count` a multiple of
            // eight.
            const __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(own + k));
            const __m128i lo = _mm_mullo_epi16(s, v);
            const __m128i hi = _mm_mulhi_epi16(s, v);
            const auto add = [&](__m128i p, std::size_t at) {
                const __m128i sign = _mm_srai_epi32(p, 31);
                auto* d = reinterpret_cast<__m128i*>(dry + at);
                // Works on the magnitude and puts the sign back at the end, because a plain
                // arithmetic shift would round negative values down instead of toward zero.
                const __m128i a = _mm_sub_epi32(_mm_xor_si128(p, sign), sign);
                const __m128i high = _mm_madd_epi16(_mm_srli_epi32(a, 15), m);
                const __m128i low = _mm_srli_epi32(_mm_madd_epi16(_mm_and_si128(a, low15), m), 15);
                const __m128i q = _mm_srli_epi32(_mm_add_epi32(high, low), 15);
                _mm_store_si128(d, _mm_add_epi32(_mm_load_si128(d), _mm_sub_epi32(_mm_xor_si128(q, sign), sign)));
                if (wet) {
                    auto* w = reinterpret_cast<__m128i*>(wet_out + at);
                    // Adding 32767 to negative products makes the shift truncate toward zero: -1
                    // becomes 32766 >> 15 = 0, while -32768 still gives -1.
                    const __m128i t = _mm_srai_epi32(_mm_add_epi32(p, _mm_and_si128(sign, low15)), 15);
                    _mm_store_si128(w, _mm_add_epi32(_mm_load_si128(w), t));
                }
            };
            add(_mm_unpacklo_epi16(lo, hi), k);
            add(_mm_unpackhi_epi16(lo, hi), k + 4);
        }
    }
}
#endif

}  // namespace

// Resamples 7 output frames from 6 source steps, filtering with 29 taps that reach back from step
// b. Position 15 has j = 1 and b = 17. At 18900 each frame stands for two steps, so the newest one
// read there is frame 8.
Frame xa_sample(const XaStream& stream, std::uint64_t position) {
    const std::uint64_t j = position % 7;
    const std::int64_t b = static_cast<std::int64_t>(6 * (position / 7) + 5);
    const std::uint32_t e = stream.rate == 18900 ? 1 : 0;
    const std::uint64_t n = stream.frames.size();
    std::array<std::int64_t, 2> sum{};
    const std::int16_t* taps = tables::kXaResample.data() + j;
#if defined(__SSE2__)
    static_assert(sizeof(Frame) == 4);
    // The wide path reads 32 consecutive frames, three more than there are taps, hence b ≥ 31. It
    // cannot serve the 18900 rate, where each frame is used twice.
    if (e == 0 && b >= 31 && static_cast<std::uint64_t>(b) < n) return xa_sample_wide(stream.frames.data() + (b - 31), j);
#endif
    if (b >= 28 && (static_cast<std::uint64_t>(b) >> e) < n) {
        // Every tap inside the stream: no tests per tap, and 32 bits suffice (29 terms of at most
        // 2^15 each).
        const Frame* f = stream.frames.data();
        const auto& row = kXaTaps[j];
        std::int32_t l = 0, r = 0;
        for (std::size_t m = 0; m < 29; ++m) {
            const Frame& s = f[static_cast<std::uint64_t>(b - static_cast<std::int64_t>(m)) >> e];
            l += (s[0] * row[m]) >> 15;
            r += (s[1] * row[m]) >> 15;
        }
        sum = {l, r};
    } else {
        for (std::int64_t m = 0; m < 29; ++m) {
            // Steps before the start or past the end count as silence. Going back from the start
            // finds nothing more, so the loop stops; past the end, later taps may still reach into
            // the stream, so it goes on.
            if (b - m < 0) break;
            const std::uint64_t src = static_cast<std::uint64_t>(b - m) >> e;
            if (src >= n) continue;
            const std::int64_t tap = taps[7 * m];
            sum[0] += (stream.frames[src][0] * tap) >> 15;
            sum[1] += (stream.frames[src][1] * tap) >> 15;
        }
    }
    return {static_cast<std::int16_t>(clamp16(sum[0])), static_cast<std::int16_t>(clamp16(sum[1]))};
}

}  // namespace howl::processor

namespace howl {

// Shares `frames_to_tick` with `render`, so single frames and longer spans can be mixed without
// moving the ticks.
Frame Engine::render_frame() {
    Frame f{};
    render(std::span<Frame>(&f, 1));
    return f;
}

void Engine::render(std::span<Frame> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // The tick runs before the first frame of its period, so its changes are heard from that
        // frame on.
        if (frames_to_tick == 0) {
            processor::engine_tick(*this);
            frames_to_tick = kFramesPerTick;
        }
        // A chunk never crosses a tick, which lets `render_chunk` treat registers as constant, and
        // never exceeds `kChunk`, the size of its sum buffers.
        const std::size_t n = std::min<std::size_t>({out.size() - done, frames_to_tick, kChunk});
        render_chunk(out.subspan(done, n));
        frames_to_tick -= static_cast<std::uint32_t>(n);
        done += n;
    }
}

// Nothing changes a voice's registers, slot or the main volume between engine ticks, so each voice
// renders its run of frames on its own; the sums per frame are integers, so their order does not
// matter.
void Engine::render_chunk(std::span<Frame> out) {
    const std::size_t n = out.size();
    // Each source adds less than 2^15 in magnitude to a sum: 32 bits hold them all.
    alignas(16) std::array<std::int32_t, kChunk> dry_l{}, dry_r{}, wet_l{}, wet_r{};
    // Negative volumes count as 0 here and below, which also gives `add_voice` the 0..32767 range
    // it relies on.
    const std::int64_t main_l = std::max<std::int16_t>(reverb.main_volume[0], 0);
    const std::int64_t main_r = std::max<std::int16_t>(reverb.main_volume[1], 0);
    if (xa && xa_playing) {
        const std::uint64_t length = processor::xa_length(xa->frames.size(), xa->rate);
        const std::int64_t xl = std::max<std::int16_t>(xa_volume[0], 0);
        const std::int64_t xr = std::max<std::int16_t>(xa_volume[1], 0);
        for (std::size_t i = 0; i < n && xa_playing; ++i) {
            if (xa_position < length) {
                const Frame s = processor::xa_sample(*xa, xa_position);
                // The two 15-bit volumes together make a scale of 2^30. The stream is added to the
                // dry sums only, so it gets no reverb.
                dry_l[i] += static_cast<std::int32_t>((std::int64_t{s[0]} * xl * main_l) / (1 << 30));
                dry_r[i] += static_cast<std::int32_t>((std::int64_t{s[1]} * xr * main_r) / (1 << 30));
                ++xa_position;
            }
            // Checked after the advance, so the flag drops on the frame that delivers the last
            // sample; an empty stream stops without sound.
            if (xa_position >= length) xa_playing = false;
        }
    }
    for (std::size_t voice = 0; voice < kVoices; ++voice) {
        ProcVoice& v = proc[voice];
        if (v.phase == Phase::Off) continue;
        // At pitch 0 the voice adds nothing and does not advance in its sample, but the envelope
        // still runs so that a release can finish.
        if (v.pitch == 0) {
            for (std::size_t i = 0; i < n && v.phase != Phase::Off; ++i) processor::step_envelope(v);
            continue;
        }
        const std::vector<std::uint8_t>* data = sample(v.playing_slot);
        const DecodedSample* cache = processor::decoded_of(*this, v.playing_slot, data);
        const std::int64_t vl = std::max<std::int16_t>(static_cast<std::int16_t>(v.volume_left), 0);
        const std::int64_t vr = std::max<std::int16_t>(static_cast<std::int16_t>(v.volume_right), 0);
        const std::uint32_t step = processor::pitch_step(v);
        // An envelope that holds is left alone for the whole chunk.
        const bool holds = processor::envelope_holds(v);
#if defined(__SSE2__)
        // The voice's run first, then its share of the sums eight frames at a time.
        static_assert(kChunk % 8 == 0);
        // Starts as zeros, so frames after a voice has ended add nothing.
        alignas(16) std::array<std::int16_t, kChunk> own{};
        std::size_t made = 0;
        const auto run = [&]<bool Holds> {
            for (; made < n && v.phase != Phase::Off; ++made)
                own[made] = static_cast<std::int16_t>(processor::next_sample<Holds>(v, data, step, cache));
        };
        if (holds) run.template operator()<true>();
        else run.template operator()<false>();
        // Rounds up to whole groups of eight: 13 frames become 16, the last three being zeros, and
        // `kChunk` as a multiple of eight keeps that inside the buffers.
        processor::add_voice(own.data(), (made + 7) & ~std::size_t{7}, {static_cast<std::int32_t>(vl), static_cast<std::int32_t>(vr)},
                             {static_cast<std::int32_t>(main_l), static_cast<std::int32_t>(main_r)}, v.reverb != 0,
                             {dry_l.data(), dry_r.data()}, {wet_l.data(), wet_r.data()});
#else
        // Multiplying the volumes once ahead leaves a single division per sample, truncated toward
        // zero as in `add_voice`.
        const std::int64_t dl = vl * main_l, dr = vr * main_r;
        const auto run = [&]<bool Holds, bool Wet> {
            for (std::size_t i = 0; i < n && v.phase != Phase::Off; ++i) {
                const std::int64_t s = processor::next_sample<Holds>(v, data, step, cache);
                dry_l[i] += static_cast<std::int32_t>((s * dl) / (1 << 30));
                dry_r[i] += static_cast<std::int32_t>((s * dr) / (1 << 30));
                if constexpr (Wet) {
                    wet_l[i] += static_cast<std::int32_t>((s * vl) / (1 << 15));
                    wet_r[i] += static_cast<std::int32_t>((s * vr) / (1 << 15));
                }
            }
        };
        if (v.reverb != 0) {
            if (holds) run.template operator()<true, true>();
            else run.template operator()<false, true>();
        } else {
            if (holds) run.template operator()<true, false>();
            else run.template operator()<false, false>();
        }
#endif
    }
    for (std::size_t i = 0; i < n; ++i) {
        // The reverb is fed on every frame, even with zero input, so its state keeps pace with the
        // output.
        const Frame rev = reverb::process(reverb, wet_l[i], wet_r[i]);
        // The dry sums already include the main volume; the reverb's output gets it here. Clamping
        // waits until this point, so loud voices of opposite sign can cancel before anything is
        // cut off.
        out[i] = {static_cast<std::int16_t>(processor::clamp16(std::int64_t{dry_l[i]} + (std::int64_t{rev[0]} * main_l) / (1 << 15))),
                  static_cast<std::int16_t>(processor::clamp16(std::int64_t{dry_r[i]} + (std::int64_t{rev[1]} * main_r) / (1 << 15)))};
    }
}

}  // namespace howl
