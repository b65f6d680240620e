// Track picture cache files, read from the data folder at the start of every run.
#include <algorithm>

#include "client/common/track_picture/cache_file.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace store = client::track_picture::store;
    const std::span<const std::uint8_t> input(data, size);
    const auto file = store::parse_cache_file(input);
    if (!file) return 0;
    if (std::uint64_t{file->width} * file->height * 4 != file->pixels.size()) fuzz::fault("pixels disagree with the size");
    // Written again it is the same file, but for the staged flag, which is written as 0 or 1.
    auto again = store::cache_file_bytes(file->hash, file->width, file->height, file->staged, file->pixels);
    std::vector<std::uint8_t> expected(input.begin(), input.end());
    if (expected.size() < 20) fuzz::fault("a file shorter than the header was read");
    std::fill(expected.begin() + 16, expected.begin() + 20, 0);
    expected[16] = file->staged ? 1 : 0;
    if (again != expected) fuzz::fault("a cache file does not survive being written again");
    return 0;
}
