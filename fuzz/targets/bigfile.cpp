// The archive header at the start of BIGFILE.BIG.
#include "fuzz.hpp"
#include "loader/bigfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)loader::bigfile::parse_header({data, size}, 100);
    return 0;
}
