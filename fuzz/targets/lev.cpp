// Level (LEV) payloads: every section reader and the structural checks that make a level safe.
#include "fuzz.hpp"
#include "loader/level.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto level = loader::level::Level::parse({data, size});
    if (level && !loader::level::validate(*level)) fuzz::fault("a parsed level fails validation");
    return 0;
}
