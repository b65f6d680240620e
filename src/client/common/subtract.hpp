#pragma once
// The subtractive material: the standard material drawn with reverse-subtract blending, so that
// new colour = destination - source x source alpha and new alpha = source alpha + destination
// alpha x (1 - source alpha). Everything else (base colour, texture, depth bias, cull mode) stays
// the standard material's.
#include "engine/render/material.hpp"

namespace client::subtract {

// The extension carries no data of its own.
struct Subtract {};

// The standard material `standard` extended with `Subtract`.
engine::Material extend(engine::Material standard, Subtract = {});

}  // namespace client::subtract
