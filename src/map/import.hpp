#pragma once
// Custom tracks shared as patches of the disc image: the patched image opened over the player's
// own image, as a disc and as an ISO 9660 file system.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "loader/iso9660.hpp"
#include "util/result.hpp"
#include "xdelta/patched_image.hpp"

namespace map::import {

// Opens the disc image afresh and lays a copy of the patch over it.
util::Result<xdelta::PatchedImage> open_patched_image(const std::filesystem::path& image, const std::vector<std::uint8_t>& patch);

// The patched image's ISO 9660 file system; "not an ISO 9660 image: {}" when it has none.
util::Result<loader::iso9660::FileSystem> open_patched_iso(const std::filesystem::path& image,
                                                           const std::vector<std::uint8_t>& patch);

}  // namespace map::import
