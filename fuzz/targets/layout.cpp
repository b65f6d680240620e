// Texture layouts, which need a whole DRAM file because a pointer slot changes their meaning.
#include "fuzz.hpp"
#include "loader/layout.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto dram = loader::dram::Dram::parse({data, size});
    if (!dram) return 0;
    std::size_t tried = 0;
    for (std::uint32_t slot : dram->pointer_slots) {
        if (++tried > 8) break;
        auto at = util::read_le<std::uint32_t>(dram->payload, slot);
        if (!at) continue;
        (void)loader::texture::parse_layout(*dram, *at);
        (void)loader::texture::layouts(*dram, *at, 0, 4);
    }
    (void)loader::texture::parse_layout(*dram, 0);
    return 0;
}
