#include "loader/disc.hpp"

#include <array>
#include <cstring>
#include <fstream>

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

util::Result<iso9660::FileSystem> open_fs(const DiscImage& image, const std::filesystem::path& path) {
    SectorReader reader = TRY(SectorReader::over(image.share()));
    auto fs = iso9660::FileSystem::open(std::move(reader));
    if (!fs && is_block_image(path)) {
        return util::fail(
            "not an ISO 9660 image: an image of 2048-byte blocks (an .iso) cannot hold the game's XA audio; use "
            "the raw .bin or a CHD");
    }
    if (!fs) return util::fail("not an ISO 9660 image: {}", fs.error());
    return std::move(*fs);
}

// The archive named in the root directory of `fs`, read through its own view of `image`.
util::Result<Bigfile> open_bigfile(const iso9660::FileSystem& fs, const DiscImage& image) {
    std::uint32_t start = 0;
    bool found = false;
    for (const auto& e : fs.root()) {
        if (iso9660::without_version(e.identifier) == "BIGFILE.BIG") {
            start = e.sector;
            found = true;
            break;
        }
    }
    if (!found) return util::fail("BIGFILE.BIG not in the root directory");
    SectorReader reader = TRY(SectorReader::over(image.share()));
    std::array<std::uint8_t, bigfile::kHeaderBytes> header{};
    reader.pos = std::uint64_t{start} * kLogicalSectorBytes;
    TRY(reader.read_exact(header));
    bigfile::Header parsed = TRY(bigfile::parse_header(header, start));
    return Bigfile{std::move(reader), std::move(parsed.entries), start};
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

}  // namespace loader::disc
