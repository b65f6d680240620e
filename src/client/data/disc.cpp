#include "client/data/disc.hpp"

#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "client/data/data_dir.hpp"
#include "util/fnv1a.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace client::disc {

namespace {

namespace fs = std::filesystem;
namespace prepared = loader::prepared;

// A group's failure; one of reading the image makes the image at fault, one of writing the folder.
struct Failure {
    std::string text;
    enum class From { other, image, folder } from = From::other;
    fs::path written;  // the file that could not be written, named first in `text`
};

// Workers that make the prepared files; each holds one group of files (at most one XA file's
// sectors and the tracks cut from them) in memory at a time.
constexpr std::size_t kWorkers = 8;

std::function<void()>& group_hook() {
    static std::function<void()> hook;
    return hook;
}

// `text` without `prefix` (a path and ": "), when it starts with it.
std::string without(std::string text, const std::string& prefix) {
    return text.starts_with(prefix) ? text.substr(prefix.size()) : std::move(text);
}

// Notes the first error that the player can mend: one that came from the image (naming the image)
// or one of writing the prepared folder.
class Faults {
public:
    Faults(std::optional<fs::path> image, fs::path folder) : image_(std::move(image)), folder_(std::move(folder)) {}
    // `text` names the image already.
    std::string image(std::string text) {
        if (!fault_ && image_) fault_ = image_fault(*image_, without(text, image_->string() + ": "));
        return text;
    }
    std::string image(const fs::path& image, std::string_view error) { return this->image(prepared::image_error(image, error)); }
    // An error of the disc's own files, which read but do not parse.
    std::string disc_content(std::string text) {
        if (!fault_ && image_) fault_ = ImageFault{*image_, text, true};
        return text;
    }
    // `text` is "{written}: {the system's error}".
    std::string folder(std::string text, const fs::path& written) {
        if (!fault_) fault_ = FolderFault{folder_, without(text, written.string() + ": ")};
        return text;
    }
    std::optional<MakeFault> fault() && { return std::move(fault_); }

private:
    std::optional<fs::path> image_;
    fs::path folder_;
    std::optional<MakeFault> fault_;
};

// Removes a file or folder of a stale folder; only "does not exist" is passed over.
util::Result<void> remove_known(const fs::path& p, Faults& faults) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        const std::string text = fmt::format("cannot remove {}: {}", p.string(), ec.message());
        return util::fail_text(faults.folder(text, "cannot remove " + p.string()));
    }
    return {};
}

util::Result<std::size_t> make_files(const DiscFiles& files, const prepared::ManifestState& state, std::ostream& err,
                                     Faults& faults) {
    if (auto* m = std::get_if<prepared::Missing>(&state)) {
        for (const auto& f : m->files) {
            std::error_code ec;
            fs::remove(prepared::path(files.dir, f), ec);
        }
    } else if (std::holds_alternative<prepared::Stale>(state)) {
        for (const char* name : {"MANIFEST", "shared.vrm", "menu.lev", "menu.vrm", "KART.HWL", "ENG.XNF", "racer", "pack", "xa"}) {
            TRY(remove_known(files.dir / name, faults));
        }
    }

    // The XA index is read before every other file; made from the image, its errors are the
    // image's.
    const auto xnf_file = prepared::PreparedFile::eng_xnf();
    const bool xnf_made = !prepared::is_present(files.dir, xnf_file);
    bool xnf_from_image = false;
    auto xnf_bytes = prepared::read(files, xnf_file, &xnf_from_image);
    if (!xnf_bytes && xnf_from_image) return util::fail_text(faults.image(xnf_bytes.error()));
    // Not the image's: the prepared folder's own (a file where the folder should be, no permission).
    if (!xnf_bytes && xnf_bytes.error().starts_with(prepared::path(files.dir, xnf_file).string() + ": "))
        return util::fail_text(faults.folder(xnf_bytes.error(), prepared::path(files.dir, xnf_file)));
    if (!xnf_bytes) return std::unexpected(xnf_bytes.error());
    auto parsed_xnf = loader::xa::parse_xnf(*xnf_bytes);
    // Taken from the image just now but no index of the game's XA files: another disc. Its copy
    // goes, so that the disc the player names next gives its own (no MANIFEST means no stale
    // check that would remove it).
    if (!parsed_xnf && xnf_made && files.image) {
        std::error_code ec;
        fs::remove(prepared::path(files.dir, xnf_file), ec);
        return util::fail_text(faults.disc_content(parsed_xnf.error()));
    }
    const loader::xa::Xnf xnf = TRY(std::move(parsed_xnf));
    const auto list = prepared::all_files(xnf.tracks);
    std::vector<prepared::PreparedFile> to_make;
    for (const auto& f : list) {
        if (!prepared::is_present(files.dir, f)) to_make.push_back(f);
    }

    std::uint64_t bigfile_hash = 0;
    if (!to_make.empty()) {
        const fs::path image = TRY(prepared::image_for(files, to_make.front()));
        auto opened = loader::disc::Disc::open(image);
        if (!opened) return util::fail_text(faults.image(image, opened.error()));
        loader::disc::Disc disc = std::move(*opened);
        // The XA tracks of one XA file come out of one read of it; every other file is a group of its own.
        const auto xa_file = [&](const prepared::PreparedFile& f) {
            return std::pair{f.bank, xnf.tracks[static_cast<std::size_t>(f.bank) % xnf.tracks.size()][f.index].file};
        };
        const std::size_t n = to_make.size();
        std::vector<std::vector<std::size_t>> groups;
        {
            std::vector<bool> grouped(n, false);
            for (std::size_t k = 0; k < n; ++k) {
                if (grouped[k]) continue;
                std::vector<std::size_t> group = {k};
                if (to_make[k].kind == prepared::PreparedFile::Kind::Xa) {
                    for (std::size_t j = k + 1; j < n; ++j) {
                        if (!grouped[j] && to_make[j].kind == prepared::PreparedFile::Kind::Xa &&
                            xa_file(to_make[j]) == xa_file(to_make[k])) {
                            group.push_back(j);
                            grouped[j] = true;
                        }
                    }
                }
                groups.push_back(std::move(group));
            }
        }
        const auto make_group = [&](loader::disc::Disc& from, const std::vector<std::size_t>& group,
                                    const auto& on_written) -> std::expected<void, Failure> {
            const std::size_t k = group.front();
            std::vector<prepared::PreparedFile> wanted;
            for (const std::size_t j : group) wanted.push_back(to_make[j]);
            util::Result<std::vector<std::vector<std::uint8_t>>> extracted;
            if (to_make[k].kind == prepared::PreparedFile::Kind::Xa) {
                extracted = prepared::extract_xa(from, wanted, xnf.tracks);
            } else if (auto one = prepared::extract(from, to_make[k], xnf.tracks)) {
                extracted.emplace().push_back(std::move(*one));
            } else {
                extracted = util::fail_text(one.error());
            }
            // A cut image (an interrupted copy or download) is the likely cause: the error says which
            // file it lost.
            if (!extracted)
                return std::unexpected(Failure{prepared::image_error(image, to_make[k], extracted.error()), Failure::From::image});
            for (std::size_t g = 0; g < group.size(); ++g) {
                if (auto written = prepared::write(files.dir, to_make[group[g]], (*extracted)[g]); !written) {
                    return std::unexpected(
                        Failure{written.error(), Failure::From::folder, prepared::path(files.dir, to_make[group[g]])});
                }
                on_written();
            }
            return {};
        };

        // The groups are made on several workers, each with its own opened image (a CHD's hunks
        // decompress on all of them at once), taking the next group as they finish one. At most
        // kWorkers groups are in memory at a time, each at most one file of the disc. After a
        // failure no further group starts, and the failure of the earliest group is the one told.
        std::mutex mutex;
        std::size_t last_tenth = 0, done = 0, next = 0;
        std::vector<std::optional<Failure>> failures(groups.size());
        bool failed = false;
        const auto written = [&] {
            std::lock_guard lock(mutex);
            const std::size_t t = ++done * 10 / n;
            if (t > last_tenth && done < n) {
                err << fmt::format("  {}%\n", t * 10);
                last_tenth = t;
            }
        };
        const auto work = [&](loader::disc::Disc& from) {
            for (;;) {
                std::size_t g = 0;
                {
                    std::lock_guard lock(mutex);
                    if (failed || next == groups.size()) return;
                    g = next++;
                }
                if (const auto& hook = group_hook()) hook();
                auto made = make_group(from, groups[g], written);
                if (!made) {
                    std::lock_guard lock(mutex);
                    failures[g] = made.error();
                    failed = true;
                }
            }
        };
        const std::size_t workers = std::min<std::size_t>(
            {groups.size(), kWorkers, std::max<std::size_t>(1, std::thread::hardware_concurrency())});
        {
            std::vector<util::Thread> threads;
            for (std::size_t w = 1; w < workers; ++w) {
                threads.emplace_back("", [&] {
                    // Should the image not open again, the workers that have it make the files.
                    if (auto own = loader::disc::Disc::open(image)) work(*own);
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
            if (!f) continue;
            if (f->from == Failure::From::image) return util::fail_text(faults.image(f->text));
            if (f->from == Failure::From::folder) return util::fail_text(faults.folder(f->text, f->written));
            return util::fail_text(f->text);
        }
        if (last_tenth <= 9) err << "  100%\n";
        std::array<std::uint8_t, loader::bigfile::kHeaderBytes> header{};
        auto& reader = disc.bigfile.reader;
        reader.pos = std::uint64_t{disc.bigfile.start_sector} * loader::disc::kLogicalSectorBytes;
        if (auto read = reader.read_exact(header); !read) return util::fail_text(faults.image(image, read.error()));
        bigfile_hash = util::fnv1a64(header);
    }

    std::uint64_t image_size = 0;
    if (files.image) {
        std::error_code ec;
        image_size = fs::file_size(*files.image, ec);
        if (ec) return util::fail_text(faults.image(*files.image, ec.message()));
    }
    std::vector<prepared::ManifestLine> lines;
    for (const auto& f : list) {
        std::error_code ec;
        const std::uint64_t size = fs::file_size(prepared::path(files.dir, f), ec);
        if (ec) return util::fail("{}: {}", prepared::path(files.dir, f).string(), ec.message());
        lines.push_back({f.name(), size});
    }
    const std::string text = prepared::manifest_text(image_size, bigfile_hash, lines);
    if (auto written = prepared::write_atomically(files.dir / "MANIFEST",
                                                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        !written) {
        return util::fail_text(faults.folder(written.error(), files.dir / "MANIFEST"));
    }
    return to_make.size();
}

}  // namespace

ImageFault image_fault(const fs::path& image, std::string why) {
    const loader::disc::ImageCheck check = loader::disc::check_image(image);
    if (check.kind == loader::disc::ImageKind::other_files) return ImageFault{image, check.why, true};
    return ImageFault{image, std::move(why)};
}

std::optional<MakeFault> prepare(const DiscFiles& files, std::ostream& err) {
    const auto first = prepared::check_manifest(files);
    if (std::holds_alternative<prepared::Complete>(first)) return std::nullopt;
    if (std::holds_alternative<prepared::Absent>(first)) {
        err << "making the files of the disc (this is done once)...\n";
    } else if (auto* s = std::get_if<prepared::Stale>(&first)) {
        err << fmt::format("making the files of the disc again: {}...\n", s->reason);
    } else if (auto* m = std::get_if<prepared::Missing>(&first)) {
        err << fmt::format("making {} more files of the disc...\n", m->files.size());
    }
    Faults faults(files.image, files.dir);
    auto made = make_files(files, prepared::check_manifest(files), err, faults);
    if (made) {
        err << fmt::format("Made {} files in {}\n", *made, files.dir.string());
    } else {
        err << fmt::format("Could not make the files of the disc: {}\n", made.error());
    }
    err.flush();
    if (made) return std::nullopt;
    return std::move(faults).fault();
}

std::optional<MakeFault> prepare(const DiscFiles& files) { return prepare(files, std::cerr); }

void set_group_hook(std::function<void()> hook) { group_hook() = std::move(hook); }

void LocatedCell::set(std::optional<fs::path> image) {
    std::lock_guard lock(mutex_);
    if (set_) util::panic("the disc is located once");
    image_ = std::move(image);
    set_ = true;
}

DiscFiles LocatedCell::get() const {
    std::optional<fs::path> image;
    {
        std::lock_guard lock(mutex_);
        if (!set_) util::panic("the disc is located first");
        image = image_;
    }
    return DiscFiles{prepared_dir(), std::move(image)};
}

namespace {
LocatedCell& process_cell() {
    static LocatedCell cell;
    return cell;
}
}  // namespace

void set_located(std::optional<fs::path> image) { process_cell().set(std::move(image)); }
DiscFiles located() { return process_cell().get(); }

}  // namespace client::disc
