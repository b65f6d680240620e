// Map files as players send them to each other: header, decompression and the whole record.
#include "fuzz.hpp"
#include "map/map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto map = map::read({data, size});
    if (!map) return 0;
    // A map that was read can be hashed and written, and what is written reads again. The record
    // stands for the file here: compressing at the file's level would take most of each run.
    if (!map::hash(*map)) fuzz::fault("a map that was read does not hash");
    auto record = map::encode_record(*map);
    if (!record) fuzz::fault("a map that was read does not encode");
    if (!map::decode_record(*record)) fuzz::fault("a map that was written does not read back");
    return 0;
}
