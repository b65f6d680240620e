/*
 * Opens an ISO 9660 volume and looks up paths in it, yielding entries that give a sector and a
 * size rather than file contents. Opening scans the volume descriptors for the primary one and
 * reads the root directory, which is kept. Each lookup starts from that list and reads the deeper
 * directories again through the view. The reads go through read_blocks, so running out of data is
 * reported with a byte position.
 */
#include "loader/iso9660.hpp"

#include <array>
#include <cstring>

#include "util/bytes.hpp"

namespace loader::iso9660 {

namespace {

constexpr std::uint64_t kBlock = 2048;
constexpr std::uint32_t kFirstDescriptor = 16;
// A real disc has a handful of descriptors; a runaway set means we are not reading a volume.
constexpr std::uint32_t kMaxDescriptors = 64;
constexpr std::uint8_t kFlagDirectory = 0x02;

// Reads through the view, turning the logical end into this reader's own error.
util::Result<void> read_blocks(LogicalView& view, std::uint64_t pos, std::span<std::uint8_t> out) {
    auto r = view.read_exact_at(pos, out);
    // The short read is recognised by its text, so the views must report exactly kShortReadText;
    // other errors pass through unchanged. The position named is where the read began, not where
    // the data ended.
    if (!r && r.error() == kShortReadText) return util::fail("unexpected end of the volume at byte {:#x}", pos);
    return r;
}

// Adapts a reader that keeps its own position to the view's absolute reads: the position is set
// before each read, so no read depends on the one before it.
class SectorView final : public LogicalView {
public:
    explicit SectorView(disc::SectorReader reader) : reader_(std::move(reader)) {}
    std::uint64_t logical_size() const override { return reader_.len; }
    util::Result<void> read_exact_at(std::uint64_t pos, std::span<std::uint8_t> out) override {
        reader_.pos = pos;
        return reader_.read_exact(out);
    }

private:
    disc::SectorReader reader_;
};

util::Result<Entry> parse_record(util::Bytes rec) {
    // Fixed part: 33 bytes, then the identifier.
    if (rec.size() < 34) return util::fail("directory record of {} bytes is too short", rec.size());
    const std::uint8_t name_len = rec[32];
    // The sum is made in unsigned int, so a length of 255 does not wrap. A 34-byte record holds a
    // name of one byte; bytes after the name are ignored.
    if (33u + name_len > rec.size()) return util::fail("directory record name runs past the record");
    Entry e;
    // The format stores these numbers in both byte orders, little-endian first, so only the first
    // four bytes of each are read.
    e.sector = util::load_le<std::uint32_t>(rec.data() + 2);
    e.size = util::load_le<std::uint32_t>(rec.data() + 10);
    e.is_directory = (rec[25] & kFlagDirectory) != 0;
    e.identifier.assign(reinterpret_cast<const char*>(rec.data() + 33), name_len);
    return e;
}

}  // namespace

// "README.TXT;1" gives "README.TXT"; without a semicolon, find returns npos and the whole
// identifier is kept.
std::string_view without_version(std::string_view identifier) {
    return identifier.substr(0, identifier.find(';'));
}

util::Result<FileSystem> FileSystem::open(disc::SectorReader reader) {
    return open(std::make_unique<SectorView>(std::move(reader)));
}

util::Result<FileSystem> FileSystem::open(std::unique_ptr<LogicalView> view) {
    std::array<std::uint8_t, kBlock> block{};
    for (std::uint32_t i = 0; i < kMaxDescriptors; ++i) {
        TRY(read_blocks(*view, (kFirstDescriptor + i) * kBlock, block));
        if (std::memcmp(block.data() + 1, "CD001", 5) != 0) return util::fail("no volume descriptor at sector {}", kFirstDescriptor + i);
        const std::uint8_t type = block[0];
        // Type 255 ends the descriptor set and type 1 is the primary descriptor; other types are
        // skipped. Reaching the end of the set or the limit of 64 leads to the error below the
        // loop.
        if (type == 255) break;
        if (type != 1) continue;
        const std::uint16_t block_size = util::load_le<std::uint16_t>(block.data() + 128);
        // Directory positions are computed as sector times kBlock, so another block size would
        // send every later read to the wrong place.
        if (block_size != kBlock) return util::fail("logical blocks of {} bytes, not {}", block_size, kBlock);
        auto root_rec = TRY(parse_record(util::Bytes(block).subspan(156, 34)));
        if (!root_rec.is_directory) return util::fail("the root directory record is not a directory");
        // read_directory reads through the object's own view, so the view is moved in before the
        // root can be loaded.
        FileSystem fs(std::move(view), {});
        fs.root_ = TRY(fs.read_directory(root_rec.sector, root_rec.size));
        return fs;
    }
    return util::fail("no primary volume descriptor");
}

util::Result<std::vector<Entry>> FileSystem::read_directory(std::uint32_t sector, std::uint32_t size) {
    // The size is untrusted: it must lie on the disc before anything is allocated for it.
    const std::uint64_t start = std::uint64_t{sector} * kBlock;
    if (!util::in_bounds(view_->logical_size(), start, size)) {
        return util::fail("directory at sector {} of {} bytes runs past the end of the volume", sector, size);
    }
    std::vector<std::uint8_t> data(size);
    TRY(read_blocks(*view_, start, data));

    std::vector<Entry> entries;
    std::uint64_t at = 0;
    while (at < data.size()) {
        const std::uint8_t len = data[at];
        // A zero length at byte 2010 moves on to byte 2048. Any other length advances `at` by
        // itself, so the loop always moves forward.
        if (len == 0) {
            // Records never cross a block: the rest of this block is padding.
            at = (at / kBlock + 1) * kBlock;
            continue;
        }
        if (at + len > data.size()) return util::fail("directory record at sector {} runs past the directory", sector);
        Entry e = TRY(parse_record(util::Bytes(data).subspan(at, len)));
        at += len;
        // The first two records are the folder itself and its parent.
        if (e.identifier.size() == 1 && (e.identifier[0] == '\0' || e.identifier[0] == '\1')) continue;
        entries.push_back(std::move(e));
    }
    return entries;
}

// A missing name gives an empty optional, while a directory that cannot be read gives an error.
// Names must match exactly, case included, and "A/B" looks for A in the root, then for B in A's
// directory.
util::Result<std::optional<Entry>> FileSystem::find(std::string_view path) {
    const std::vector<Entry>* dir = &root_;
    std::vector<Entry> current;
    while (true) {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        const Entry* hit = nullptr;
        for (const Entry& e : *dir) {
            if (without_version(e.identifier) == name) {
                hit = &e;
                break;
            }
        }
        if (!hit) return std::optional<Entry>{};
        if (slash == std::string_view::npos) return std::optional<Entry>{*hit};
        // A file in the middle of a path counts as not found, not as an error.
        if (!hit->is_directory) return std::optional<Entry>{};
        path.remove_prefix(slash + 1);
        auto next = TRY(read_directory(hit->sector, hit->size));
        // From the second level on, `hit` points into `current`, so it is invalid after this
        // assignment until the next turn sets it again.
        current = std::move(next);
        dir = &current;
    }
}

}  // namespace loader::iso9660
