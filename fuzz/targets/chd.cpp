// CHD images: headers of every version, hunk maps and every codec, hunk by hunk. The limits are
// far below a disc's: a header may ask for a map of half a million hunks of 16 MiB each, and
// filling and checking those would take most of every run; the limits' checks are the same code.
// The seeds' hunks are two frames (4,896 bytes); larger maps are the `chd_map` target's.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz.hpp"
#include "loader/chd.hpp"

namespace {

constexpr loader::chd::Limits kLimits{256, 1u << 13};

std::uint64_t be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile file;
    auto image = loader::ImageFile::open(file.hold({data, size}));
    if (!image) fuzz::fault("the memory file does not open");
    auto chd = loader::chd::Chd::open(std::move(*image), kLimits);
    if (!chd) return 0;
    std::vector<std::uint8_t> hunk(chd->hunk_bytes());
    const std::uint32_t count = chd->hunk_count();
    // Two hunks in order and the last out of order (copies point back); every further hunk would
    // only decode the same codecs again.
    for (std::uint32_t i = 0; i < count && i < 2; ++i) (void)chd->read_hunk(i, hunk);
    if (count > 2) (void)chd->read_hunk(count - 1, hunk);
    (void)chd->read_hunk(count, hunk);
    return 0;
}

// A version 5 image's compressed hunk map is guarded by a CRC of what it decodes to, so a changed
// map almost never gets to the reads of hunks. Every other mutation changes only the map's bits;
// after any change, the CRC in the map's head is set to what the map now decodes to.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed) {
    const auto v5_map = [&]() -> std::uint64_t {
        if (size < 124 || std::memcmp(data, "MComprHD", 8) != 0 || be(data + 12, 4) != 5 || be(data + 16, 4) == 0) return 0;
        const std::uint64_t at = be(data + 40, 8);
        return at >= 124 && at <= size - 16 ? at : 0;
    };
    std::uint64_t map = v5_map();
    if (map != 0 && seed % 2 == 0) {
        const std::size_t stream = static_cast<std::size_t>(std::min<std::uint64_t>(be(data + map, 4), size - map - 16));
        if (stream > 0) (void)LLVMFuzzerMutate(data + map + 16, stream, stream);
    } else {
        size = LLVMFuzzerMutate(data, size, max_size);
        map = v5_map();
    }
    if (map == 0) return size;
    loader::chd::MapLayout layout;
    layout.hunk_bytes = static_cast<std::uint32_t>(be(data + 56, 4));
    layout.unit_bytes = static_cast<std::uint32_t>(be(data + 60, 4));
    if (layout.hunk_bytes == 0) return size;
    const std::uint64_t logical = be(data + 32, 8);
    const std::uint64_t hunks = logical / layout.hunk_bytes + (logical % layout.hunk_bytes != 0);
    if (hunks > kLimits.max_hunks) return size;
    layout.hunk_count = static_cast<std::uint32_t>(hunks);
    for (int i = 0; i < 4; ++i) layout.codecs[static_cast<std::size_t>(i)] = be(data + 16 + 4 * i, 4) != 0;
    if (auto crc = loader::chd::decode_v5_map({data + map, size - map}, layout)) {
        data[map + 10] = static_cast<std::uint8_t>(*crc >> 8);
        data[map + 11] = static_cast<std::uint8_t>(*crc);
    }
    return size;
}
