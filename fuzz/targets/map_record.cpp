// The compact record inside a map file, without the compression in front of it, so that the
// mutations reach the column decoding directly.
#include "fuzz.hpp"
#include "map/map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A smaller limit than a file read's keeps each run quick; the limit's check is the same code.
    (void)map::decode_record({data, size}, std::uint64_t{64} << 20);
    return 0;
}
