/*
 * Reads the sound bank KART.HWL: its tables, the place of each sample, and its song packs.
 * `read_bank` comes first, because the sample and pack readers look up positions in the Bank it
 * returns and must be given the same source. Sector numbers in the bank count from the bank's own
 * first sector. `load_sounds` runs the whole path over a file held in memory and keeps the samples
 * that effects, engine sounds and songs refer to.
 */
#include "loader/howl/bank.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "util/bytes.hpp"

namespace loader::howl {
namespace {

constexpr std::uint64_t kHeader = 40;

util::Result<void> need_in_source(const Source& source, std::uint64_t pos, std::uint64_t size) {
    if (!util::in_bounds(source.size(), pos, size)) return util::fail("failed to fill whole buffer");
    return {};
}

util::Result<std::vector<std::uint8_t>> read_vec(Source& source, std::uint64_t pos, std::uint64_t size) {
    // Checked before the buffer is made, so a size field larger than the source fails here instead
    // of allocating that much.
    TRY(need_in_source(source, pos, size));
    std::vector<std::uint8_t> out(size);
    TRY(source.read_at(pos, out));
    return out;
}

}  // namespace

util::Result<void> MemorySource::read_at(std::uint64_t pos, std::span<std::uint8_t> out) {
    if (!util::in_bounds(bytes_.size(), pos, out.size())) return util::fail("failed to fill whole buffer");
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + pos, out.size());
    return {};
}

std::string bank_magic_error(std::span<const std::uint8_t, 4> magic, std::uint32_t version) {
    return fmt::format("not a KART.HWL of the retail game: magic [{:02x}, {:02x}, {:02x}, {:02x}], version {:#x}",
                       magic[0], magic[1], magic[2], magic[3], version);
}

std::string bank_sample_error(std::int64_t slot, std::uint64_t slots) {
    // The cast prints a negative slot as a huge number: -1 appears as 18446744073709551615.
    return fmt::format("a KART.HWL bank lists sample {} of {}", static_cast<std::uint64_t>(slot), slots);
}

util::Result<Bank> read_bank(Source& source, std::uint32_t first_sector) {
    const std::uint64_t base = std::uint64_t{first_sector} * kSector;
    std::uint8_t header[kHeader];
    TRY(need_in_source(source, base, kHeader));
    TRY(source.read_at(base, header));
    const std::span<const std::uint8_t, 4> magic(header, 4);
    const auto version = util::load_le<std::uint32_t>(header + 4);
    if (std::memcmp(header, "HOWL", 4) != 0 || version != 128) return util::fail_text(bank_magic_error(magic, version));

    const std::uint64_t slots = util::load_le<std::uint32_t>(header + 16);
    const std::uint64_t effects = util::load_le<std::uint32_t>(header + 20);
    const std::uint64_t engines = util::load_le<std::uint32_t>(header + 24);
    const std::uint64_t blocks = util::load_le<std::uint32_t>(header + 28);
    const std::uint64_t packs = util::load_le<std::uint32_t>(header + 32);
    const std::uint64_t given = util::load_le<std::uint32_t>(header + 36);
    // Counts are u32, so every product and the sum stay far below 2^64.
    const std::uint64_t need = 4 * slots + 8 * effects + 8 * engines + 2 * blocks + 2 * packs;
    // The header may give more bytes than the tables need; the surplus is neither read nor
    // refused.
    if (need > given) return util::fail("KART.HWL tables need {} bytes, the header gives {}", need, given);
    const auto tables = TRY(read_vec(source, base + kHeader, need));

    Bank bank;
    bank.first_sector = first_sector;
    // The tables lie back to back, and each loop leaves `p` at the start of the next one. The
    // loops must therefore keep this order and these entry sizes, which are the ones summed in
    // `need`.
    const std::uint8_t* p = tables.data();
    bank.slot_sizes.reserve(slots);
    // The second half of each 4-byte entry is the size in units of 8 bytes, so 100 means 800
    // bytes. The first half is not kept.
    for (std::uint64_t i = 0; i < slots; ++i, p += 4) bank.slot_sizes.push_back(std::uint32_t{util::load_le<std::uint16_t>(p + 2)} * 8);
    bank.effects.reserve(effects);
    for (std::uint64_t i = 0; i < effects; ++i, p += 8) {
        bank.effects.push_back(Effect{p[0], p[1], util::load_le<std::uint16_t>(p + 2), util::load_le<std::uint16_t>(p + 4),
                                      util::load_le<std::uint16_t>(p + 6)});
    }
    bank.engine_sounds.reserve(engines);
    for (std::uint64_t i = 0; i < engines; ++i, p += 8) {
        // Bytes 0, 4 and 5 of the entry are skipped.
        bank.engine_sounds.push_back(EngineSound{p[1], util::load_le<std::uint16_t>(p + 2), util::load_le<std::uint16_t>(p + 6)});
    }
    for (std::uint64_t i = 0; i < blocks; ++i, p += 2) bank.block_sectors.push_back(util::load_le<std::uint16_t>(p));
    for (std::uint64_t i = 0; i < packs; ++i, p += 2) bank.pack_sectors.push_back(util::load_le<std::uint16_t>(p));

    // A slot that no block lists keeps its empty location, and read_sample then returns no bytes
    // without an error.
    bank.locations.assign(slots, std::nullopt);
    std::uint8_t index[kSector];
    // A block is one index sector, a count followed by slot numbers, and then the samples
    // themselves in the order listed.
    for (const std::uint16_t sector : bank.block_sectors) {
        const std::uint64_t at = (std::uint64_t{first_sector} + sector) * kSector;
        TRY(need_in_source(source, at, kSector));
        TRY(source.read_at(at, index));
        // A count out of range is clamped, not refused; a negative one makes the block empty.
        const std::int32_t count = std::clamp<std::int32_t>(util::load_le<std::int16_t>(index), 0, kMaxBlockSlots);
        std::uint64_t data = at + kSector;
        for (std::int32_t k = 0; k < count; ++k) {
            const std::int16_t slot = util::load_le<std::int16_t>(index + 2 + 2 * k);
            if (slot < 0 || static_cast<std::uint64_t>(slot) >= slots) return util::fail_text(bank_sample_error(slot, slots));
            auto& loc = bank.locations[static_cast<std::size_t>(slot)];
            // A slot listed more than once keeps the first place found.
            if (!loc) loc = data;
            // Moves on for a repeated slot too, as its bytes still take up room in this block.
            // After samples of 800 and 1600 bytes the third begins 2400 bytes past the index
            // sector. The positions are not checked against the source here; read_vec does that
            // when a sample is read.
            data += bank.slot_sizes[static_cast<std::size_t>(slot)];
        }
    }
    return bank;
}

// An empty optional means that the bank has no such sample, while an error means that its bytes
// could not be read. A sample of size zero is present, as an empty vector.
util::Result<std::optional<std::vector<std::uint8_t>>> read_sample(const Bank& bank, Source& source, std::uint16_t slot) {
    if (slot >= bank.locations.size() || !bank.locations[slot]) return std::optional<std::vector<std::uint8_t>>{};
    return TRY(read_vec(source, *bank.locations[slot], bank.slot_sizes[slot]));
}

util::Result<SongPack> read_song_pack(const Bank& bank, Source& source, std::uint32_t index) {
    if (index >= bank.pack_sectors.size()) return util::fail("song pack {} is not in the bank", index);
    const std::uint64_t at = (std::uint64_t{bank.first_sector} + bank.pack_sectors[index]) * kSector;
    std::uint8_t size_field[4];
    TRY(need_in_source(source, at, 4));
    TRY(source.read_at(at, size_field));
    const std::uint32_t size = util::load_le<std::uint32_t>(size_field);
    // Tested before the pack is read, so the size field cannot ask for a buffer beyond the limit.
    if (size > kMaxSongPack) {
        return util::fail("song pack {} is {} bytes, more than the {} the game has room for", index, size, kMaxSongPack);
    }
    // Rounded up to whole sectors and never fewer than one: a size of 0 reads one sector, a size
    // of kSector + 1 reads two. The read starts at the size field again, so the parser gets that
    // as well.
    const std::uint64_t sectors = std::max<std::uint64_t>(1, (std::uint64_t{size} + kSector - 1) / kSector);
    return parse_song_pack(TRY(read_vec(source, at, sectors * kSector)));
}

util::Result<Sounds> load_sounds(std::span<const std::uint8_t> file) {
    std::vector<std::uint8_t> padded(file.begin(), file.end());
    // Index sectors and song packs are read as whole sectors, so a file that ends inside its last
    // one would fail the bounds check without these zeros.
    padded.resize((padded.size() + kSector - 1) / kSector * kSector, 0);
    MemorySource source(padded);
    Bank bank = TRY(read_bank(source, 0));

    Sounds sounds;
    for (std::uint32_t k = 0; k < bank.pack_sectors.size(); ++k) {
        // A pack that cannot be read or parsed fails the whole load; one that parses but does not
        // pass check_song_pack is only left out.
        sounds.songs.push_back(TRY(read_song_pack(bank, source, k)));
        if (auto checked = check_song_pack(sounds.songs.back()); !checked) {
            sounds.left_out.push_back(fmt::format("song pack {}, {}", k, checked.error()));
            // An empty pack takes its place, so that the position in `songs` stays equal to the
            // pack's number.
            sounds.songs.back() = SongPack{};
        }
    }

    sounds.samples.assign(bank.slot_sizes.size(), std::nullopt);
    auto fill = [&](std::uint16_t slot) -> util::Result<void> {
        // Several users may share a slot, and its bytes are read once. A slot number past the
        // table is skipped without an error, so its user finds no sample.
        if (slot >= sounds.samples.size() || sounds.samples[slot]) return {};
        sounds.samples[slot] = TRY(read_sample(bank, source, slot));
        return {};
    };
    for (const auto& e : bank.effects) TRY(fill(e.sample_slot));
    for (const auto& e : bank.engine_sounds) TRY(fill(e.sample_slot));
    for (const auto& song : sounds.songs) {
        for (const auto& i : song.instruments) TRY(fill(i.sample_slot));
        for (const auto& d : song.drums) TRY(fill(d.sample_slot));
    }
    // Moved only now, because the loops above still read these lists from the bank.
    sounds.effects = std::move(bank.effects);
    sounds.engine_sounds = std::move(bank.engine_sounds);
    return sounds;
}

}  // namespace loader::howl
