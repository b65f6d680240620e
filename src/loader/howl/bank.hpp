#pragma once
// The sound bank KART.HWL: sample slots, effects, engine sounds, the sample blocks that hold the
// ADPCM data and the song packs. One reader serves every place a bank is read from (the prepared
// file in memory, the disc image, a patched image) through a seek-and-read source.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loader/howl/song_pack.hpp"
#include "util/result.hpp"

namespace loader::howl {

inline constexpr std::uint64_t kSector = 2048;
// The largest song pack the game has room for.
inline constexpr std::uint32_t kMaxSongPack = 0x5800;
// A block index lists at most this many slots.
inline constexpr std::int32_t kMaxBlockSlots = 1023;

struct Effect {
    std::uint8_t flags = 0;  // bit 1 held, bit 2 counts as a voice line for volume
    std::uint8_t volume = 0;
    std::uint16_t pitch = 0;
    std::uint16_t sample_slot = 0;
    std::uint16_t duration = 0;
    bool operator==(const Effect&) const = default;
};

struct EngineSound {
    std::uint8_t volume = 0;
    std::uint16_t pitch = 0;
    std::uint16_t sample_slot = 0;
    bool operator==(const EngineSound&) const = default;
};

struct Bank {
    std::vector<std::uint32_t> slot_sizes;  // bytes
    std::vector<Effect> effects;
    std::vector<EngineSound> engine_sounds;
    std::vector<std::uint16_t> block_sectors;
    std::vector<std::uint16_t> pack_sectors;
    std::vector<std::optional<std::uint64_t>> locations;  // absolute byte position in the source
    std::uint32_t first_sector = 0;
};

// A seekable source of bytes that fails a read it cannot fill completely.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    virtual util::Result<void> read_at(std::uint64_t pos, std::span<std::uint8_t> out) = 0;
};

// Bytes held in memory; a read past the end fails with "failed to fill whole buffer".
class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    util::Result<void> read_at(std::uint64_t pos, std::span<std::uint8_t> out) override;

private:
    std::span<const std::uint8_t> bytes_;
};

// "not a KART.HWL of the retail game: magic [48, 4f, 57, 4c], version 0x81"
std::string bank_magic_error(std::span<const std::uint8_t, 4> magic, std::uint32_t version);
// "a KART.HWL bank lists sample {} of {}"; a negative slot is shown widened to 64 bits.
std::string bank_sample_error(std::int64_t slot, std::uint64_t slots);

// Reads the header, the tables and the block indexes of a bank starting at `first_sector`. Every
// table size is computed in 64 bits and checked against the source before anything is allocated.
util::Result<Bank> read_bank(Source& source, std::uint32_t first_sector);

// Nothing when the slot is outside the table or no block lists it; else exactly its bytes.
util::Result<std::optional<std::vector<std::uint8_t>>> read_sample(const Bank& bank, Source& source, std::uint16_t slot);

// Song pack `index` of the bank: its whole sectors (size field included), parsed.
util::Result<SongPack> read_song_pack(const Bank& bank, Source& source, std::uint32_t index);

// What the sound engine is built from.
struct Sounds {
    std::vector<Effect> effects;
    std::vector<EngineSound> engine_sounds;
    std::vector<SongPack> songs;
    std::vector<std::optional<std::vector<std::uint8_t>>> samples;  // per slot
    // Why each song pack that check_song_pack refused was left out (it stands empty in `songs`,
    // so that the others keep their numbers, and none of its samples is loaded).
    std::vector<std::string> left_out;
};

// The whole prepared KART.HWL: padded to whole sectors, read as a bank at sector 0, every song
// pack parsed and checked and the sample data of every slot that an effect, engine sound, instrument or drum
// names copied out.
util::Result<Sounds> load_sounds(std::span<const std::uint8_t> file);

}  // namespace loader::howl
