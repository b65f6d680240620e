/*
 * Hands out the game's files from a folder of extracted copies, going to the disc image for what
 * the folder lacks or holds changed. read() is the centre: stored bytes that the MANIFEST does not
 * contradict are returned at once, otherwise the file is extracted, checked by verify(), stored
 * and returned. A PreparedFile is the key throughout: its kind selects the source on the disc, and
 * its name() is both the path below the folder and the key in the MANIFEST. XA tracks are located
 * through ENG.XNF, so reading one first reads that index by the same route. Threads may read at
 * once: temporary names are unique to a writer, and a mutex guards the rewriting of MANIFEST
 * lines.
 */
#include "loader/prepared.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>

#include "loader/dram.hpp"
#include "loader/icon.hpp"
#include "loader/model.hpp"
#include "loader/vram.hpp"
#include "util/file.hpp"
#include "util/fnv1a.hpp"
#include "util/panic.hpp"

namespace loader::prepared {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRawSector = disc::kRawSectorBytes;
constexpr std::size_t kXaKeptBytes = kRawSector - 16;  // subheader, audio data and the last 4 bytes

// Indexes must stay below 16: racers fill entries 242 to 257, and 242 + 16 would already be 258,
// the shared VRAM file. The kinds that end in 0 are not archive entries; extract() deals with them
// before it calls this.
std::uint32_t archive_entry(const PreparedFile& f) {
    switch (f.kind) {
        case PreparedFile::Kind::Racer: return 242 + f.index;
        case PreparedFile::Kind::Pack: return 260 + f.index;
        case PreparedFile::Kind::SharedVrm: return 258;
        case PreparedFile::Kind::MenuLev: return 216;
        case PreparedFile::Kind::MenuVrm: return 215;
        default: return 0;
    }
}

// A name for this writer's temporary file that no other writer, thread or process, picks.
std::string unique_suffix() {
    // Drawn once per process, at the first call; it tells processes apart, while the counter below
    // tells the threads and successive writes of one process apart.
    static const std::uint64_t process_tag = [] {
        std::random_device rd;
        return (std::uint64_t{rd()} << 32) ^ rd();
    }();
    static std::atomic<std::uint64_t> counter{0};
    return fmt::format(".part-{:016x}-{}", process_tag, counter.fetch_add(1));
}

}  // namespace

namespace {
struct BankNames {
    const char* shown;
    const char* folder;
    const char* disc;
};
// Indexed by the value of XaBank, so the rows must keep the order of that enum.
constexpr BankNames kBanks[] = {{"Music", "music", "XA/MUSIC"}, {"Extra", "extra", "XA/ENG/EXTRA"}, {"Game", "game", "XA/ENG/GAME"}};
const BankNames& names_of(XaBank bank) { return kBanks[static_cast<std::size_t>(bank) % 3]; }
}  // namespace

const char* shown_as(XaBank bank) { return names_of(bank).shown; }
const char* folder_name(XaBank bank) { return names_of(bank).folder; }
const char* disc_folder(XaBank bank) { return names_of(bank).disc; }

// Stored files and MANIFEST lines are found again by this text, so changing a format makes
// existing ones unknown. The widths are minimums: track 7 gives "007", track 1000 would give
// "1000".
std::string PreparedFile::name() const {
    switch (kind) {
        case Kind::Racer: return fmt::format("racer/{:02}", index);
        case Kind::Pack: return fmt::format("pack/{:02}", index);
        case Kind::SharedVrm: return "shared.vrm";
        case Kind::MenuLev: return "menu.lev";
        case Kind::MenuVrm: return "menu.vrm";
        case Kind::KartHwl: return "KART.HWL";
        case Kind::EngXnf: return "ENG.XNF";
        case Kind::Xa: return fmt::format("xa/{}/{:03}", folder_name(bank), index);
    }
    return {};
}

std::vector<PreparedFile> all_files(const Tracks& tracks) {
    std::vector<PreparedFile> out = {PreparedFile::eng_xnf(), PreparedFile::kart_hwl(), PreparedFile::shared_vrm(),
                                     PreparedFile::menu_lev(), PreparedFile::menu_vrm()};
    for (std::uint32_t i = 0; i < 16; ++i) out.push_back(PreparedFile::racer(i));
    for (std::uint32_t i = 0; i < 16; ++i) out.push_back(PreparedFile::pack(i));
    for (std::size_t b = 0; b < xa::kCategories; ++b) {
        for (std::size_t k = 0; k < tracks[b].size(); ++k) {
            // Empty slots are skipped because extract_xa() refuses them. The index stays the
            // position in the table, so the numbers of a bank may have gaps.
            if (tracks[b][k].sectors != 0) out.push_back(PreparedFile::xa(static_cast<XaBank>(b), static_cast<std::uint16_t>(k)));
        }
    }
    return out;
}

fs::path path(const fs::path& folder, const PreparedFile& file) { return folder / file.name(); }

util::Result<std::vector<std::uint8_t>> extract(disc::Disc& disc, const PreparedFile& file, const Tracks& tracks) {
    switch (file.kind) {
        case PreparedFile::Kind::KartHwl: return disc.read_file("SOUNDS/KART.HWL");
        case PreparedFile::Kind::EngXnf: return disc.read_file("XA/ENG.XNF");
        case PreparedFile::Kind::Xa: break;
        default: return disc.read_entry(archive_entry(file));
    }
    // A single track is a group of one; success yields one element per requested file, so front()
    // exists.
    auto one = TRY(extract_xa(disc, std::span(&file, 1), tracks));
    return std::move(one.front());
}

util::Result<std::vector<std::vector<std::uint8_t>>> extract_xa(disc::Disc& disc, std::span<const PreparedFile> files,
                                                                const Tracks& tracks) {
    std::vector<xa::Track> wanted;
    std::uint32_t longest = 0;
    for (const PreparedFile& file : files) {
        const auto& list = tracks[static_cast<std::size_t>(file.bank) % xa::kCategories];
        // The kind is checked here too, since a racer's index could otherwise pass for a track
        // number.
        if (file.kind != PreparedFile::Kind::Xa || file.index >= list.size() || list[file.index].sectors == 0) {
            return util::fail("no XA track {} in {}", file.index, shown_as(file.bank));
        }
        wanted.push_back(list[file.index]);
        // One disc path is built from the first file and read for all, so a mixed group would
        // silently give the others wrong audio. That is a caller's mistake, hence a panic and not
        // an error.
        if (file.bank != files.front().bank || wanted.back().file != wanted.front().file) {
            util::panic("XA tracks of different files extracted together");
        }
        // All the tracks are scanned from the first sector of the XA file, so the longest decides
        // how much is read: for tracks of 300 and 500 sectors, 500 are read and the first track
        // looks at 300 of them.
        longest = std::max<std::uint32_t>(longest, wanted.back().sectors);
    }
    std::vector<std::vector<std::uint8_t>> out(files.size());
    if (files.empty()) return out;
    const std::string disc_path = fmt::format("{}/S{:02}.XA", disc_folder(files.front().bank), wanted.front().file);
    auto entry = TRY(disc.fs.find(disc_path));
    if (!entry) return util::fail("{} not on the disc", disc_path);

    // At most 65535 sectors (154 MB), and never more than the image holds.
    const std::uint64_t start = std::uint64_t{entry->sector} * kRawSector;
    const std::uint64_t bytes = std::uint64_t{longest} * kRawSector;
    const std::uint64_t raw_size = TRY(disc.raw.raw_size());
    // Checked before the buffer is allocated. The text must be exactly this one, because
    // image_error() recognises it and then names the file that the cut image lost.
    if (!util::in_bounds(raw_size, start, bytes)) return util::fail_text(kShortReadText);
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(bytes));
    disc.raw.seek(start);
    TRY(disc.raw.read_exact(raw));

    for (std::size_t t = 0; t < wanted.size(); ++t) {
        for (std::size_t s = 0; s < wanted[t].sectors; ++s) {
            const std::uint8_t* sector = raw.data() + s * kRawSector;
            // Bytes 16 to 19 are the CD-XA subheader: file number, channel, submode and coding.
            // Bit 0x04 of the submode marks audio, and zero in bits 0x30 of the coding means 4-bit
            // samples. For channel 3, a sector with 01 03 64 01 is kept, while 01 04 64 01 belongs
            // to another channel.
            const bool ours = sector[16] == 1 && sector[17] == wanted[t].channel;
            const bool audio = (sector[18] & 0x04) != 0;
            const bool four_bit = (sector[19] & 0x30) == 0;
            if (ours && audio && four_bit) out[t].insert(out[t].end(), sector + 16, sector + kRawSector);
        }
    }
    // The copy above drops the 16 bytes of sync and header, 2352 - 16 = 2336, so the size of an
    // extracted track is a multiple of 2336.
    static_assert(kXaKeptBytes == 2336);
    return out;
}

util::Result<std::vector<std::uint8_t>> read_whole(const fs::path& p, bool* not_found) {
    auto bytes = util::read_file(p);
    if (not_found) {
        // Success counts as 0, which matches none of the codes below, so the flag is written
        // either way. "Not supported" is treated like absence, and read() then makes the file from
        // the image.
        const int err = bytes ? 0 : bytes.error().value();
        *not_found = err == ENOENT || err == ENOTSUP || err == EOPNOTSUPP;
    }
    if (!bytes) return util::fail_text(bytes.error().message());
    return std::move(*bytes);
}

util::Result<fs::path> image_for(const DiscFiles& files, const PreparedFile& file) {
    if (!files.image) {
        return util::fail("{} is not in {}, and there is no disc image to make it from", file.name(), files.dir.string());
    }
    return *files.image;
}

// The parsed values are dropped; only whether parsing succeeds counts, and the first failure is
// returned through TRY. For the kinds accepted without parsing, a change in the folder shows only
// through the MANIFEST's size and hash.
util::Result<void> verify(const PreparedFile& file, std::span<const std::uint8_t> bytes) {
    switch (file.kind) {
        case PreparedFile::Kind::EngXnf: TRY(xa::parse_xnf(bytes)); break;
        case PreparedFile::Kind::SharedVrm:
        case PreparedFile::Kind::MenuVrm: TRY(vram::parse_vram_file(bytes)); break;
        case PreparedFile::Kind::MenuLev: TRY(dram::Dram::parse(bytes)); break;
        case PreparedFile::Kind::Racer: {
            const dram::Dram body = TRY(dram::Dram::parse(bytes));
            TRY(model::Model::parse(body.payload, 0));
            break;
        }
        case PreparedFile::Kind::Pack: {
            const dram::Dram pack = TRY(dram::Dram::parse(bytes));
            TRY(icon::icons_at_start(pack.payload));
            TRY(icon::icon_groups_at_start(pack.payload));
            TRY(model::parse_model_list(pack.payload));
            break;
        }
        case PreparedFile::Kind::KartHwl:
        case PreparedFile::Kind::Xa: break;
    }
    return {};
}

std::uint64_t content_hash(std::span<const std::uint8_t> bytes) { return util::fnv1a64(bytes); }

fs::path set_aside_path(const fs::path& folder, const PreparedFile& file) {
    fs::path p = path(folder, file);
    // Appends to the whole name and does not replace an extension: menu.lev becomes
    // menu.lev.broken.
    p += ".broken";
    return p;
}

namespace {

std::mutex& manifest_mutex() {
    static std::mutex m;
    return m;
}

// A file made again from the image whose bytes are not those recorded (the image is another copy
// of the same disc): its line takes what was made, so that the next start does not take it for
// damaged. One writer at a time: loads of several files may make them at once.
void record_remade(const fs::path& folder, const PreparedFile& file, std::uint64_t size, std::uint64_t hash) {
    // Held over reading, changing and writing: otherwise two threads could start from the same old
    // MANIFEST, and the later write would lose the other's line.
    std::lock_guard lock(manifest_mutex());
    auto manifest = read_manifest(folder);
    if (!manifest) return;
    bool changed = false;
    for (ManifestLine& line : manifest->lines) {
        if (line.name != file.name() || (line.size == size && line.hash == hash)) continue;
        line.size = size;
        line.hash = hash;
        changed = true;
        break;
    }
    if (!changed) return;
    // A failed write is ignored: the old line stays, so the next read finds the file different
    // from it and makes it again.
    const std::string text = manifest_text(*manifest);
    (void)write_atomically(folder / "MANIFEST", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

util::Result<std::vector<std::uint8_t>> read(const DiscFiles& files, const PreparedFile& file, bool* from_image) {
    // Cleared first, so an early return leaves it false. Besides failures to open or extract, a
    // file from the image that does not parse sets it too.
    if (from_image) *from_image = false;
    bool not_found = false;
    const fs::path at = path(files.dir, file);
    auto bytes = read_whole(at, &not_found);
    // A file the MANIFEST recorded with a hash is taken only as it was made.
    bool damaged = false;
    if (bytes) {
        const auto manifest = read_manifest(files.dir);
        const ManifestLine* line = manifest ? manifest->find(file.name()) : nullptr;
        // Without a MANIFEST, a line or a hash there is nothing to compare with, so the bytes are
        // taken as they are.
        if (!line || !line->hash) return bytes;
        if (line->size == bytes->size() && *line->hash == content_hash(*bytes)) return bytes;
        damaged = true;
    } else if (!not_found) {
        // Other failures, such as denied permission, are reported and not repaired, since the
        // stored file may be intact.
        return util::fail("{}: {}", at.string(), bytes.error());
    }
    // Returns before anything is moved, so without an image the damaged file stays where it is. An
    // absent file gets its error from image_for() below.
    if (damaged && !files.image) {
        return util::fail("{} is damaged: {}, and there is no disc image to make it again from", at.string(), kChangedText);
    }
    Tracks tracks;
    // This calls read() again, but for ENG.XNF, which is not of kind Xa, so the recursion ends
    // after one level.
    if (file.kind == PreparedFile::Kind::Xa) tracks = TRY(read_xnf(files, from_image)).tracks;
    const fs::path image = TRY(image_for(files, file));
    std::vector<std::uint8_t> made;
    {
        auto disc = disc::Disc::open(image);
        if (!disc) {
            if (from_image) *from_image = true;
            return util::fail_text(image_error(image, disc.error()));
        }
        auto extracted = extract(*disc, file, tracks);
        if (!extracted) {
            if (from_image) *from_image = true;
            return util::fail_text(image_error(image, file, extracted.error()));
        }
        made = std::move(*extracted);
    }
    // Comes before the folder is touched: bytes that do not parse neither replace the stored file
    // nor reach the MANIFEST.
    if (auto usable = verify(file, made); !usable) {
        if (from_image) *from_image = true;
        return util::fail("{}: {} does not parse: {}", image.string(), file.name(), usable.error());
    }
    if (damaged) {
        std::error_code ec;
        // An earlier .broken file is replaced. A failed rename is ignored, since the write below
        // puts the new bytes at the same path. If that write fails after the rename, the file is
        // simply absent and the next read makes it again.
        fs::rename(at, set_aside_path(files.dir, file), ec);
        // The bytes the MANIFEST holds for it came from this disc too, unless the image is another copy.
        record_remade(files.dir, file, made.size(), content_hash(made));
    }
    // A file that cannot be stored is made again at the next start; the caller has its bytes.
    (void)write(files.dir, file, made);
    return made;
}

util::Result<xa::Xnf> read_xnf(const DiscFiles& files, bool* from_image) {
    auto bytes = TRY(read(files, PreparedFile::eng_xnf(), from_image));
    // Parsed here even though a fresh copy went through verify(), because bytes from the folder
    // can be returned without having been parsed.
    return xa::parse_xnf(bytes);
}

std::string image_error(const fs::path& image, std::string_view error) { return fmt::format("{}: {}", image.string(), error); }

std::string image_error(const fs::path& image, const PreparedFile& file, std::string_view error) {
    if (error == kShortReadText) return fmt::format("{}: {}: the image ends before it", image.string(), file.name());
    return image_error(image, error);
}

util::Result<void> write_atomically(const fs::path& target, std::span<const std::uint8_t> bytes) {
    return util::write_file_atomically(target, bytes, unique_suffix());
}

util::Result<void> write(const fs::path& folder, const PreparedFile& file, std::span<const std::uint8_t> bytes) {
    return write_atomically(path(folder, file), bytes);
}

bool is_present(const fs::path& folder, const PreparedFile& file) {
    std::error_code ec;
    // Links are not followed, so a symbolic link to a regular file does not count as present; nor
    // does a path whose status cannot be read.
    return fs::symlink_status(path(folder, file), ec).type() == fs::file_type::regular;
}

}  // namespace loader::prepared
