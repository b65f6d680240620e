/*
 * Builds small maps by running a generated minimal level through the real DRAM and level parsers,
 * and can also write one to a file or hash it. A failure in parsing, encoding or hashing is thrown
 * as std::runtime_error with the loader's text, so a broken fixture stops the test at once.
 */
#include "track_fixture.hpp"

#include <stdexcept>

#include "support/dram_builder.hpp"
#include "support/lev_builder.hpp"
#include "support/support.hpp"

namespace test {

map::Map track_map(const std::string& name, std::uint16_t variant, std::vector<loader::vram::VramImage> images) {
    auto dram = loader::dram::Dram::parse(support::dram_file(support::minimal_lev(), {0, 4}));
    if (!dram) throw std::runtime_error(dram.error());
    auto level = loader::level::Level::parse(dram->payload);
    if (!level) throw std::runtime_error(level.error());
    map::Map m;
    m.name = name;
    m.dram = std::move(*dram);
    m.level = std::move(*level);
    if (images.empty()) {
        // One pixel holds the variant, low byte first: 0x0102 is stored as 02, 01. Images passed
        // by the caller replace it, and the variant then has no effect.
        images.push_back({0, 0, 1, 1, {static_cast<std::uint8_t>(variant), static_cast<std::uint8_t>(variant >> 8)}});
    }
    m.vram_images = std::move(images);
    return m;
}

map::Map write_track(const std::filesystem::path& path, const std::string& name, std::uint16_t variant) {
    map::Map m = track_map(name, variant);
    auto bytes = map::encode(m);
    if (!bytes) throw std::runtime_error(bytes.error());
    support::write_file(path, *bytes);
    return m;
}

map::MapHash hash_of(const map::Map& m) {
    auto h = map::hash(m);
    if (!h) throw std::runtime_error(h.error());
    return *h;
}

}  // namespace test
