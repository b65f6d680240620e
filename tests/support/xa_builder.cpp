/*
 * Builds an XA track index and the ADPCM data of a test tone. The index gives the count and first
 * record of each category, then the 4-byte track records in the same order. The tone is cut into
 * sectors of 18 sound groups, each with four runs of 28 stereo frames, and each channel of a run
 * gets its own shift from its peak.
 */
#include "support/xa_builder.hpp"

#include <algorithm>
#include <cstdlib>

#include "support/bank_builder.hpp"
#include "support/support.hpp"

namespace support {

std::vector<std::uint8_t> XnfBuilder::build() const {
    ByteWriter w;
    w.text("XINF");
    w.u32(version);
    w.u32(3);
    w.u32(base);
    std::uint32_t total = 0;
    for (const auto& c : categories) total += static_cast<std::uint32_t>(c.size());
    w.u32(total);
    for (std::uint32_t c = 0; c < 3; ++c) w.u32(100 + c);
    w.zeros(12);
    for (const auto& c : categories) w.u32(static_cast<std::uint32_t>(c.size()));
    std::uint32_t first = 0;
    for (const auto& c : categories) {
        // Starts are running sums that leave `base` out: sizes 2, 0 and 3 give 0, 2 and 2.
        w.u32(first);
        first += static_cast<std::uint32_t>(c.size());
    }
    // Leaves room for `base` records of 4 bytes, so record r lies at byte 68 + 4 * (base + r).
    w.zeros(4 * std::size_t{base});
    for (const auto& c : categories) {
        for (const auto& t : c) {
            w.u8(t.channel);
            w.u8(t.file);
            w.i16(t.sectors);
        }
    }
    return w.bytes;
}

std::vector<std::vector<std::uint8_t>> xa_tone(std::size_t sectors, std::uint32_t period, std::int32_t amplitude) {
    constexpr std::size_t kFrames = 18 * 4 * 28;  // stereo frames of one sector
    // The extra quarter period keeps the right channel's last reads inside the wave.
    const auto wave = sine(sectors * kFrames + period / 4, period, amplitude);
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t n = 0; n < sectors; ++n) {
        // The groups fill 18 * 128 = 2304 bytes and the last 20 stay zero. Two nibbles are merged
        // into each sample byte with |=, which needs zeros to start from.
        std::vector<std::uint8_t> data(2324, 0);
        for (std::size_t g = 0; g < 18; ++g) {
            std::uint8_t* group = data.data() + 128 * g;
            for (std::size_t q = 0; q < 4; ++q) {
                const std::size_t first = n * kFrames + g * 112 + q * 28;
                for (std::size_t side = 0; side < 2; ++side) {
                    // the right channel leads by a quarter period: it reads the wave that much later
                    const std::size_t at = first + (side == 1 ? period / 4 : 0);
                    std::int32_t peak = 0;
                    for (std::size_t w = 0; w < 28; ++w) peak = std::max(peak, std::abs(std::int32_t{wave[at + w]}));
                    // The shift falls until 7 steps reach the peak: a peak of 1000 stops at shift
                    // 4, where the step is 256 and 7 steps are 1792.
                    std::uint32_t shift = 12;
                    while (shift > 0 && (7 << (12 - shift)) < peak) --shift;
                    const std::int32_t step = 1 << (12 - shift);
                    group[4 + 2 * q + side] = static_cast<std::uint8_t>(shift);  // filter 0
                    for (std::size_t w = 0; w < 28; ++w) {
                        const std::int32_t v = wave[at + w];
                        // Rounds to the nearest step, halves away from zero: with step 256, 1000
                        // gives 4 and -1000 gives -4. The clamp matters at shift 0, where 32767
                        // would round to 8.
                        const std::int32_t t = std::clamp((v + (v < 0 ? -step / 2 : step / 2)) / step, -8, 7);
                        const auto nibble = static_cast<std::uint8_t>(t & 15);
                        group[16 + 4 * w + q] |= static_cast<std::uint8_t>(side == 1 ? nibble << 4 : nibble);
                    }
                }
            }
            // The eight shift bytes sit at 4 to 11. Once all are set, the first four are repeated
            // in front of them and the last four behind.
            for (std::size_t i = 0; i < 4; ++i) {
                group[i] = group[4 + i];
                group[12 + i] = group[8 + i];
            }
        }
        out.push_back(std::move(data));
    }
    return out;
}

}  // namespace support
