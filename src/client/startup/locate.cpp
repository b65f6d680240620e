/*
 * Settles which disc image the process uses, or that it needs none, and words the messages for
 * when that fails. locate runs find_image with the platform's seams and stores the answer, or
 * exits. find_image tries the environment and the setting, then asks image_needed whether the
 * prepared files and maps already suffice, and only then opens the dialog in a loop. fault_text
 * and end_for_fault serve a later stage, when an image or folder was settled but the files could
 * not be made.
 */
#include "client/startup/locate.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "client/data/data_dir.hpp"
#include "client/data/disc.hpp"
#include "engine/platform.hpp"
#include "loader/disc.hpp"
#include "map/builtin.hpp"
#include "util/panic.hpp"

namespace client::disc {

namespace fs = std::filesystem;
namespace prepared = loader::prepared;
using engine::platform::DialogAnswer;

LocateSeams LocateSeams::platform() {
    return {
        [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        [](std::string_view title, const std::vector<engine::platform::FileFilter>& filters) {
            return engine::platform::open_file_dialog(title, filters);
        },
        [](std::string_view title, std::string_view text) { engine::platform::message_box(title, text); },
        [](const fs::path& path) -> util::Result<void> {
            // Opening is the whole test: the opened file is dropped and only its error, if there
            // is one, is passed on.
            TRY(loader::disc::Bigfile::open(path));
            return {};
        },
    };
}

namespace {

// Why an image is needed: none when the prepared files and every built-in map are there; an empty
// text on a first start, which needs no word; else what is missing or damaged, first of all.
std::optional<std::string> image_needed() {
    // Checked without an image, so that the answer speaks only for what is already in the folder.
    const DiscFiles without_image{prepared_dir(), std::nullopt};
    const prepared::ManifestState state = prepared::check_manifest(without_image);
    // Counts the items beyond the one named: 3 gives " (and 2 more)", 1 gives nothing.
    const auto more = [](std::size_t n) { return n > 1 ? fmt::format(" (and {} more)", n - 1) : std::string(); };
    // The empty text differs from nullopt: an image is needed, but find_image has no reason to
    // print.
    if (std::holds_alternative<prepared::Absent>(state)) return std::string();
    if (const auto* stale = std::get_if<prepared::Stale>(&state)) {
        return fmt::format("The files of the disc in {} are to be made again: {}", config::path_text(without_image.dir), stale->reason);
    }
    if (const auto* missing = std::get_if<prepared::Missing>(&state)) {
        if (!missing->damaged.empty()) {
            const prepared::Damage& d = missing->damaged.front();
            return fmt::format("{} is damaged: {}; it is made again from the disc image{}",
                               config::path_text(prepared::path(without_image.dir, d.file)), d.why, more(missing->files.size()));
        }
        return fmt::format("{} is missing; it is made from the disc image{}",
                           config::path_text(prepared::path(without_image.dir, missing->files.front())), more(missing->files.size()));
    }
    // The maps are looked at only when the manifest check found nothing absent, stale or missing,
    // so a fault in the prepared files is told first.
    const fs::path maps_dir = without_image.dir / "maps";
    const auto tracks = map::builtin::missing(maps_dir);
    if (tracks.empty()) return std::nullopt;
    const fs::path first = map::builtin::map_path(maps_dir, tracks.front());
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be queried counts as missing.
    if (!fs::exists(first, ec)) {
        return fmt::format("The map of {} ({}) is missing; it is made from the disc image{}", tracks.front().name,
                           config::path_text(first), more(tracks.size()));
    }
    // The file is there but was still listed, so it is decoded to learn why. Without a decoding
    // error, the reason given is its version.
    const map::builtin::DecodedFile decoded = map::builtin::decoded(first);
    const std::string why = decoded.error.empty() ? fmt::format("{}: not of this version", config::path_text(first)) : decoded.error;
    return fmt::format("{}; it is made again from the disc image{}", why, more(tracks.size()));
}

}  // namespace

std::optional<Found> find_image(config::Config& config, const LocateSeams& seams, std::ostream& err) {
    if (auto value = seams.env("ZKR_BIN"); value && !value->empty()) return Found{fs::path(*value)};
    // Why "iso" cannot be used, told once the image turns out to be needed.
    std::optional<std::string> iso_fault;
    // Tested before asking whether an image is needed, so a working "iso" is returned even when
    // the prepared files are complete. A failing one is only remembered, and goes unmentioned if
    // no image is needed.
    if (config.iso) {
        auto tested = seams.test_image(*config.iso);
        if (tested) return Found{*config.iso};
        iso_fault = fmt::format("The setting \"iso\" in {} names {}, which is not a disc image of the game: {}", config::config_path_text(),
                                config::path_text(*config.iso), tested.error());
    }
    const std::optional<std::string> needed = image_needed();
    if (!needed) return Found{std::nullopt};

    // What the player is asked for the image for, on standard error and in a box before the first
    // dialog, which says nothing of it.
    std::string pending;
    // On a first start the needed text is empty and becomes nullopt here. If "iso" is unset too,
    // `pending` stays empty and the dialog opens without a box before it.
    for (const std::optional<std::string>& line : {needed->empty() ? std::nullopt : needed, iso_fault}) {
        if (!line) continue;
        err << *line << '\n';
        pending += (pending.empty() ? "" : "\n\n") + *line;
    }
    err.flush();
    // Only the kinds of image that can be read: an image of bare 2048-byte blocks cannot.
    const std::vector<engine::platform::FileFilter> filters{{"Disc image", {"bin", "chd"}}};
    // Each turn shows the pending text, then the dialog. The loop ends with a valid image or with
    // a dialog that brought no choice.
    for (;;) {
        if (!pending.empty()) seams.message_box("brumak", pending);
        DialogAnswer answer = seams.dialog(kDialogTitle, filters);
        // A dialog that could not be shown leaves the user no way to choose: the same as a cancel.
        if (answer.end != DialogAnswer::End::Chosen) {
            err << fmt::format(
                "No Zumbrel (USA) disc image. Set ZKR_BIN to its path, or {} in {}\n"
                "(it is read once, to make the files of the game in {})\n",
                iso_fault ? "change \"iso\", which names one that cannot be used," : "\"iso\"", config::config_path_text(),
                config::path_text(prepared_dir()));
            err.flush();
            return std::nullopt;
        }
        // Replaces the pending text rather than adding to it, so the next box speaks only of the
        // file just refused.
        if (auto tested = seams.test_image(answer.path); !tested) {
            pending = fmt::format("{}: {}\n\nThat is not a ZKR (USA) disc image.", config::path_text(answer.path),
                                  tested.error());
            continue;
        }
        // Copied into the setting before the path is moved out below. A failed save is only
        // reported: the image still serves this run, but the setting is not stored for the next.
        config.iso = answer.path;
        if (auto saved = config.save(); !saved) {
            err << saved.error() << '\n';
            err.flush();
        }
        return Found{std::move(answer.path)};
    }
}

std::string fault_text(const MakeFault& fault) {
    if (const auto* folder = std::get_if<FolderFault>(&fault)) {
        // A file where the folder or one that holds it should be is named: "Not a directory" alone
        // does not say which one.
        std::string in_the_way;
        std::error_code ec;
        // Climbs from the folder to the nearest path that exists. For /a/b/c where /a/b is a file,
        // /a/b/c is not found, then /a/b is, and it is named as the obstacle. symlink_status makes
        // a dangling link count as existing, and status then shows that it leads to no folder.
        for (fs::path p = folder->folder; !p.empty(); p = p.parent_path()) {
            const fs::file_status status = fs::symlink_status(p, ec);
            if (fs::exists(status)) {
                if (!fs::is_directory(fs::status(p, ec))) in_the_way = fmt::format(" ({} is not a folder)", config::path_text(p));
                break;
            }
            // A root is its own parent, so without this the climb would not end there; a relative
            // path ends as an empty one.
            if (p == p.parent_path()) break;
        }
        return fmt::format("The folder {} could not be written: {}{}\n", config::path_text(folder->folder), folder->why,
                           in_the_way);
    }
    if (const auto* none = std::get_if<NoImageFault>(&fault)) {
        return fmt::format("{}. Set ZKR_BIN to the path of the disc image, or \"iso\" in {}\n", none->why, config::config_path_text());
    }
    const auto& image = std::get<ImageFault>(fault);
    const std::string path = config::path_text(image.image), settings = config::config_path_text();
    // The special cases come before the general text at the end, and the first that fits decides
    // the advice.
    if (image.damaged_sector) {
        return fmt::format(
            "The disc image {} is damaged at sector {}: what it holds there is not what its error check says. Copy the disc "
            "again, then set ZKR_BIN to the path of the copy, or \"iso\" in {}\n",
            path, *image.damaged_sector, settings);
    }
    if (image.why == loader::disc::kEmptyFileText) {
        return fmt::format("The disc image {} is empty. Set ZKR_BIN to the path of a raw .bin or a CHD image of the disc, or \"iso\" in {}\n",
                           path, settings);
    }
    // Matched by its beginning only, because the rest of `why` varies; the advice "that path"
    // refers to what it says.
    if (image.why.starts_with(loader::disc::kCueSheetText)) {
        return fmt::format("The disc image {} is {}. Set ZKR_BIN to that path, or \"iso\" in {}\n", path, image.why, settings);
    }
    return fmt::format(
        "The disc image {} {}: {}. Set ZKR_BIN to the path of a raw .bin or a CHD image of the disc, or \"iso\" in {}\n", path,
        image.other_files ? "is not a disc this program can use" : "could not be read", image.why, settings);
}

void end_for_fault(const MakeFault& fault) {
    std::cerr << fault_text(fault);
    // Flushes the open C output streams before the exit. std::exit does not destroy the local
    // objects of the calling functions.
    std::fflush(nullptr);
    std::exit(1);
}

void locate(config::Config& config) {
    auto found = find_image(config, LocateSeams::platform(), std::cerr);
    if (!found) {
        std::fflush(nullptr);
        std::exit(1);
    }
    // Reached with an empty image as well, which records that the prepared files are enough.
    set_located(std::move(found->image));
}

}  // namespace client::disc
