#pragma once
// A synthetic racer body of realistic size: strips of textured and untextured triangles over a
// few texture placements of the scene VRAM, one static pose and animation rows of whole frames.
#include <cstddef>

#include "loader/model.hpp"

namespace support {

struct RacerModelOptions {
    std::size_t strips = 40;
    std::size_t strip_length = 20;  // vertices per strip
    std::size_t rows = 3;
    std::size_t frames = 8;
    // Part of the triangles on a semi-transparent texture (blend mode 1): one strip in this many.
    std::size_t blended_every = 8;
};

loader::model::Model racer_model(const RacerModelOptions& options = {});

}  // namespace support
