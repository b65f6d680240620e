// VRAM files: single rectangles and chained lists.
#include "fuzz.hpp"
#include "loader/vram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)loader::vram::parse_vram_file({data, size});
    return 0;
}
