#pragma once
// Sound banks (KART.HWL layout) and the 4-bit ADPCM their samples use, built from a description.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace support {

// Encodes 16-bit samples into 16-byte ADPCM blocks (28 samples each; the tail padded with
// silence). Each block takes the filter and shift that reproduce it best under the decoder's own
// rule. `loop` sets the loop-start flag on the first block and end + repeat on the last; otherwise
// the last block carries the end flag alone.
std::vector<std::uint8_t> adpcm_encode(std::span<const std::int16_t> samples, bool loop = false);
// `blocks` blocks of a sine wave with the given period in samples and amplitude.
std::vector<std::int16_t> sine(std::size_t count, std::uint32_t period, std::int32_t amplitude);

struct BankEffect {
    std::uint8_t flags = 0;
    std::uint8_t volume = 255;
    std::uint16_t pitch = 4096;
    std::uint16_t slot = 0;
    std::uint16_t duration = 300;
};

struct BankEngineSound {
    std::uint8_t volume = 255;
    std::uint16_t pitch = 4096;
    std::uint16_t slot = 0;
};

struct BankBuilder {
    // Slot sizes come from `samples` (rounded up to 8 bytes) unless `slot_sizes` is given.
    std::vector<std::vector<std::uint8_t>> samples;
    std::optional<std::vector<std::uint16_t>> slot_sizes;  // in units of 8 bytes
    std::vector<BankEffect> effects;
    std::vector<BankEngineSound> engine_sounds;
    // Sample blocks: the slot numbers each block index lists (raw i16 values). Empty: one block
    // listing every slot in order.
    std::optional<std::vector<std::vector<std::int16_t>>> blocks;
    std::optional<std::int16_t> count_override;  // the first block's count word, when given
    std::vector<std::vector<std::uint8_t>> song_packs;  // whole packs, size field included
    std::uint32_t version = 128;
    std::int64_t table_size_delta = 0;  // added to the header's table size

    std::vector<std::uint8_t> build() const;
};

// A small bank shaped like the game's: every effect id the game plays (0-109) on a short tone
// (the held ones on a looping tone), 18 engine sounds on a looping buzz, and 18 song packs (one per
// game track) of two sequences each whose instrument plays a looping tone.
std::vector<std::uint8_t> game_like_bank();
// The description game_like_bank() builds, for banks that add to it.
BankBuilder game_like_bank_builder();

}  // namespace support
