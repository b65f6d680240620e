/*
 * Turns a raw image file or a CHD into one stream of 2352-byte sectors, and that stream into the
 * 2048-byte user data that the file system uses. Opening looks at the first eight bytes and builds
 * the matching source, which the views made by `share` hold in common along with its cache, while
 * each view keeps its own position. A logical read cuts its range at sector borders, seeks its own
 * view to each piece and reads it there; the raw read then goes to the file or the CHD path. File
 * sectors must pass their EDC before the position moves past them.
 */
#include "loader/disc_image.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "loader/cd_sector.hpp"

namespace loader::disc {

namespace {
// damaged_text writes these words and damaged_sector searches for them, so the sector number has
// to follow them directly.
constexpr std::string_view kDamaged = "damaged at sector ";
// Four sectors: a little more than the 8 KiB a sequential reader needs between two seeks.
constexpr std::size_t kFileBufferBytes = 4 * kRawSectorBytes;

// Checks every whole sector of `bytes`, which start at sector `first`.
util::Result<void> check_sectors(std::uint64_t first, std::span<const std::uint8_t> bytes) {
    // A cut sector at the end is passed over: of 5000 bytes, the two sectors in the first 4704 are
    // checked and the last 296 bytes are not.
    for (std::size_t at = 0; at + kRawSectorBytes <= bytes.size(); at += kRawSectorBytes) {
        if (!cd::edc_holds(bytes.subspan(at).first<kRawSectorBytes>())) return util::fail_text(damaged_text(first + at / kRawSectorBytes));
    }
    return {};
}
constexpr std::array<std::uint8_t, 8> kChdTag = {'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};

// Repeats plain reads until `out` is full; a read of nothing means the data ended early.
template <class Reader>
util::Result<void> fill(Reader& reader, std::span<std::uint8_t> out) {
    while (!out.empty()) {
        std::size_t got = TRY(reader.read(out));
        // Without this a reader at its end would keep the loop running forever. The bytes read
        // before the failure stay in the caller's buffer, and the reader's position stays past
        // them.
        if (got == 0) return util::fail_text(kShortReadText);
        out = out.subspan(got);
    }
    return {};
}
}  // namespace

std::string damaged_text(std::uint64_t sector) {
    return fmt::format("{}{} (what it holds does not match its error check)", kDamaged, sector);
}

std::optional<std::uint64_t> damaged_sector(std::string_view error) {
    // The words may stand anywhere in the text, so an error with a prefix such as "not an ISO 9660
    // image: " still gives its sector.
    const std::size_t at = error.find(kDamaged);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = error.substr(at + kDamaged.size());
    std::uint64_t sector = 0;
    // Parsing stops at the first character that is no digit, here the space before the bracket. A
    // number too large for 64 bits sets `ec` and gives no sector.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sector);
    if (ec != std::errc() || end == digits.data()) return std::nullopt;
    return sector;
}

util::Result<DiscImage> DiscImage::open(const std::filesystem::path& path) {
    ImageFile file = TRY(ImageFile::open(path));
    std::array<std::uint8_t, 8> head{};
    std::size_t got = TRY(file.read_at(0, head));
    // A file shorter than the tag counts as a raw image too. Its buffer starts with no valid
    // bytes, so the first read has to fill it.
    if (got < head.size() || head != kChdTag) {
        return DiscImage(std::make_shared<Source>(FileSource{std::move(file), std::vector<std::uint8_t>(kFileBufferBytes), 0, 0, 0}));
    }
    auto chd = chd::Chd::open(std::move(file));
    if (!chd) return util::fail("not a CHD: {}", chd.error());
    const std::uint32_t hunk_bytes = chd->hunk_bytes();
    // Zero needs its own test: it would pass the remainder test, and read_chd divides by this
    // size. Whole frames per hunk are also what keeps a sector from spanning two hunks.
    if (hunk_bytes == 0 || hunk_bytes % kChdFrameBytes != 0) {
        return util::fail("not a CHD of a CD: its hunks are {} bytes, not whole sectors of {}", hunk_bytes, kChdFrameBytes);
    }
    // Both factors are 32-bit, so the product cannot overflow 64 bits.
    const std::uint64_t frames = std::uint64_t{chd->hunk_count()} * hunk_bytes / kChdFrameBytes;
    // The raw size counts 2352 bytes for each stored frame of 2448, leaving the subcode out. With
    // hunks of 19584 bytes (8 frames), 100 hunks are 800 frames and 1,881,600 raw bytes.
    ChdSource s{std::move(*chd), std::vector<std::uint8_t>(hunk_bytes), std::nullopt, hunk_bytes,
                frames * kRawSectorBytes, 0};
    return DiscImage(std::make_shared<Source>(std::move(s)));
}

util::Result<std::uint64_t> DiscImage::raw_size() {
    if (auto* s = std::get_if<ChdSource>(source_.get())) return s->raw_size;
    return std::get<FileSource>(*source_).file.size();
}

std::uint32_t DiscImage::hunk_bytes() const {
    if (auto* s = std::get_if<ChdSource>(source_.get())) return s->hunk_bytes;
    return 0;
}

std::uint64_t DiscImage::hunks_decoded() const {
    if (auto* s = std::get_if<ChdSource>(source_.get())) return s->decoded;
    return 0;
}

util::Result<std::size_t> DiscImage::read(std::span<std::uint8_t> out) {
    if (auto* s = std::get_if<ChdSource>(source_.get())) return read_chd(*s, out);
    return read_file(std::get<FileSource>(*source_), out);
}

util::Result<void> DiscImage::read_exact(std::span<std::uint8_t> out) { return fill(*this, out); }

util::Result<std::size_t> DiscImage::read_file(FileSource& s, std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    // The buffer survives seeks: a sequential reader that skips the gaps between sectors keeps
    // hitting it, which costs one file read per few sectors instead of one per sector.
    const bool buffered = pos_ >= s.buffer_start && pos_ - s.buffer_start < s.buffer_len;
    if (!buffered) {
        // Whole sectors go straight into `out` and are checked there.
        if (pos_ % kRawSectorBytes == 0 && out.size() >= kFileBufferBytes) {
            // A request of 10000 bytes is cut to four sectors, 9408 bytes; the caller gets the
            // other 592 from its next read. The shared buffer is left as it was.
            const std::span<std::uint8_t> whole = out.first(out.size() / kRawSectorBytes * kRawSectorBytes);
            const std::size_t got = TRY(s.file.read_at(pos_, whole));
            TRY(check_sectors(pos_ / kRawSectorBytes, whole.first(got)));
            pos_ += got;
            return got;
        }
        // The buffer is emptied before the read, so that a failed read cannot leave old bytes
        // standing under the new start. The check bits go with the old contents.
        s.buffer_len = 0;
        s.checked = 0;
        // Rounding down to a sector's start (5000 becomes 4704) puts whole sectors in the buffer,
        // which the EDC check needs.
        s.buffer_start = pos_ / kRawSectorBytes * kRawSectorBytes;
        s.buffer_len = TRY(s.file.read_at(s.buffer_start, s.buffer));
        if (pos_ - s.buffer_start >= s.buffer_len) return 0;
    }
    const std::size_t at = static_cast<std::size_t>(pos_ - s.buffer_start);
    // At least 1, since `out` is not empty and `at` lies inside the valid bytes; the `at + n - 1`
    // below therefore cannot wrap. With `at` 2400 and `n` 3000 the loop checks sectors 1 and 2.
    const std::size_t n = std::min(out.size(), s.buffer_len - at);
    // Only the sectors served are checked: a damaged neighbour that nobody reads fails nothing. A
    // sector that fails stays unchecked, so a read of it fails again.
    for (std::size_t k = at / kRawSectorBytes; k <= (at + n - 1) / kRawSectorBytes; ++k) {
        if (s.checked & (1u << k)) continue;
        const std::size_t from = k * kRawSectorBytes;
        // The last sector of a file may be cut short; the minimum keeps bytes left from an earlier
        // fill out of the span.
        TRY(check_sectors(s.buffer_start / kRawSectorBytes + k,
                          std::span(s.buffer).subspan(from, std::min<std::size_t>(kRawSectorBytes, s.buffer_len - from))));
        s.checked |= 1u << k;
    }
    std::memcpy(out.data(), s.buffer.data() + at, n);
    pos_ += n;
    return n;
}

util::Result<std::size_t> DiscImage::read_chd(ChdSource& s, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size() && pos_ < s.raw_size) {
        // Raw positions leave out the subcode that each stored frame carries. Raw byte 21268 is
        // byte 100 of sector 9, so `c` is 9 * 2448 + 100 = 22132; with hunks of 19584 bytes that
        // is hunk 1, offset 2548.
        const std::uint64_t in_sector = pos_ % kRawSectorBytes;
        const std::uint64_t c = in_sector + pos_ / kRawSectorBytes * kChdFrameBytes;
        const auto h = static_cast<std::uint32_t>(c / s.hunk_bytes);
        const std::size_t o = static_cast<std::size_t>(c % s.hunk_bytes);
        if (s.cached != h) {
            // Forgotten before decoding, because a failed read_hunk may leave the buffer half
            // written, and a later read must not take it for the old hunk.
            s.cached.reset();
            if (h >= s.chd.hunk_count()) return util::fail("CHD hunk {}: hunk out of range", h);
            auto r = s.chd.read_hunk(h, s.hunk);
            if (!r) return util::fail("CHD hunk {}: {}", h, r.error());
            s.cached = h;
            ++s.decoded;
        }
        // Never past the end of this sector: the subcode follows it, and the sector never spans
        // two hunks.
        const std::size_t k = static_cast<std::size_t>(
            std::min<std::uint64_t>({kRawSectorBytes - in_sector, out.size() - done, s.raw_size - pos_}));
        std::memcpy(out.data() + done, s.hunk.data() + o, k);
        pos_ += k;
        done += k;
    }
    return done;
}

util::Result<SectorReader> SectorReader::over(DiscImage image) {
    const std::uint64_t raw = TRY(image.raw_size());
    image.seek(0);
    // Only whole raw sectors count: a file of 5000 bytes holds two, so the logical length is 4096.
    return SectorReader{std::move(image), 0, raw / kRawSectorBytes * kLogicalSectorBytes};
}

util::Result<std::size_t> SectorReader::read(std::span<std::uint8_t> out) {
    if (pos >= len) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(out.size(), len - pos);
    std::uint64_t done = 0;
    while (done < n) {
        // A piece ends at the user data's end, since the next sector's header lies in between. For
        // 20 bytes at 2040, 8 come from raw byte 2064 and 12 from raw byte 2376.
        const std::uint64_t piece = std::min(kLogicalSectorBytes - pos % kLogicalSectorBytes, n - done);
        source.seek(raw_position(pos));
        // Pieces start inside a sector, never on its border, so in a raw file they go through the
        // shared buffer. If a later piece fails, `pos` stays after the pieces already copied.
        TRY(source.read_exact(out.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(piece))));
        pos += piece;
        done += piece;
    }
    return static_cast<std::size_t>(n);
}

util::Result<void> SectorReader::read_exact(std::span<std::uint8_t> out) { return fill(*this, out); }

}  // namespace loader::disc
