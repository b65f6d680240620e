/*
 * Turns the loader's failures into the fault types used here, and keeps the one image location of
 * the process. set_located() must run once before located(), whose DiscFiles pairs that image with
 * the prepared folder, the form of input that prepare() takes.
 */
#include "client/data/disc.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>

#include "client/data/data_dir.hpp"
#include "loader/disc.hpp"
#include "util/panic.hpp"

namespace client::disc {

namespace fs = std::filesystem;
namespace prepared = loader::prepared;

ImageFault image_fault(const fs::path& image, std::string why) {
    // A sector named in the text settles the matter without checking the image; it is extracted
    // before the text is moved away.
    if (const auto sector = loader::disc::damaged_sector(why)) return ImageFault{image, std::move(why), false, sector};
    const loader::disc::ImageCheck check = loader::disc::check_image(image);
    // The check's own reason replaces the caller's, and the flag is true as for other_disc in
    // prepare().
    if (check.kind == loader::disc::ImageKind::other_files) return ImageFault{image, check.why, true};
    return ImageFault{image, std::move(why)};
}

// nullopt covers success and also a fault of kind other, which is only written to err. The made
// output is optional and is filled on success alone.
std::optional<MakeFault> prepare(const DiscFiles& files, std::ostream& err, prepared::Made* made) {
    auto done = prepared::prepare(files, err);
    if (done) {
        if (made) *made = std::move(*done);
        return std::nullopt;
    }
    prepared::Fault& f = done.error();
    switch (f.kind) {
        case prepared::Fault::Kind::image: return ImageFault{f.path, std::move(f.why)};
        case prepared::Fault::Kind::damaged: return ImageFault{f.path, std::move(f.why), false, f.sector};
        case prepared::Fault::Kind::other_disc: return ImageFault{f.path, std::move(f.why), true};
        case prepared::Fault::Kind::folder: return FolderFault{f.path, std::move(f.why)};
        case prepared::Fault::Kind::no_image: return NoImageFault{std::move(f.why)};
        case prepared::Fault::Kind::other: break;
    }
    err << fmt::format("Could not make the files of the disc: {}\n", f.text);
    err.flush();
    return std::nullopt;
}

std::optional<MakeFault> prepare(const DiscFiles& files) { return disc::prepare(files, std::cerr, nullptr); }

void set_group_hook(std::function<void()> hook) { prepared::set_group_hook(std::move(hook)); }

void LocatedCell::set(std::optional<fs::path> image) {
    std::lock_guard lock(mutex_);
    // A separate flag is tested because nullopt is itself a valid location: set(nullopt) also uses
    // up the single call.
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
    // The folder is looked up anew on each call, after the lock is released, while the image stays
    // as first set.
    return DiscFiles{prepared_dir(), std::move(image)};
}

namespace {
LocatedCell& process_cell() {
    // Built on first use, which the language makes safe between threads.
    static LocatedCell cell;
    return cell;
}
}  // namespace

void set_located(std::optional<fs::path> image) { process_cell().set(std::move(image)); }
DiscFiles located() { return process_cell().get(); }

}  // namespace client::disc
