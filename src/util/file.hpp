#pragma once
// Whole-file reads and writes. Every file the program writes goes through a temporary name that is
// renamed into place, so a crash or a full disk never leaves a torn file under the real name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/result.hpp"

namespace util {

// The whole content of a file. The error is the system's, so callers can tell a missing file
// (std::errc::no_such_file_or_directory) from one that cannot be read.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path);

// Writes `bytes` as the whole content of `temporary`, flushed (and with `sync` also forced to disk).
// On failure the temporary file is removed; the error is the system's text.
Result<void> write_temporary(const std::filesystem::path& temporary, std::span<const std::uint8_t> bytes,
                             bool sync = false);

// Renames `temporary` over `target`; on failure the temporary file is removed.
Result<void> replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target);

// Creates the target's folder, writes `target` + `temp_suffix` and renames it over `target`. The
// error names the target.
Result<void> write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                   std::string_view temp_suffix, bool sync = false);

}  // namespace util
