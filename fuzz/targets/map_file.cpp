// Map files as players send them to each other: header, decompression and the whole record.
#include "fuzz.hpp"
#include "map/map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto map = map::read({data, size});
    if (!map) return 0;
    // A map that was read can be written and hashed, and what is written reads again.
    auto bytes = map::encode(*map);
    if (!bytes) fuzz::fault("a map that was read does not encode");
    if (!map::read(*bytes)) fuzz::fault("a map that was written does not read back");
    if (!map::hash(*map)) fuzz::fault("a map that was read does not hash");
    return 0;
}
