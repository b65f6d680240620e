// The preparation of the prepared files: the MANIFEST check, what it finds removed or set aside,
// the missing files extracted from the image on several workers, verified and written, and the
// MANIFEST written last.
#include <algorithm>
#include <array>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <thread>

#include "loader/prepared.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace loader::prepared {

namespace fs = std::filesystem;

namespace {

// Workers that make the files; each holds one group of files (at most one XA file's sectors and
// the tracks cut from them) in memory at a time.
constexpr std::size_t kWorkers = 8;

std::function<void()>& group_hook() {
    static std::function<void()> hook;
    return hook;
}

// `text` without `prefix` (a path and ": "), when it starts with it.
std::string without(std::string text, const std::string& prefix) {
    return text.starts_with(prefix) ? text.substr(prefix.size()) : std::move(text);
}

// One preparation: its faults told apart as the player mends them, and what it wrote.
class Run {
public:
    Run(const DiscFiles& files, std::ostream& err) : files_(files), err_(err) {}

    std::expected<Made, Fault> go(const ManifestState& state);
    std::vector<fs::path>& written() { return written_; }

private:
    // An error that came from the image; `text` names the image first.
    Fault image(std::string text) const {
        Fault f{Fault::Kind::image, *files_.image, without(text, files_.image->string() + ": "), 0, text};
        if (const auto sector = disc::damaged_sector(f.why)) {
            f.kind = Fault::Kind::damaged;
            f.sector = *sector;
        } else if (const disc::ImageCheck check = disc::check_image(*files_.image); check.kind == disc::ImageKind::other_files) {
            f.kind = Fault::Kind::other_disc;
            f.why = check.why;
        }
        return f;
    }
    // An error of the disc's own files, which read but are not the game's.
    Fault other_disc(std::string why) const {
        return Fault{Fault::Kind::other_disc, *files_.image, why, 0, image_error(*files_.image, why)};
    }
    // `text` is "{written}: {the system's error}".
    Fault folder(std::string text, const fs::path& written) const {
        return Fault{Fault::Kind::folder, files_.dir, without(text, written.string() + ": "), 0, text};
    }
    static Fault no_image(std::string text) { return Fault{Fault::Kind::no_image, {}, text, 0, text}; }
    static Fault other(std::string text) { return Fault{Fault::Kind::other, {}, text, 0, text}; }

    std::expected<void, Fault> clear(const ManifestState& state);
    std::expected<Made, Fault> make(const xa::Xnf& xnf, std::uint64_t& bigfile, std::vector<std::optional<std::uint64_t>>& hashes,
                                    const std::vector<PreparedFile>& to_make);

    const DiscFiles& files_;
    std::ostream& err_;
    std::vector<fs::path> written_;
};

// What the check found goes first: the listed files (damaged ones set aside), or a stale folder's
// files (the maps stay).
std::expected<void, Fault> Run::clear(const ManifestState& state) {
    if (auto* m = std::get_if<Missing>(&state)) {
        // Without an image nothing is set aside: the player is asked for one, with the file named.
        if (!files_.image && !m->damaged.empty()) {
            const Damage& d = m->damaged.front();
            return std::unexpected(no_image(fmt::format("{} is damaged: {}, and there is no disc image to make it again from",
                                                        path(files_.dir, d.file).string(), d.why)));
        }
        for (const auto& f : m->files) {
            std::error_code ec;
            const auto damage = std::find_if(m->damaged.begin(), m->damaged.end(), [&](const Damage& d) { return d.file == f; });
            if (damage == m->damaged.end()) {
                fs::remove(path(files_.dir, f), ec);
                continue;
            }
            fs::rename(path(files_.dir, f), set_aside_path(files_.dir, f), ec);
            if (ec) fs::remove(path(files_.dir, f), ec);
            err_ << fmt::format("{}: {}; set aside as {}.broken, it is made again\n", path(files_.dir, f).string(), damage->why,
                                f.name());
        }
    } else if (std::holds_alternative<Stale>(state)) {
        for (const char* name : {"MANIFEST", "shared.vrm", "menu.lev", "menu.vrm", "KART.HWL", "ENG.XNF", "racer", "pack", "xa"}) {
            std::error_code ec;
            fs::remove_all(files_.dir / name, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) {
                return std::unexpected(folder(fmt::format("cannot remove {}: {}", (files_.dir / name).string(), ec.message()),
                                              "cannot remove " + (files_.dir / name).string()));
            }
        }
    }
    return {};
}

std::expected<Made, Fault> Run::go(const ManifestState& state) {
    // The files are removed to be made again only from an image that can make them: a path that
    // names no image of the game (a cue sheet, an empty file, another disc) is told, and the files
    // stay for the start that names the right one, or none.
    if (std::holds_alternative<Stale>(state) && files_.image) {
        const disc::ImageCheck check = disc::check_image(*files_.image);
        if (check.kind == disc::ImageKind::other_files) return std::unexpected(other_disc(check.why));
        if (check.kind == disc::ImageKind::unreadable) return std::unexpected(image(image_error(*files_.image, check.why)));
    }
    TRY(clear(state));
    const std::optional<Manifest> before = read_manifest(files_.dir);

    // The XA index is read before every other file, since it lists the XA files; one left by an
    // earlier start that does not parse is set aside and made again.
    const auto xnf_file = PreparedFile::eng_xnf();
    const fs::path xnf_path = path(files_.dir, xnf_file);
    std::vector<std::uint8_t> xnf_bytes;
    std::optional<xa::Xnf> parsed_xnf;
    bool xnf_written = false;
    if (is_present(files_.dir, xnf_file)) {
        auto bytes = read_whole(xnf_path);
        // Not the image's: the prepared folder's own (no permission, say).
        if (!bytes) return std::unexpected(folder(fmt::format("{}: {}", xnf_path.string(), bytes.error()), xnf_path));
        auto parsed = xa::parse_xnf(*bytes);
        if (parsed) {
            xnf_bytes = std::move(*bytes);
            parsed_xnf = std::move(*parsed);
        } else if (!files_.image) {
            return std::unexpected(no_image(fmt::format("{} does not parse: {}, and there is no disc image to make it again from",
                                                        xnf_path.string(), parsed.error())));
        } else {
            std::error_code ec;
            fs::rename(xnf_path, set_aside_path(files_.dir, xnf_file), ec);
            err_ << fmt::format("{}: it does not parse: {}; set aside as {}.broken, it is made again\n", xnf_path.string(),
                                parsed.error(), xnf_file.name());
        }
    }
    if (!parsed_xnf) {
        // Made from the image, its errors are the image's; one that does not parse is another
        // disc's, and is not kept, so that the disc the player names next gives its own.
        const auto found = image_for(files_, xnf_file);
        if (!found) return std::unexpected(no_image(found.error()));
        auto disc = disc::Disc::open(*found);
        if (!disc) return std::unexpected(image(image_error(*found, disc.error())));
        auto bytes = extract(*disc, xnf_file, {});
        if (!bytes) return std::unexpected(image(image_error(*found, xnf_file, bytes.error())));
        auto parsed = xa::parse_xnf(*bytes);
        if (!parsed) return std::unexpected(other_disc(fmt::format("{} does not parse: {}", xnf_file.name(), parsed.error())));
        if (auto stored = write(files_.dir, xnf_file, *bytes); !stored) return std::unexpected(folder(stored.error(), xnf_path));
        written_.push_back(xnf_path);
        xnf_written = true;
        xnf_bytes = std::move(*bytes);
        parsed_xnf = std::move(*parsed);
    }
    const xa::Xnf& xnf = *parsed_xnf;
    const auto list = all_files(xnf.tracks);
    std::vector<PreparedFile> to_make;
    for (const auto& f : list) {
        if (!is_present(files_.dir, f)) {
            to_make.push_back(f);
            continue;
        }
        // Without a MANIFEST (removed, or a start that ended before writing it) nothing vouches for
        // the files there: each is taken only when its loaders take it, as the check takes those of
        // an earlier version's, or its hash would be recorded and every start would fail over it.
        if (before || f.kind == PreparedFile::Kind::EngXnf || f.kind == PreparedFile::Kind::Xa ||
            f.kind == PreparedFile::Kind::KartHwl) {
            continue;
        }
        const fs::path at = path(files_.dir, f);
        auto bytes = read_whole(at);
        if (!bytes) return std::unexpected(folder(fmt::format("{}: {}", at.string(), bytes.error()), at));
        const auto usable = verify(f, *bytes);
        if (usable) continue;
        if (!files_.image) {
            return std::unexpected(no_image(fmt::format("{} does not parse: {}, and there is no disc image to make it again from",
                                                        at.string(), usable.error())));
        }
        std::error_code ec;
        fs::rename(at, set_aside_path(files_.dir, f), ec);
        if (ec) fs::remove(at, ec);
        err_ << fmt::format("{}: it does not parse: {}; set aside as {}.broken, it is made again\n", at.string(), usable.error(),
                            f.name());
        to_make.push_back(f);
    }

    // What each file of the list holds: made now, recorded before for a file of that size that
    // was not made again (the start's check found it whole, or reads compare it as they load),
    // else read here.
    std::vector<std::optional<std::uint64_t>> made_hashes(to_make.size());
    std::uint64_t bigfile = 0;
    Made made = TRY(make(xnf, bigfile, made_hashes, to_make));
    if (xnf_written) {
        made_hashes.insert(made_hashes.begin(), content_hash(xnf_bytes));
        to_make.insert(to_make.begin(), xnf_file);
    }

    Manifest manifest;
    if (files_.image) {
        std::error_code ec;
        manifest.image_size = fs::file_size(*files_.image, ec);
        if (ec) return std::unexpected(image(image_error(*files_.image, ec.message())));
    } else if (before) {
        // The files still come from the image they were made of.
        manifest.image_size = before->image_size;
    }
    manifest.bigfile = bigfile != 0 ? bigfile : (before && !files_.image ? before->bigfile : 0);
    for (const auto& f : list) {
        const fs::path p = path(files_.dir, f);
        std::error_code ec;
        const std::uint64_t size = fs::file_size(p, ec);
        if (ec) return std::unexpected(other(fmt::format("{}: {}", p.string(), ec.message())));
        std::optional<std::uint64_t> hash;
        if (const auto it = std::find(to_make.begin(), to_make.end(), f); it != to_make.end()) hash = made_hashes[static_cast<std::size_t>(it - to_make.begin())];
        const ManifestLine* old = before ? before->find(f.name()) : nullptr;
        if (!hash && old && old->hash && old->size == size) hash = old->hash;
        if (!hash) hash = file_hash(p);
        if (!hash) return std::unexpected(other(fmt::format("{}: cannot be read", p.string())));
        manifest.lines.push_back({f.name(), size, hash});
    }
    const std::string text = manifest_text(manifest);
    if (auto written = write_atomically(files_.dir / "MANIFEST", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        !written) {
        return std::unexpected(folder(written.error(), files_.dir / "MANIFEST"));
    }
    written_.push_back(files_.dir / "MANIFEST");
    made.written = written_;
    return made;
}

std::expected<Made, Fault> Run::make(const xa::Xnf& xnf, std::uint64_t& bigfile, std::vector<std::optional<std::uint64_t>>& hashes,
                                     const std::vector<PreparedFile>& to_make) {
    Made made{to_make.size(), {}, true};
    if (to_make.empty() && !files_.image) return made;
    if (to_make.empty()) {
        // Nothing to extract; the fingerprint is still the image's, when it opens.
        if (auto archive = disc::Bigfile::open(*files_.image)) {
            std::array<std::uint8_t, bigfile::kHeaderBytes> header{};
            archive->reader.pos = std::uint64_t{archive->start_sector} * disc::kLogicalSectorBytes;
            if (archive->reader.read_exact(header)) bigfile = content_hash(header);
        }
        return made;
    }
    const auto found = image_for(files_, to_make.front());
    if (!found) return std::unexpected(no_image(found.error()));
    const fs::path image_path = *found;
    auto opened = disc::Disc::open(image_path);
    if (!opened) return std::unexpected(image(image_error(image_path, opened.error())));
    disc::Disc disc = std::move(*opened);

    // The XA tracks of one XA file come out of one read of it; every other file is a group of its own.
    const auto xa_file = [&](const PreparedFile& f) {
        return std::pair{f.bank, xnf.tracks[static_cast<std::size_t>(f.bank) % xnf.tracks.size()][f.index].file};
    };
    const std::size_t n = to_make.size();
    std::vector<std::vector<std::size_t>> groups;
    {
        std::vector<bool> grouped(n, false);
        for (std::size_t k = 0; k < n; ++k) {
            if (grouped[k]) continue;
            std::vector<std::size_t> group = {k};
            if (to_make[k].kind == PreparedFile::Kind::Xa) {
                for (std::size_t j = k + 1; j < n; ++j) {
                    if (!grouped[j] && to_make[j].kind == PreparedFile::Kind::Xa && xa_file(to_make[j]) == xa_file(to_make[k])) {
                        group.push_back(j);
                        grouped[j] = true;
                    }
                }
            }
            groups.push_back(std::move(group));
        }
    }

    // The groups are made on several workers, each with its own opened image (a CHD's hunks
    // decompress on all of them at once), taking the next group as they finish one. At most
    // kWorkers groups are in memory at a time, each at most one file of the disc. After a
    // failure no further group starts, and the failure of the earliest group is the one told.
    std::mutex mutex;
    std::size_t last_tenth = 0, done = 0, next = 0;
    std::vector<std::optional<Fault>> failures(groups.size());
    bool failed = false;
    const auto written = [&](std::size_t k, std::uint64_t hash) {
        std::lock_guard lock(mutex);
        hashes[k] = hash;
        written_.push_back(path(files_.dir, to_make[k]));
        const std::size_t t = ++done * 10 / n;
        if (t > last_tenth && done < n) {
            err_ << fmt::format("  {}%\n", t * 10);
            last_tenth = t;
        }
    };
    const auto make_group = [&](disc::Disc& from, const std::vector<std::size_t>& group) -> std::expected<void, Fault> {
        const std::size_t k = group.front();
        std::vector<PreparedFile> wanted;
        for (const std::size_t j : group) wanted.push_back(to_make[j]);
        util::Result<std::vector<std::vector<std::uint8_t>>> extracted;
        if (to_make[k].kind == PreparedFile::Kind::Xa) {
            extracted = extract_xa(from, wanted, xnf.tracks);
        } else if (auto one = extract(from, to_make[k], xnf.tracks)) {
            extracted.emplace().push_back(std::move(*one));
        } else {
            extracted = util::fail_text(one.error());
        }
        // A cut image (an interrupted copy or download) is the likely cause: the error says which
        // file it lost.
        if (!extracted) return std::unexpected(image(image_error(image_path, to_make[k], extracted.error())));
        for (std::size_t g = 0; g < group.size(); ++g) {
            const PreparedFile& file = to_make[group[g]];
            const auto& bytes = (*extracted)[g];
            if (auto usable = verify(file, bytes); !usable) {
                return std::unexpected(other_disc(fmt::format("{} does not parse: {}", file.name(), usable.error())));
            }
            if (auto stored = write(files_.dir, file, bytes); !stored) {
                return std::unexpected(folder(stored.error(), path(files_.dir, file)));
            }
            written(group[g], content_hash(bytes));
        }
        return {};
    };
    const auto work = [&](disc::Disc& from) {
        for (;;) {
            std::size_t g = 0;
            {
                std::lock_guard lock(mutex);
                if (failed || next == groups.size()) return;
                g = next++;
            }
            if (const auto& hook = group_hook()) hook();
            auto result = make_group(from, groups[g]);
            if (!result) {
                std::lock_guard lock(mutex);
                failures[g] = std::move(result.error());
                failed = true;
            }
        }
    };
    const std::size_t workers =
        std::min<std::size_t>({groups.size(), kWorkers, std::max<std::size_t>(1, std::thread::hardware_concurrency())});
    {
        std::vector<util::Thread> threads;
        for (std::size_t w = 1; w < workers; ++w) {
            threads.emplace_back("", [&] {
                // Should the image not open again, the workers that have it make the files.
                if (auto own = disc::Disc::open(image_path)) work(*own);
            });
        }
        std::exception_ptr panic;
        try {
            work(disc);
        } catch (...) {
            panic = std::current_exception();
        }
        bool worker_panicked = false;
        for (auto& t : threads) {
            try {
                t.join();
            } catch (...) {
                worker_panicked = true;
            }
        }
        // This thread's own panic has run the crash hook here already. A worker's ran it on the
        // worker, which shows no message box, so it becomes a panic of this thread's own.
        if (panic) std::rethrow_exception(panic);
        if (worker_panicked) util::panic("a scoped thread panicked");
    }
    for (auto& f : failures) {
        if (f) return std::unexpected(std::move(*f));
    }
    if (last_tenth <= 9) err_ << "  100%\n";
    std::array<std::uint8_t, bigfile::kHeaderBytes> header{};
    auto& reader = disc.bigfile.reader;
    reader.pos = std::uint64_t{disc.bigfile.start_sector} * disc::kLogicalSectorBytes;
    if (auto read = reader.read_exact(header); !read) return std::unexpected(image(image_error(image_path, read.error())));
    bigfile = content_hash(header);
    return made;
}

}  // namespace

std::expected<Made, Fault> prepare(const DiscFiles& files, std::ostream& err) {
    const ManifestState first = check_manifest(files);
    const auto* complete = std::get_if<Complete>(&first);
    if (complete && !complete->unhashed) return Made{};
    if (std::holds_alternative<Absent>(first)) {
        err << "making the files of the disc (this is done once)...\n";
    } else if (auto* s = std::get_if<Stale>(&first)) {
        err << fmt::format("making the files of the disc again: {}...\n", s->reason);
    } else if (auto* m = std::get_if<Missing>(&first)) {
        err << fmt::format("making {} more files of the disc...\n", m->files.size());
    }
    Run run(files, err);
    auto made = run.go(check_manifest(files));
    if (!made) {
        // What came from a damaged image is not kept, whatever it was.
        if (made.error().kind == Fault::Kind::damaged) remove_written(Made{0, run.written(), true});
        err.flush();
        return made;
    }
    // A MANIFEST of an earlier version gets its hashes without a word.
    if (!complete) err << fmt::format("Made {} files in {}\n", made->count, files.dir.string());
    err.flush();
    return made;
}

void remove_written(const Made& made) {
    for (const fs::path& p : made.written) {
        std::error_code ec;
        fs::remove(p, ec);
    }
}

void set_group_hook(std::function<void()> hook) { group_hook() = std::move(hook); }

}  // namespace loader::prepared
