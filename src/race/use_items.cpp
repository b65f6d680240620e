#include "race/bot/drive.hpp"

namespace race {

// The weapons themselves are not built yet: a bot's shot only costs it its cooldown.
void use_items(Race& race, std::size_t kart, std::uint8_t kind, std::uint8_t sound) {
    (void)race, (void)kart, (void)kind, (void)sound;
}

}  // namespace race
