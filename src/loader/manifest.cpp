// The MANIFEST of the prepared files: its text, and the check a start makes against it.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <system_error>

#include "loader/bigfile.hpp"
#include "loader/prepared.hpp"
#include "util/file.hpp"
#include "util/unicode.hpp"

namespace loader::prepared {

namespace fs = std::filesystem;

namespace {

// Decimal as the manifest's numbers are written: an optional "+", then digits only.
template <class T>
std::optional<T> parse_number(std::string_view s, unsigned base) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (__builtin_mul_overflow(v, static_cast<T>(base), &v) || __builtin_add_overflow(v, static_cast<T>(d), &v)) return std::nullopt;
    }
    return v;
}

std::optional<std::string_view> after(std::string_view line, std::string_view prefix) {
    if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
    return line.substr(prefix.size());
}

// Lines split at "\n", a "\r" before it dropped; a final "\n" starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// A layout 2 line is "{name} {size} {hash}", the name may hold blanks; layout 1 has no hash.
std::optional<ManifestLine> parse_line(std::string_view line, std::uint32_t layout) {
    ManifestLine out;
    if (layout >= 2) {
        const std::size_t space = line.rfind(' ');
        if (space == std::string_view::npos) return std::nullopt;
        out.hash = parse_number<std::uint64_t>(line.substr(space + 1), 16);
        if (!out.hash) return std::nullopt;
        line = line.substr(0, space);
    }
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto size = parse_number<std::uint64_t>(line.substr(space + 1), 10);
    if (!size) return std::nullopt;
    out.size = *size;
    out.name = std::string(line.substr(0, space));
    return out;
}

struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The BIGFILE.BIG fingerprint of an image, when it opens.
std::optional<std::uint64_t> bigfile_fingerprint(const fs::path& image) {
    auto archive = disc::Bigfile::open(image);
    if (!archive) return std::nullopt;
    std::array<std::uint8_t, bigfile::kHeaderBytes> header{};
    archive->reader.pos = std::uint64_t{archive->start_sector} * disc::kLogicalSectorBytes;
    if (!archive->reader.read_exact(header)) return std::nullopt;
    return content_hash(header);
}

// The MANIFEST's text; none when it cannot be read, is larger than any or is not text.
std::optional<std::string> manifest_file_text(const fs::path& folder) {
    const fs::path at = folder / "MANIFEST";
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(at, ec);
    if (ec || size > kMaxManifestBytes) return std::nullopt;
    auto bytes = read_whole(at);
    if (!bytes || !util::valid_utf8(std::span<const std::uint8_t>(*bytes))) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

const ManifestLine* Manifest::find(std::string_view name) const {
    for (const ManifestLine& line : lines) {
        if (line.name == name) return &line;
    }
    return nullptr;
}

std::optional<Manifest> parse_manifest(std::string_view text) {
    // A folder of prepared files holds a few dozen; a file of bare line breaks would otherwise
    // cost a view and an entry a line before its first line is looked at.
    if (std::count(text.begin(), text.end(), '\n') > std::ptrdiff_t(kMaxManifestEntries) + 3) return std::nullopt;
    auto lines = split_lines(text);
    if (lines.size() < 3) return std::nullopt;
    auto layout = after(lines[0], "brumak prepared ");
    if (!layout) return std::nullopt;
    auto number = parse_number<std::uint32_t>(*layout, 10);
    if (!number || (*number != 1 && *number != 2)) return std::nullopt;
    auto image = after(lines[1], "image-size ");
    if (!image) return std::nullopt;
    auto image_size = parse_number<std::uint64_t>(*image, 10);
    if (!image_size) return std::nullopt;
    auto hash_text = after(lines[2], "bigfile ");
    if (!hash_text) return std::nullopt;
    auto hash = parse_number<std::uint64_t>(*hash_text, 16);
    if (!hash) return std::nullopt;
    Manifest m{*number, *image_size, *hash, {}};
    m.lines.reserve(lines.size() - 3);
    for (std::size_t i = 3; i < lines.size(); ++i) {
        auto line = parse_line(lines[i], *number);
        if (!line) return std::nullopt;
        m.lines.push_back(std::move(*line));
    }
    return m;
}

std::string manifest_text(const Manifest& m) {
    std::string text = fmt::format("brumak prepared {}\nimage-size {}\nbigfile {:016x}\n", m.layout, m.image_size, m.bigfile);
    for (const auto& l : m.lines) {
        if (m.layout >= 2) text += fmt::format("{} {} {:016x}\n", l.name, l.size, l.hash.value_or(0));
        else text += fmt::format("{} {}\n", l.name, l.size);
    }
    return text;
}

std::optional<Manifest> read_manifest(const fs::path& folder) {
    // Every read of a prepared file asks for it: one parse per version of the file.
    struct Kept {
        Identity id;
        std::optional<Manifest> manifest;
    };
    static std::mutex mutex;
    static std::map<fs::path, Kept> kept;
    const fs::path at = folder / "MANIFEST";
    const auto id = identity(at);
    if (!id) return std::nullopt;
    {
        std::lock_guard lock(mutex);
        const auto it = kept.find(at);
        if (it != kept.end() && it->second.id == *id) return it->second.manifest;
    }
    const auto text = manifest_file_text(folder);
    std::optional<Manifest> manifest = text ? parse_manifest(*text) : std::nullopt;
    if (identity(at) != id) return manifest;
    std::lock_guard lock(mutex);
    kept[at] = {*id, manifest};
    return manifest;
}

std::optional<std::uint64_t> file_hash(const fs::path& path) {
    struct Kept {
        Identity id;
        std::uint64_t hash = 0;
    };
    static std::mutex mutex;
    static std::map<fs::path, Kept> kept;
    const auto id = identity(path);
    if (!id) return std::nullopt;
    {
        std::lock_guard lock(mutex);
        const auto it = kept.find(path);
        if (it != kept.end() && it->second.id == *id) return it->second.hash;
    }
    auto bytes = read_whole(path);
    if (!bytes) return std::nullopt;
    const std::uint64_t hash = content_hash(*bytes);
    // Written between the stat and the read: its identity is not the one the hash belongs to.
    if (identity(path) != id) return hash;
    std::lock_guard lock(mutex);
    kept[path] = {*id, hash};
    return hash;
}

ManifestState check_manifest(const DiscFiles& files) {
    // Unreadable or not text: as good as none. Text that is not a MANIFEST of ours: another layout.
    const auto text = manifest_file_text(files.dir);
    if (!text) return Absent{};
    auto manifest = parse_manifest(*text);
    if (!manifest) return Stale{"the manifest is of another layout"};
    std::error_code ec;

    if (files.image) {
        const std::uint64_t present = fs::file_size(*files.image, ec);
        if (!ec && manifest->image_size != 0 && manifest->image_size != present) {
            return Stale{fmt::format("the files were made from an image of {} bytes, this one has {}", manifest->image_size, present)};
        }
        // An image that does not open is not compared: making files from it tells why.
        if (manifest->bigfile != 0) {
            const auto fingerprint = bigfile_fingerprint(*files.image);
            if (fingerprint && *fingerprint != manifest->bigfile) {
                return Stale{"the files were made from another image: its BIGFILE.BIG is not this one's"};
            }
        }
    }

    const fs::path xnf_path = path(files.dir, PreparedFile::eng_xnf());
    auto xnf_bytes = read_whole(xnf_path);
    auto xnf = xnf_bytes ? xa::parse_xnf(*xnf_bytes) : util::Result<xa::Xnf>(util::fail_text(xnf_bytes.error()));
    if (!xnf) {
        // A recorded index that changed is made again alone; one never recorded leaves no list to go by.
        const ManifestLine* line = manifest->find(PreparedFile::eng_xnf().name());
        if (xnf_bytes && line && line->hash && content_hash(*xnf_bytes) != *line->hash) {
            return Missing{{PreparedFile::eng_xnf()}, {Damage{PreparedFile::eng_xnf(), std::string(kChangedText)}}};
        }
        return Stale{"ENG.XNF cannot be read"};
    }

    Missing missing;
    for (const PreparedFile& f : all_files(xnf->tracks)) {
        const ManifestLine* line = manifest->find(f.name());
        const fs::path p = path(files.dir, f);
        const std::uint64_t size = fs::file_size(p, ec);
        if (!line || ec || size != line->size) {
            missing.files.push_back(f);
            continue;
        }
        if (f.kind == PreparedFile::Kind::Xa) continue;
        std::optional<std::string> why;
        if (line->hash) {
            const auto hash = file_hash(p);
            if (!hash || *hash != *line->hash) why = std::string(kChangedText);
        } else if (auto bytes = read_whole(p); !bytes) {
            why = bytes.error();
        } else if (auto usable = verify(f, *bytes); !usable) {
            why = fmt::format("it does not parse: {}", usable.error());
        }
        if (why) {
            missing.files.push_back(f);
            missing.damaged.push_back({f, std::move(*why)});
        }
    }
    if (missing.files.empty()) return Complete{manifest->layout < kManifestLayout};
    return missing;
}

}  // namespace loader::prepared
