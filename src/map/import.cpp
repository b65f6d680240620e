#include "map/import.hpp"

#include <memory>

#include "loader/disc_image.hpp"

namespace map::import {

util::Result<xdelta::PatchedImage> open_patched_image(const std::filesystem::path& image, const std::vector<std::uint8_t>& patch) {
    auto disc = TRY(loader::disc::DiscImage::open(image));
    return xdelta::PatchedImage::make(std::move(disc), patch);
}

util::Result<loader::iso9660::FileSystem> open_patched_iso(const std::filesystem::path& image,
                                                           const std::vector<std::uint8_t>& patch) {
    auto patched = TRY(open_patched_image(image, patch));
    auto fs = loader::iso9660::FileSystem::open(std::make_unique<xdelta::PatchedView>(std::move(patched)));
    if (!fs) return util::fail("not an ISO 9660 image: {}", fs.error());
    return fs;
}

}  // namespace map::import
