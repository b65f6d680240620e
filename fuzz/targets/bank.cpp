// The sound bank KART.HWL: read whole at start-up, and as a bank inside a disc image or a patched
// image when a custom track's audio is cut out.
#include <vector>

#include "fuzz.hpp"
#include "loader/howl/bank.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto sounds = loader::howl::load_sounds(bytes)) {
        for (const auto& e : sounds->effects)
            if (e.sample_slot < sounds->samples.size() && sounds->samples[e.sample_slot] &&
                sounds->samples[e.sample_slot]->size() > size)
                fuzz::fault("a sample larger than the bank");
    }
    loader::howl::MemorySource source(bytes);
    auto bank = loader::howl::read_bank(source, 0);
    if (!bank) return 0;
    if (bank->locations.size() != bank->slot_sizes.size()) fuzz::fault("a location per slot");
    for (std::uint16_t slot = 0; slot < 4 && slot < bank->slot_sizes.size(); ++slot) {
        auto sample = loader::howl::read_sample(*bank, source, slot);
        if (sample && *sample && (*sample)->size() != bank->slot_sizes[slot]) fuzz::fault("a sample of its slot's size");
    }
    for (std::uint32_t pack = 0; pack < 2 && pack < bank->pack_sectors.size(); ++pack)
        (void)loader::howl::read_song_pack(*bank, source, pack);
    return 0;
}
