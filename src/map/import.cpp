/*
 * Builds one custom track from a patch by comparing the game archive of the player's disc image
 * with the same archive seen through the patch. The changed entries decide which level file and
 * which VRAM file are taken, and those two become the map, to which audio and a possible reverb
 * value are added. Both kinds of reader keep a current position, so it is set before each read and
 * one reader can serve entries in any order. A reader handed to a file system is moved away, which
 * is why the image is opened again whenever file contents are needed after a directory lookup.
 */
#include "map/import.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <memory>

#include "loader/disc.hpp"
#include "loader/image_file.hpp"
#include "map/audio.hpp"
#include "util/bytes.hpp"

namespace map::import {

namespace {

using loader::bigfile::BigfileEntry;
using loader::disc::kLogicalSectorBytes;

// The two overloads give both reader kinds one spelling for their logical length, so that read_run
// can be written once as a template.
std::uint64_t logical_len(const loader::disc::SectorReader& r) { return r.len; }
std::uint64_t logical_len(const xdelta::PatchedImage& r) { return r.logical_size(); }

// `size` bytes from logical byte `pos`; the run is checked against the view before the buffer exists.
template <class Reader>
util::Result<std::vector<std::uint8_t>> read_run(Reader& reader, std::uint64_t pos, std::uint64_t size) {
    if (!util::in_bounds(logical_len(reader), pos, size)) return util::fail_text(loader::kShortReadText);
    std::vector<std::uint8_t> out(size);
    // The position still stands wherever the previous read left it, so it has to be set for this
    // run before read_exact.
    reader.pos = pos;
    TRY(reader.read_exact(out));
    return out;
}

// Entry offsets count sectors from the archive's start. With a start sector of 1000 and an offset
// of 3 the entry begins at sector 1003, multiplied by the sector size. Widening the start sector
// first keeps both the sum and the product in 64 bits.
std::uint64_t entry_pos(std::uint32_t start_sector, const BigfileEntry& e) {
    return (std::uint64_t{start_sector} + e.offset) * kLogicalSectorBytes;
}

template <class Reader>
util::Result<std::vector<std::uint8_t>> read_entry(std::span<const BigfileEntry> entries, std::uint32_t start_sector, Reader& reader,
                                                   std::uint64_t index) {
    if (index >= entries.size()) return util::fail("no BIGFILE entry {}", index);
    const BigfileEntry& e = entries[index];
    // The limit itself still passes: an entry of exactly 32 MiB is read and one byte more is
    // refused.
    if (e.size > MAX_TRACK_FILE) return util::fail("BIGFILE entry {} is {} bytes, too large for a track file", index, e.size);
    return read_run(reader, entry_pos(start_sector, e), e.size);
}

// Whether two entries of one size differ, read piece by piece so that no entry is held whole.
util::Result<bool> differ(loader::disc::SectorReader& old_reader, std::uint64_t old_pos, xdelta::PatchedImage& new_reader,
                          std::uint64_t new_pos, std::uint64_t size) {
    // Both runs are checked up front, so an entry that runs past the end of either image is an
    // error and is not mistaken for a difference.
    if (!util::in_bounds(old_reader.len, old_pos, size) || !util::in_bounds(new_reader.logical_size(), new_pos, size))
        return util::fail_text(loader::kShortReadText);
    // A small entry gets buffers of its own size, not of a whole chunk. For size 0 the buffers are
    // empty and the loop never runs, so two empty entries count as equal.
    std::vector<std::uint8_t> a(static_cast<std::size_t>(std::min<std::uint64_t>(size, COMPARE_CHUNK)));
    std::vector<std::uint8_t> b(a.size());
    for (std::uint64_t done = 0; done < size;) {
        // An entry of 2.5 MiB is compared in pieces of 1 MiB, 1 MiB and 0.5 MiB.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, COMPARE_CHUNK));
        old_reader.pos = old_pos + done;
        TRY(old_reader.read_exact(std::span(a).first(n)));
        new_reader.pos = new_pos + done;
        TRY(new_reader.read_exact(std::span(b).first(n)));
        // Comparing just the first n bytes matters for the last piece, behind which the buffers
        // still hold bytes of the piece before. The first unequal piece ends the reading.
        if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin())) return true;
        done += n;
    }
    return false;
}

// Looks in the root directory only and skips directories. The version suffix that ISO 9660 puts
// after a file name is removed before the comparison, so `name` has to be given without one.
std::optional<loader::iso9660::Entry> root_file(const loader::iso9660::FileSystem& fs, std::string_view name) {
    for (const auto& e : fs.root())
        if (!e.is_directory && loader::iso9660::without_version(e.identifier) == name) return e;
    return std::nullopt;
}

constexpr std::string_view EXECUTABLE = "QWRT_731.08";

// The executable's bytes, or none when it is absent or larger than any executable.
template <class Reader>
util::Result<std::optional<std::vector<std::uint8_t>>> read_executable(const loader::iso9660::FileSystem& fs, Reader& reader) {
    const auto e = root_file(fs, EXECUTABLE);
    // An absent or oversized executable is a success that holds an empty optional. Errors are left
    // for reads that really fail, and TRY passes those on to the caller.
    if (!e || e->size > MAX_EXECUTABLE) return std::optional<std::vector<std::uint8_t>>{};
    return std::optional{TRY(read_run(reader, std::uint64_t{e->sector} * kLogicalSectorBytes, e->size))};
}

// The image's own failures name it, so that a failed import does not seem to blame the patch.
util::Result<loader::disc::DiscImage> open_image(const std::filesystem::path& image) {
    auto disc = loader::disc::DiscImage::open(image);
    if (!disc) return util::fail("{}: {}", image.string(), disc.error());
    return disc;
}

// Each call yields a reader with its own disc image and position, independent of any reader opened
// before.
util::Result<loader::disc::SectorReader> open_plain(const std::filesystem::path& image) {
    auto disc = TRY(open_image(image));
    return loader::disc::SectorReader::over(std::move(disc));
}

// Used in the list of changed entries, where an index past the end of one table means that only
// the other archive has that entry.
std::string size_text(std::span<const BigfileEntry> entries, std::uint64_t i) {
    return i < entries.size() ? fmt::format("Some({})", entries[i].size) : std::string("None");
}

std::uint32_t size_or_zero(std::span<const BigfileEntry> entries, std::uint64_t i) {
    return i < entries.size() ? entries[i].size : 0;
}

// A level file worth building: a DRAM file over 16 KiB whose payload is a level with quad blocks.
bool is_level_file(util::Bytes bytes) {
    if (bytes.size() <= loader::bigfile::kHeaderBytes) return false;
    // A file that does not parse is simply no level. The parser's error is dropped, because the
    // search in import_patch tries entries of any kind.
    const auto dram = loader::dram::Dram::parse(bytes);
    if (!dram) return false;
    const auto level = loader::level::Level::parse(dram->payload);
    return level && !level->quad_blocks.empty();
}

// A file that parses but holds no image does not count, so an empty result cannot end the search
// for a level's pictures.
bool is_vram_file(util::Bytes bytes) {
    const auto images = loader::vram::parse_vram_file(bytes);
    return images && !images->empty();
}

}  // namespace

// Only a failure to open the player's image carries its path; an error from laying the patch over
// it is passed on as it is.
util::Result<xdelta::PatchedImage> open_patched_image(const std::filesystem::path& image, const std::vector<std::uint8_t>& patch) {
    auto disc = TRY(open_image(image));
    return xdelta::PatchedImage::make(std::move(disc), patch);
}

util::Result<loader::iso9660::FileSystem> open_patched_iso(const std::filesystem::path& image,
                                                           const std::vector<std::uint8_t>& patch) {
    auto patched = TRY(open_patched_image(image, patch));
    // The view takes over the patched image and the file system takes over the view. The caller
    // gets directory entries from the result and opens another patched image to read contents.
    auto fs = loader::iso9660::FileSystem::open(std::make_unique<xdelta::PatchedView>(std::move(patched)));
    if (!fs) return util::fail("not an ISO 9660 image: {}", fs.error());
    return fs;
}

// The two public readers are plain functions over the read_entry template, which is local to this
// source file and cannot be called from elsewhere.
util::Result<std::vector<std::uint8_t>> read_bigfile_entry(std::span<const BigfileEntry> entries, std::uint32_t start_sector,
                                                           loader::disc::SectorReader& reader, std::uint64_t index) {
    return read_entry(entries, start_sector, reader, index);
}

util::Result<std::vector<std::uint8_t>> read_patched_entry(std::span<const BigfileEntry> entries, std::uint32_t start_sector,
                                                           xdelta::PatchedImage& reader, std::uint64_t index) {
    return read_entry(entries, start_sector, reader, index);
}

util::Result<Executables> read_executables(const std::filesystem::path& image, const std::vector<std::uint8_t>& patch) {
    Executables out;
    {
        auto reader = TRY(open_plain(image));
        // The reader is moved into the file system here, so the executable is read below through a
        // second one, opened only once the name has been found.
        auto fs = loader::iso9660::FileSystem::open(std::move(reader));
        if (!fs) return util::fail("{}: not an ISO 9660 image: {}", image.string(), fs.error());
        if (root_file(*fs, EXECUTABLE)) {
            auto again = TRY(open_plain(image));
            out.plain = TRY(read_executable(*fs, again));
        }
    }
    {
        // The plain image's file system and readers have been released by the end of the block
        // above, before the patched image is opened.
        const auto fs = TRY(open_patched_iso(image, patch));
        if (root_file(fs, EXECUTABLE)) {
            auto patched = TRY(open_patched_image(image, patch));
            out.patched = TRY(read_executable(fs, patched));
        }
    }
    return out;
}

util::Result<std::optional<std::uint8_t>> reverb_override(const std::filesystem::path& image, const std::vector<std::uint8_t>& patch) {
    using None = std::optional<std::uint8_t>;
    auto [old_exe, new_exe] = TRY(read_executables(image, patch));
    if (!old_exe || !new_exe) return None{};
    // The table is located in the plain executable, where it still has its stock values to search
    // for. The patched executable is then read at the same offset and width, since its changed
    // values could not be found by a search for the stock ones.
    const auto place = audio::find_stock_table(*old_exe, audio::STOCK_REVERB);
    if (!place) return None{};
    const auto values = audio::read_slot_table(*new_exe, place->offset, place->width);
    if (!values) return None{};
    std::optional<std::uint8_t> changed;
    std::size_t changes = 0;
    for (std::size_t slot = 0; slot < audio::STOCK_REVERB.size(); ++slot) {
        const std::uint32_t value = (*values)[slot];
        if (value == audio::STOCK_REVERB[slot]) continue;
        ++changes;
        // Clamping keeps an out-of-range value out of range: 257 becomes 255, still above the 4
        // that check_audio allows, while cutting it to a byte would give a valid-looking 1.
        changed = static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
    }
    // With one changed slot its new value is returned. With two, say 3 and 5, there is no telling
    // which one is meant for the track, so the result is none, as it is with no change at all.
    return changes == 1 ? changed : None{};
}

util::Result<Map> import_patch(const std::filesystem::path& image, std::string name, const std::vector<std::uint8_t>& patch) {
    // Steps that only read the executables; an absent one is no failure.
    const std::optional<std::uint8_t> reverb = TRY(reverb_override(image, patch));

    auto old_big = loader::disc::Bigfile::open(image);
    if (!old_big) return util::fail("{}: {}", image.string(), old_big.error());
    // A view into old_big, which therefore has to stay alive and unchanged until the import ends.
    const std::span<const BigfileEntry> old_entries = old_big->entries;

    // The patch may move the archive, so its start comes from the patched image's own directory
    // and not from the plain archive.
    std::uint32_t new_start = 0;
    {
        const auto fs = TRY(open_patched_iso(image, patch));
        const auto big = root_file(fs, "BIGFILE.BIG");
        if (!big) return util::fail("BIGFILE.BIG not in the root directory");
        new_start = big->sector;
    }
    // This one image serves the header, the comparison and the entry reads below.
    auto patched = TRY(open_patched_image(image, patch));
    std::vector<BigfileEntry> new_table;
    {
        std::array<std::uint8_t, loader::bigfile::kHeaderBytes> header{};
        patched.pos = std::uint64_t{new_start} * kLogicalSectorBytes;
        TRY(patched.read_exact(header));
        new_table = TRY(loader::bigfile::parse_header(header, new_start)).entries;
    }
    const std::span<const BigfileEntry> new_entries = new_table;

    std::vector<std::uint64_t> changed;
    // Counting to the end of the longer table lets entries that only one archive has be seen as
    // changed.
    const std::uint64_t count = std::max(old_entries.size(), new_entries.size());
    for (std::uint64_t i = 0; i < count; ++i) {
        // The two index tests come first and guard the table accesses after them. Unequal sizes
        // settle the matter without reading either entry.
        if (i >= old_entries.size() || i >= new_entries.size() || old_entries[i].size != new_entries[i].size) {
            changed.push_back(i);
            continue;
        }
        // Each side is read at its own position, so an entry that merely moved within the archive,
        // with the same bytes, is not a change.
        if (TRY(differ(old_big->reader, entry_pos(old_big->start_sector, old_entries[i]), patched, entry_pos(new_start, new_entries[i]),
                       old_entries[i].size)))
            changed.push_back(i);
    }
    // The binary search needs `changed` in ascending order, which holds because the loop above
    // appends rising indices.
    const auto is_changed = [&](std::uint64_t i) { return std::binary_search(changed.begin(), changed.end(), i); };

    std::vector<std::uint32_t> hits;
    // Level id 3 is a hit when entry 25 changed. A change to its VRAM entry 24 alone makes no hit.
    for (std::uint32_t level = 0; level < LEVEL_IDS; ++level)
        if (is_changed(8 * std::uint64_t{level} + 1)) hits.push_back(level);

    std::optional<std::uint64_t> lev_index;
    std::optional<std::uint64_t> vram_index;
    std::uint32_t track = 0;
    // One level may have been put into several tracks at once. That is accepted when all their
    // level files are byte for byte equal, and an error that lists the tracks otherwise.
    if (hits.size() > 1) {
        const auto first = TRY(read_patched_entry(new_entries, new_start, patched, 8 * std::uint64_t{hits[0]} + 1));
        bool same = true;
        for (std::size_t h = 1; h < hits.size() && same; ++h)
            same = TRY(read_patched_entry(new_entries, new_start, patched, 8 * std::uint64_t{hits[h]} + 1)) == first;
        if (!same) {
            std::vector<std::string> items;
            for (const std::uint32_t level : hits) {
                const std::uint64_t i = 8 * std::uint64_t{level} + 1;
                items.push_back(fmt::format("track {}: {} -> {} bytes", level, size_or_zero(old_entries, i), size_or_zero(new_entries, i)));
            }
            return util::fail("the patch changes the level files of several tracks, which differ: {}", fmt::join(items, "; "));
        }
    }
    if (!hits.empty()) {
        // The lowest level id wins, since hits were collected in rising order. Its VRAM entry is
        // used whether or not the patch changed it.
        track = hits[0];
        lev_index = 8 * std::uint64_t{track} + 1;
        vram_index = 8 * std::uint64_t{track};
    } else {
        // A level put into entries that belong to no level id: the first changed entry that holds
        // a level, with the first other changed entry that holds pictures.
        for (const std::uint64_t i : changed) {
            if (i >= new_entries.size() || new_entries[i].size <= loader::bigfile::kHeaderBytes || new_entries[i].size > MAX_TRACK_FILE)
                continue;
            const auto lev = read_patched_entry(new_entries, new_start, patched, i);
            if (!lev || !is_level_file(*lev)) continue;
            std::vector<std::uint64_t> candidates;
            // The entry right after the level is tried first, then the others in rising order.
            // With changes in 10, 12 and 13 and the level in 12, the candidates are 13, then 10.
            if (is_changed(i + 1)) candidates.push_back(i + 1);
            for (const std::uint64_t j : changed)
                if (j != i && j != i + 1) candidates.push_back(j);
            for (const std::uint64_t j : candidates) {
                if (is_vram_file(TRY(read_patched_entry(new_entries, new_start, patched, j)))) {
                    vram_index = j;
                    break;
                }
            }
            // Both indices are set together or not at all. A level without pictures is passed over
            // and the search goes on with the next changed entry.
            if (vram_index) {
                lev_index = i;
                break;
            }
        }
        if (!lev_index) {
            std::vector<std::string> items;
            // The list stops after LISTED_CHANGES entries, while the message still gives the full
            // count of changes.
            for (std::size_t k = 0; k < changed.size() && k < LISTED_CHANGES; ++k)
                items.push_back(fmt::format("#{}: {} -> {}", changed[k], size_text(old_entries, changed[k]), size_text(new_entries, changed[k])));
            return util::fail("the patch changes no track's level file; it changes {} entries of BIGFILE.BIG (index: old -> new size): {}",
                              changed.size(), fmt::join(items, ", "));
        }
    }
    // Both optionals hold a value from here on, since each way of leaving one empty has already
    // returned.
    const auto lev = TRY(read_patched_entry(new_entries, new_start, patched, *lev_index));
    const auto vram = TRY(read_patched_entry(new_entries, new_start, patched, *vram_index));
    Map map = TRY(Map::from_disc_files(std::move(name), lev, vram));
    // `track` is still 0 when the level was found outside the entries of the level ids.
    map.audio = TRY(audio::track_audio(image, patch, track, reverb));
    return map;
}

}  // namespace map::import
