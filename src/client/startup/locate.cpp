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
            TRY(loader::disc::Bigfile::open(path));
            return {};
        },
    };
}

namespace {

// Whether the prepared files and every built-in map file are there, so that no image is needed.
bool nothing_to_make() {
    const DiscFiles without_image{prepared_dir(), std::nullopt};
    if (!std::holds_alternative<prepared::Complete>(prepared::check_manifest(without_image))) return false;
    return map::builtin::missing(without_image.dir / "maps").empty();
}

}  // namespace

std::optional<Found> find_image(config::Config& config, const LocateSeams& seams, std::ostream& err) {
    if (auto value = seams.env("ZKR_BIN"); value && !value->empty()) return Found{fs::path(*value)};
    if (config.iso && seams.test_image(*config.iso)) return Found{*config.iso};
    if (nothing_to_make()) return Found{std::nullopt};

    const std::vector<engine::platform::FileFilter> filters{{"Disc image", {"bin", "iso", "chd"}}};
    std::string pending;
    for (;;) {
        if (!pending.empty()) seams.message_box("brumak", pending);
        DialogAnswer answer = seams.dialog(kDialogTitle, filters);
        // A dialog that could not be shown leaves the user no way to choose: the same as a cancel.
        if (answer.end != DialogAnswer::End::Chosen) {
            err << fmt::format(
                "No Zumbrel (USA) disc image. Set ZKR_BIN to its path, or \"iso\" in {}\n"
                "(it is read once, to make the files of the game in {})\n",
                config::config_path_text(), config::path_text(prepared_dir()));
            err.flush();
            return std::nullopt;
        }
        if (auto tested = seams.test_image(answer.path); !tested) {
            pending = fmt::format("{}: {}\n\nThat is not a ZKR (USA) disc image.", config::path_text(answer.path),
                                  tested.error());
            continue;
        }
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
        for (fs::path p = folder->folder; !p.empty(); p = p.parent_path()) {
            const fs::file_status status = fs::symlink_status(p, ec);
            if (fs::exists(status)) {
                if (!fs::is_directory(fs::status(p, ec))) in_the_way = fmt::format(" ({} is not a folder)", config::path_text(p));
                break;
            }
            if (p == p.parent_path()) break;
        }
        return fmt::format("The folder {} could not be written: {}{}\n", config::path_text(folder->folder), folder->why,
                           in_the_way);
    }
    const auto& image = std::get<ImageFault>(fault);
    return fmt::format(
        "The disc image {} {}: {}. Set ZKR_BIN to the path of a raw .bin or a CHD image of the disc, or \"iso\" in {}\n",
        config::path_text(image.image), image.other_files ? "is not a disc this program can use" : "could not be read",
        image.why, config::config_path_text());
}

void end_for_fault(const MakeFault& fault) {
    std::cerr << fault_text(fault);
    std::fflush(nullptr);
    std::exit(1);
}

bool track_0_missing(const DiscFiles& files) {
    const auto missing = map::builtin::missing(files.dir / "maps");
    return std::any_of(missing.begin(), missing.end(), [](const map::builtin::BuiltinTrack& t) { return t.id == 0; });
}

void locate(config::Config& config) {
    auto found = find_image(config, LocateSeams::platform(), std::cerr);
    if (!found) {
        std::fflush(nullptr);
        std::exit(1);
    }
    set_located(std::move(found->image));
}

}  // namespace client::disc
