/*
 * Finds what a disc patch changes in the game's sound and gathers it as a TrackAudio. track_audio
 * reads the executables to learn the song and reverb of one track slot, then opens the sound bank
 * of the plain and of the patched image and compares their song packs by content. Packs that
 * differ are kept, each with the instrument and drum samples that differ. The Source classes let
 * the same bank reader work on either image. The result has to pass check_audio before it is
 * returned.
 */
#include "map/audio.hpp"

#include <algorithm>
#include <memory>

#include "loader/disc.hpp"
#include "loader/iso9660.hpp"
#include "map/import.hpp"
#include "util/bytes.hpp"

namespace map::audio {

namespace {

using loader::howl::Bank;
using loader::howl::SongPack;

// The logical view of the player's image as a bank source.
class PlainSource final : public loader::howl::Source {
public:
    explicit PlainSource(loader::disc::SectorReader reader) : reader_(std::move(reader)) {}
    std::uint64_t size() const override { return reader_.len; }
    // The position is set on each call, so reads may come in any order and do not depend on where
    // the last one ended.
    util::Result<void> read_at(std::uint64_t pos, std::span<std::uint8_t> out) override {
        reader_.pos = pos;
        return reader_.read_exact(out);
    }

private:
    loader::disc::SectorReader reader_;
};

// The counterpart of PlainSource for the image with the patch applied, so track_audio can pass
// either one to the same bank functions.
class PatchedSource final : public loader::howl::Source {
public:
    explicit PatchedSource(xdelta::PatchedImage image) : image_(std::move(image)) {}
    std::uint64_t size() const override { return image_.logical_size(); }
    util::Result<void> read_at(std::uint64_t pos, std::span<std::uint8_t> out) override {
        image_.pos = pos;
        return image_.read_exact(out);
    }

private:
    xdelta::PatchedImage image_;
};

constexpr std::string_view BANK = "SOUNDS/KART.HWL";

// The bank file's first sector; a failed lookup counts as no file.
util::Result<std::uint32_t> bank_sector(loader::iso9660::FileSystem& fs) {
    const auto found = fs.find(BANK);
    if (!found || !*found || (*found)->is_directory) return util::fail("SOUNDS/KART.HWL not on the disc");
    return (**found).sector;
}

// Slots 25 to 29 all play song 26, so 25 is not in the table: a changed pack 25 is kept only when
// it is the over track's own song.
bool is_stock_song(std::uint32_t p) { return std::find(STOCK_SONG.begin(), STOCK_SONG.end(), p) != STOCK_SONG.end(); }

// The value a patched executable gives slot `over` of the table found by `stock` in the unpatched
// one; none when either is missing, the table is not found or the value is not a byte.
std::optional<std::uint32_t> patched_slot(const import::Executables& exes, std::span<const std::uint8_t, 30> stock,
                                          std::uint32_t over) {
    if (!exes.plain || !exes.patched || over >= 30) return std::nullopt;
    const auto place = find_stock_table(*exes.plain, stock);
    if (!place) return std::nullopt;
    // The offset and width found in the plain executable are used on the patched one, so the table
    // must not have moved; only its values may differ.
    const auto values = read_slot_table(*exes.patched, place->offset, place->width);
    if (!values || (*values)[over] >= 256) return std::nullopt;
    return (*values)[over];
}

bool same_events(const SongPack& a, const SongPack& b, std::uint32_t at_a, std::uint32_t at_b) {
    return decode_events(a.bytes, at_a) == decode_events(b.bytes, at_b);
}

}  // namespace

std::optional<std::array<std::uint32_t, 30>> read_slot_table(std::span<const std::uint8_t> bytes, std::size_t offset,
                                                             std::uint8_t width) {
    // Values are built in 32 bits, hence at most 4 bytes each. At width 2 the table needs 60 bytes
    // from the offset.
    if (width == 0 || width > 4 || !util::in_bounds(bytes.size(), offset, std::uint64_t{30} * width)) return std::nullopt;
    std::array<std::uint32_t, 30> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t v = 0;
        // Lowest byte first: at width 2, the bytes 0x1A 0x00 give 26.
        for (std::size_t k = 0; k < width; ++k) v |= std::uint32_t{bytes[offset + i * width + k]} << (8 * k);
        out[i] = v;
    }
    return out;
}

util::Result<std::optional<SongPack>> read_song_pack(const Bank& bank, loader::howl::Source& source, std::uint16_t number) {
    // A number past the count is an empty result, while a pack that fails to read is an error.
    if (number >= bank.pack_sectors.size()) return std::optional<SongPack>{};
    return std::optional{TRY(loader::howl::read_song_pack(bank, source, number))};
}

std::vector<Event> decode_events(std::span<const std::uint8_t> bytes, std::uint64_t start) {
    std::vector<Event> out;
    std::uint64_t pos = start;
    // Argument bytes past the end count as 0, so an event cut off after its opcode is still
    // listed.
    const auto arg = [&](std::uint64_t at) -> std::uint16_t { return at < bytes.size() ? bytes[at] : 0; };
    while (out.size() < MAX_COMPARED_EVENTS) {
        // The wait: 7 bits a byte, most significant first; bytes ending inside it end the list.
        std::uint32_t wait = 0;
        bool whole = false;
        while (pos < bytes.size()) {
            const std::uint8_t b = bytes[pos++];
            // The bytes 0x81 0x00 give (1 << 7) | 0 = 128.
            wait = (wait << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) {
                whole = true;
                break;
            }
        }
        if (!whole || pos >= bytes.size()) break;
        const std::uint8_t op = bytes[pos];
        std::uint16_t value = 0;
        if (op == 5)
            value = static_cast<std::uint16_t>(arg(pos + 1) + 256 * arg(pos + 2));
        else if (op != 0 && op != 3)
            value = arg(pos + 1);
        out.push_back({wait, op, value});
        // The last event is stored before the loop stops, so lists ending in different opcodes
        // compare as different. Opcodes above 10 have no length in the step below, so nothing
        // after one can be decoded.
        if (op > 10 || op == 3) break;
        // Sizes include the opcode itself: 1 byte for opcode 0, 3 for opcode 5 with its 16-bit
        // value, 2 for the others that get here.
        pos += op == 0 ? 1 : op == 5 ? 3 : 2;
    }
    return out;
}

bool same_song_pack(const std::optional<SongPack>& a, const std::optional<SongPack>& b) {
    // Two absent packs are the same; an absent one differs from a present one.
    if (!a || !b) return !a && !b;
    if (a->instruments != b->instruments || a->drums != b->drums || a->sequences.size() != b->sequences.size()) return false;
    for (std::size_t s = 0; s < a->sequences.size(); ++s) {
        const auto& x = a->sequences[s];
        const auto& y = b->sequences[s];
        // The track counts must match before the loop below, which uses one index for both lists.
        if (x.tempo != y.tempo || x.ticks_per_beat != y.ticks_per_beat || x.tracks.size() != y.tracks.size()) return false;
        for (std::size_t t = 0; t < x.tracks.size(); ++t) {
            if (x.tracks[t].drum != y.tracks[t].drum) return false;
            if (!same_events(*a, *b, x.tracks[t].events, y.tracks[t].events)) return false;
        }
    }
    return true;
}

// The list may hold the same slot more than once; track_audio sorts it and drops the repeats.
std::vector<std::uint16_t> song_pack_slots(const SongPack& pack) {
    std::vector<std::uint16_t> out;
    out.reserve(pack.instruments.size() + pack.drums.size());
    for (const auto& i : pack.instruments) out.push_back(i.sample_slot);
    for (const auto& d : pack.drums) out.push_back(d.sample_slot);
    return out;
}

util::Result<TrackAudio> track_audio(const std::filesystem::path& image, const std::vector<std::uint8_t>& patch,
                                     std::uint32_t over_track, std::optional<std::uint8_t> reverb) {
    const import::Executables exes = TRY(import::read_executables(image, patch));

    // The song the over track plays, as the patched executable has it where it can be read.
    const std::optional<std::uint32_t> patched_song = patched_slot(exes, STOCK_SONG, over_track);
    std::optional<std::uint32_t> track_song = patched_song;
    // An over_track of 30 or more has no entry in the table, so track_song stays empty and no song
    // is put first.
    if (!track_song && over_track < 30) track_song = STOCK_SONG[over_track];

    const std::optional<std::uint32_t> patched_reverb = patched_slot(exes, STOCK_REVERB, over_track);
    // patched_slot gives a value only for an over_track below 30, so testing it first also keeps
    // the STOCK_REVERB index in range.
    const bool reverb_changed = patched_reverb && *patched_reverb != STOCK_REVERB[over_track];
    std::optional<std::uint32_t> wanted_reverb;
    // The caller's reverb wins over the patched one. With neither a forced nor a changed value,
    // audio.reverb is not assigned.
    if (reverb)
        wanted_reverb = *reverb;
    else if (reverb_changed)
        wanted_reverb = *patched_reverb;
    if (wanted_reverb && *wanted_reverb > MAX_REVERB)
        return util::fail("reverb {} is not one of the game's (0 to {})", *wanted_reverb, MAX_REVERB);

    std::uint32_t old_first = 0;
    {
        // This reader moves into the file system, which serves only to find the bank's first
        // sector; PlainSource gets a reader of its own.
        auto reader = TRY(loader::disc::SectorReader::over(TRY(loader::disc::DiscImage::open(image))));
        auto fs = loader::iso9660::FileSystem::open(std::move(reader));
        if (!fs) return util::fail("not an ISO 9660 image: {}", fs.error());
        old_first = TRY(bank_sector(*fs));
    }
    PlainSource old_source(TRY(loader::disc::SectorReader::over(TRY(loader::disc::DiscImage::open(image)))));
    const Bank old_bank = TRY(loader::howl::read_bank(old_source, old_first));
    std::uint32_t new_first = 0;
    {
        auto fs = TRY(import::open_patched_iso(image, patch));
        new_first = TRY(bank_sector(fs));
    }
    PatchedSource new_source(TRY(import::open_patched_image(image, patch)));
    const Bank new_bank = TRY(loader::howl::read_bank(new_source, new_first));
    // Only numbers that both banks have are compared: with 40 and 60 packs, 0 to 39. The cap of
    // 256 keeps each number within the byte that Soundtrack::pack is given.
    const std::uint32_t packs =
        static_cast<std::uint32_t>(std::min<std::size_t>({old_bank.pack_sectors.size(), new_bank.pack_sectors.size(), 256}));

    std::vector<std::uint32_t> candidates;
    const bool song_first = over_track < 30 || patched_song.has_value();
    // The over track's own song goes first, so the limit on soundtracks cannot push it out. With
    // song 26 the order is 26, 0, 1 and so on; 26 then comes up again, and taken prevents a second
    // copy.
    if (song_first && track_song) candidates.push_back(*track_song);
    for (std::uint32_t p = 0; p < packs; ++p) candidates.push_back(p);

    TrackAudio audio;
    audio.over_track = over_track;
    if (wanted_reverb) audio.reverb = static_cast<std::uint8_t>(*wanted_reverb);
    std::vector<std::uint32_t> taken;
    for (const std::uint32_t p : candidates) {
        // The range test matters for the first candidate, whose number comes from a slot table and
        // may lie past the banks' packs.
        if (p >= packs || std::find(taken.begin(), taken.end(), p) != taken.end()) continue;
        const auto number = static_cast<std::uint16_t>(p);
        const auto old_pack = TRY(read_song_pack(old_bank, old_source, number));
        auto new_pack = TRY(read_song_pack(new_bank, new_source, number));
        if (!new_pack) continue;
        if (!is_stock_song(p) && !(song_first && track_song == p)) continue;
        if (same_song_pack(old_pack, new_pack)) continue;
        // Changed packs past the limit are dropped without an error.
        if (audio.soundtracks.size() >= MAX_SOUNDTRACKS) continue;

        Soundtrack track;
        track.pack = static_cast<std::uint8_t>(p);
        std::vector<std::uint16_t> slots = song_pack_slots(*new_pack);
        // Instruments and drums can share slots. unique removes only equal neighbours, so the list
        // is sorted first: 7, 3, 7 becomes 3, 7.
        std::sort(slots.begin(), slots.end());
        slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
        for (const std::uint16_t slot : slots) {
            auto patched = TRY(loader::howl::read_sample(new_bank, new_source, slot));
            // A slot with no sample in the patched bank is skipped; one that only the patched bank
            // fills counts as changed and is kept.
            if (!patched) continue;
            const auto stock = TRY(loader::howl::read_sample(old_bank, old_source, slot));
            if (stock && *stock == *patched) continue;
            track.samples.push_back(Sample{slot, std::move(*patched)});
        }
        track.song_pack = std::move(new_pack->bytes);
        audio.soundtracks.push_back(std::move(track));
        taken.push_back(p);
    }
    // What a map file may carry: an import never writes a map that the reader refuses.
    TRY(check_audio(audio));
    return audio;
}

}  // namespace map::audio
