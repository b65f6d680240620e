// Relocatable memory images (DRAM files) and their pointer maps.
#include "fuzz.hpp"
#include "loader/dram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto dram = loader::dram::Dram::parse({data, size});
    if (!dram) return 0;
    for (std::uint32_t slot : dram->pointer_slots) {
        if (!dram->is_slot(slot)) fuzz::fault("a listed pointer slot is not a slot");
    }
    return 0;
}
