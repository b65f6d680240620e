#include "loader/disc.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace loader::disc {

namespace {

// Whether the bare file carries a volume descriptor where a file system of plain 2048-byte blocks
// has its first one (block 16), which no raw image of 2352-byte sectors does.
bool is_block_image(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    char id[6] = {};
    if (!f.seekg(16 * 2048) || !f.read(id, sizeof id)) return false;
    return std::memcmp(id + 1, "CD001", 5) == 0;
}

// The image file a cue sheet lists (its first FILE line, beside the sheet when the name is
// relative), when the file is one: text of at most kMaxCueBytes whose lines the sheet's own
// keywords begin, with a FILE line and a TRACK line among them.
constexpr std::size_t kMaxCueBytes = 64 * 1024;
std::optional<std::filesystem::path> cue_sheet_image(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || size > kMaxCueBytes) return std::nullopt;
    std::ifstream f(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!f.read(text.data(), static_cast<std::streamsize>(text.size()))) return std::nullopt;
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    static constexpr std::string_view kKeywords[] = {"FILE",     "TRACK",   "INDEX", "REM",       "CATALOG",    "PERFORMER",
                                                     "TITLE",    "PREGAP",  "POSTGAP", "FLAGS",   "ISRC",       "CDTEXTFILE",
                                                     "SONGWRITER"};
    std::optional<std::string> listed;
    bool file = false, track = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }))
            return std::nullopt;
        const std::string_view word = line.substr(0, line.find_first_of(" \t"));
        if (std::find(std::begin(kKeywords), std::end(kKeywords), word) == std::end(kKeywords)) return std::nullopt;
        track = track || word == "TRACK";
        if (word != "FILE") continue;
        file = true;
        std::string_view rest = line.substr(word.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (listed || rest.empty()) continue;
        if (rest.front() == '"') {
            const std::size_t close = rest.find('"', 1);
            if (close != std::string_view::npos) listed = std::string(rest.substr(1, close - 1));
        } else {
            listed = std::string(rest.substr(0, rest.find_first_of(" \t")));
        }
    }
    if (!file || !track || !listed || listed->empty()) return std::nullopt;
    const std::filesystem::path named(*listed);
    return named.is_absolute() ? named : path.parent_path() / named;
}

util::Result<iso9660::FileSystem> open_fs(const DiscImage& image, const std::filesystem::path& path) {
    SectorReader reader = TRY(SectorReader::over(image.share()));
    const bool empty = TRY(reader.source.raw_size()) == 0;
    auto fs = iso9660::FileSystem::open(std::move(reader));
    if (!fs && empty) return util::fail_text(std::string(kEmptyFileText));
    if (!fs) {
        if (auto listed = cue_sheet_image(path)) return util::fail_text(cue_sheet_text(*listed));
    }
    if (!fs && is_block_image(path)) {
        return util::fail(
            "not an ISO 9660 image: an image of 2048-byte blocks (an .iso) cannot hold the game's XA audio; use "
            "the raw .bin or a CHD");
    }
    if (!fs) return util::fail("not an ISO 9660 image: {}", fs.error());
    return std::move(*fs);
}

// The archive named in the root directory of `fs`, read through its own view of `image`. A failure
// that is of what the disc holds, not of reading it, sets `other_files`.
util::Result<Bigfile> open_bigfile(const iso9660::FileSystem& fs, const DiscImage& image, bool* other_files = nullptr) {
    std::uint32_t start = 0;
    bool found = false;
    for (const auto& e : fs.root()) {
        if (iso9660::without_version(e.identifier) == "BIGFILE.BIG") {
            start = e.sector;
            found = true;
            break;
        }
    }
    if (other_files) *other_files = !found;
    if (!found) return util::fail("BIGFILE.BIG not in the root directory");
    SectorReader reader = TRY(SectorReader::over(image.share()));
    std::array<std::uint8_t, bigfile::kHeaderBytes> header{};
    reader.pos = std::uint64_t{start} * kLogicalSectorBytes;
    TRY(reader.read_exact(header));
    auto parsed = bigfile::parse_header(header, start);
    if (!parsed) {
        if (other_files) *other_files = true;
        return std::unexpected(parsed.error());
    }
    return Bigfile{std::move(reader), std::move(parsed->entries), start};
}

// Reads `size` bytes at logical byte `pos`; the size is checked against the disc before the
// buffer is made, so a hostile size cannot allocate more than the image holds.
util::Result<std::vector<std::uint8_t>> read_run(SectorReader& reader, std::uint64_t pos, std::uint32_t size) {
    if (!util::in_bounds(reader.len, pos, size)) return util::fail_text(kShortReadText);
    std::vector<std::uint8_t> out(size);
    reader.pos = pos;
    TRY(reader.read_exact(out));
    return out;
}

}  // namespace

std::string cue_sheet_text(const std::filesystem::path& listed) {
    return fmt::format("{}{}", kCueSheetText, listed.string());
}

util::Result<Bigfile> Bigfile::open(const std::filesystem::path& path) {
    const DiscImage image = TRY(DiscImage::open(path));
    const iso9660::FileSystem fs = TRY(open_fs(image, path));
    return open_bigfile(fs, image);
}

// The image is opened once: the archive, the file system and the raw sectors are views of it.
util::Result<Disc> Disc::open(const std::filesystem::path& path) {
    DiscImage image = TRY(DiscImage::open(path));
    iso9660::FileSystem fs = TRY(open_fs(image, path));
    Bigfile bigfile = TRY(open_bigfile(fs, image));
    return Disc{std::move(bigfile), std::move(fs), std::move(image)};
}

util::Result<std::vector<std::uint8_t>> Disc::read_entry(std::uint32_t index) {
    if (index >= bigfile.entries.size()) return util::fail("no BIGFILE entry {}", index);
    const auto& e = bigfile.entries[index];
    const std::uint64_t pos = (std::uint64_t{bigfile.start_sector} + e.offset) * kLogicalSectorBytes;
    return read_run(bigfile.reader, pos, e.size);
}

util::Result<std::vector<std::uint8_t>> Disc::read_file(std::string_view path) {
    auto entry = TRY(fs.find(path));
    if (!entry) return util::fail("{} not on the disc", path);
    return read_run(bigfile.reader, std::uint64_t{entry->sector} * kLogicalSectorBytes, entry->size);
}

ImageCheck check_image(const std::filesystem::path& path) {
    auto image = DiscImage::open(path);
    if (!image) return {ImageKind::unreadable, image.error()};
    auto fs = open_fs(*image, path);
    if (!fs) return {ImageKind::unreadable, fs.error()};
    bool other_files = false;
    if (auto archive = open_bigfile(*fs, *image, &other_files); !archive) {
        return {other_files ? ImageKind::other_files : ImageKind::unreadable, archive.error()};
    }
    for (const std::string_view file : {"XA/ENG.XNF", "SOUNDS/KART.HWL"}) {
        auto entry = fs->find(file);
        if (!entry) return {ImageKind::unreadable, entry.error()};
        if (!*entry) return {ImageKind::other_files, fmt::format("{} not on the disc", file)};
    }
    return {ImageKind::game_files, {}};
}

}  // namespace loader::disc
