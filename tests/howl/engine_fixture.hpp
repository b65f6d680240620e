#pragma once
// A small engine over synthetic ADPCM samples, for the channel, processor and music tests.
#include <vector>

#include "howl/engine.hpp"
#include "support/bank_builder.hpp"

namespace howl_test {

inline std::vector<std::uint8_t> tone(bool loop = true, std::size_t blocks = 8) {
    return support::adpcm_encode(support::sine(28 * blocks, 56, 12000), loop);
}

// Effects 0..n-1 on slot 0 (a looping tone); engine sounds 0..2 on slot 0.
inline howl::Engine make_engine(std::size_t effects = 100, std::vector<loader::howl::SongPack> songs = {}) {
    std::vector<loader::howl::Effect> fx(effects, loader::howl::Effect{0, 255, 4096, 0, 300});
    std::vector<loader::howl::EngineSound> engines(18, loader::howl::EngineSound{200, 4096, 0});
    std::vector<std::optional<std::vector<std::uint8_t>>> samples = {tone(), tone(false, 2), std::nullopt};
    return howl::Engine(std::move(fx), std::move(engines), std::move(songs), std::move(samples));
}

}  // namespace howl_test
