/*
 * Decodes XA sectors into stereo frames and keeps the engine's streaming state moving. step
 * measures playback progress, lowers the volume during a fade and hands out the pending request
 * once. The caller loads that file, and install puts the decoded stream into the engine if the
 * request is still current.
 */
#include "howl/xa.hpp"

#include <algorithm>
#include <limits>

#include "howl/processor.hpp"
#include "howl/tables.hpp"

namespace howl::xa {
namespace {

struct History {
    std::int32_t s1 = 0;
    std::int32_t s2 = 0;
};

// One unit's parameters: the shift and the filter pair of its parameter byte.
struct Param {
    std::uint32_t shift;
    std::int32_t k0, k1;
    explicit Param(std::uint8_t p)
        : shift(p & 15u), k0(tables::kFilters[std::min<std::uint32_t>(p >> 4, 4)][0]),
          k1(tables::kFilters[std::min<std::uint32_t>(p >> 4, 4)][1]) {}
};

// One sample; the products are shifted each on its own, with no rounding term. The history is
// always a clamped 16-bit value, so nothing here leaves 32 bits.
inline std::int32_t sample(std::uint32_t nibble, const Param& p, History& h) {
    // Moves the nibble's sign bit to the top and back down, so 15 becomes -1.
    const std::int32_t t = static_cast<std::int32_t>(nibble << 28) >> 28;
    // The nibble first lands in the top four of 16 bits: 7 becomes 28672, and a shift of 2 makes
    // that 7168.
    const std::int32_t x = ((t * 4096) >> p.shift) + ((h.s1 * p.k0) >> 6) + ((h.s2 * p.k1) >> 6);
    const std::int32_t v = x < -32768 ? -32768 : (x > 32767 ? 32767 : x);
    h.s2 = h.s1;
    h.s1 = v;
    return v;
}

}  // namespace

XaStream decode(std::span<const std::uint8_t> file) {
    XaStream s;
    const std::size_t sectors = file.size() / kSectorBytes;
    if (sectors == 0) return s;
    const std::uint8_t coding = file[(sectors - 1) * kSectorBytes + 3];
    const bool stereo = coding & 1;
    s.rate = (coding & 0x0C) ? 18900 : 37800;
    // Stereo gives 18 groups × 4 unit pairs × 28 samples = 2016 frames a sector, mono 18 × 8 × 28
    // = 4032. The loops write through out without a check, so these counts must match them.
    s.frames.resize(sectors * (stereo ? 2016 : 4032));
    Frame* out = s.frames.data();
    // Declared outside the loops because each unit predicts from the samples before it, across
    // groups and sectors.
    History left, right;
    for (std::size_t n = 0; n < sectors; ++n) {
        const std::uint8_t* sector = file.data() + n * kSectorBytes;
        for (std::size_t g = 0; g < 18; ++g) {
            const std::uint8_t* group = sector + 8 + 128 * g;
            if (stereo) {
                // Units 2q and 2q + 1 are the two nibbles of byte q of each word: the left and
                // right histories are independent, so both run side by side.
                for (std::uint32_t q = 0; q < 4; ++q) {
                    const Param pl(group[4 + 2 * q]), pr(group[5 + 2 * q]);
                    for (std::uint32_t w = 0; w < 28; ++w) {
                        const std::uint8_t byte = group[16 + 4 * w + q];
                        const std::int32_t l = sample(byte & 15u, pl, left);
                        const std::int32_t r = sample(byte >> 4, pr, right);
                        *out++ = {static_cast<std::int16_t>(l), static_cast<std::int16_t>(r)};
                    }
                }
            } else {
                for (std::uint32_t u = 0; u < 8; ++u) {
                    // Units 0 to 3 take parameter bytes 4 to 7, and units 4 to 7 take bytes 12 to
                    // 15.
                    const Param p(group[u < 4 ? 4 + u : 8 + u]);
                    for (std::uint32_t w = 0; w < 28; ++w) {
                        const std::uint8_t byte = group[16 + 4 * w + u / 2];
                        const auto v = static_cast<std::int16_t>(sample((u & 1) ? byte >> 4 : byte & 15u, p, left));
                        *out++ = {v, v};
                    }
                }
            }
        }
    }
    return s;
}

std::optional<XaRequest> step(Engine& e) {
    std::int64_t advanced = 0;
    bool fade = e.xa_state == XaState::FadingOut;
    if (e.xa_playing) {
        const std::uint64_t length = e.xa ? processor::xa_length(e.xa->frames.size(), e.xa->rate) : 0;
        // Progress is counted in steps of 256 output frames and capped at the stream's length;
        // with no stream installed it is 0.
        const std::int64_t units = static_cast<std::int64_t>(std::min<std::uint64_t>(std::min(e.xa_position, length) / 256,
                                                                                       std::numeric_limits<std::int32_t>::max()));
        advanced = units - std::min<std::int64_t>(e.elapsed, units);
        e.elapsed = static_cast<std::int32_t>(units);
    } else if (!fade) {
        e.xa_state = XaState::Idle;
    }
    if (fade) {
        std::int64_t v = e.fade_volume;
        const std::int64_t d = e.fade_length;
        std::int64_t fall = v;
        if (d >= 1) {
            // At least one step a call, so the fade ends even if playback stands still.
            advanced = std::max<std::int64_t>(advanced, 1);
            // The division rounds up: volume 1000 at 300 a step needs 4 steps, so 3 leave 100 and
            // 4 take all that is left.
            fall = advanced >= (v + d - 1) / d ? v : d * advanced;
        }
        v -= fall;
        if (v >= 1) {
            e.fade_volume = static_cast<std::int32_t>(v);
            e.xa_volume = {static_cast<std::int16_t>(std::min<std::int64_t>(v, 32767)), static_cast<std::int16_t>(std::min<std::int64_t>(v, 32767))};
        } else {
            e.fade_volume = 0;
            e.xa.reset();
            e.xa_playing = false;
            e.xa_position = 0;
            e.request.category = kNone8;
            e.xa_state = XaState::Idle;
        }
    }
    if (e.request.category == kNone8) return std::nullopt;
    const XaRequest taken = e.request;
    // Cleared so the next call doesn't hand out the same load again.
    e.request.category = kNone8;
    return taken;
}

bool install(Engine& e, std::uint32_t serial, util::Result<XaStream> loaded) {
    // A load that finishes after a newer request carries an old serial and is refused, leaving the
    // engine untouched.
    if (serial != e.serial || !e.xa_playing || e.xa) return false;
    if (!loaded || loaded->frames.empty()) {
        // With playback off, the next step sets the state to Idle unless a fade is running.
        e.xa_playing = false;
        e.xa_position = 0;
        return true;
    }
    e.xa = std::move(*loaded);
    return true;
}

}  // namespace howl::xa
