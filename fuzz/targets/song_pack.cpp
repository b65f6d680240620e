// Song packs, which map files carry from player to player.
#include <vector>

#include "fuzz.hpp"
#include "loader/howl/song_pack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)loader::howl::parse_song_pack(std::vector<std::uint8_t>(data, data + size));
    return 0;
}
