#pragma once
// The display names of the game's 16 racers, by racer number.
#include <array>
#include <string_view>

namespace client {

inline constexpr std::array<std::string_view, 16> RACER_NAMES = {
    "Dusko", "Malvor", "Gronk", "Lissa",  "R. Vesk", "Skarn",    "Brumo",      "Mirri",
    "Velmo", "Tumba",  "Zebb",  "Hask",   "K. Orlan", "Fenwa",   "Fake Dusko", "Zarkon",
};

}  // namespace client
