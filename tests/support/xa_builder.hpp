#pragma once
// Builds the XA index ENG.XNF and the sectors of XA files.
#include <array>
#include <cstdint>
#include <vector>

#include "support/raw_image.hpp"

namespace support {

struct XnfTrack {
    std::uint8_t channel = 0;
    std::uint8_t file = 0;
    std::int16_t sectors = 0;
};

struct XnfBuilder {
    std::array<std::vector<XnfTrack>, 3> categories;  // music, extra, game
    std::uint32_t base = 0;                           // record base B
    std::uint32_t version = 102;

    // Records of category c follow those of category c - 1; the track total is their sum.
    std::vector<std::uint8_t> build() const;
};

// One XA file: a run of form 2 sectors, each with its own subheader and a data pattern.
struct XaSector {
    XaSubheader sub;
    std::uint8_t fill = 0;           // every data byte, when `data` is empty
    std::vector<std::uint8_t> data;  // the sector's data bytes (at most 2324)
};

// The data bytes of `sectors` stereo 4-bit sectors holding a sine tone of the given period (in
// frames) and amplitude, the right channel a quarter period ahead of the left. Every unit uses
// filter 0 with the finest shift that holds its samples, so any decoder of the format agrees on it.
std::vector<std::vector<std::uint8_t>> xa_tone(std::size_t sectors, std::uint32_t period, std::int32_t amplitude);

}  // namespace support
