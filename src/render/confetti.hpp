#pragma once
// The confetti of a win: 250 small squares tumbling down through a 2048-unit cube around the race
// camera. The generator restarts its random words every step, so a piece keeps its base place and
// moves only with the step counter (falling, tumbling) and with the camera (the cube wraps).
#include <array>
#include <cstdint>
#include <vector>

namespace render::confetti {

enum class ConfettiMode : std::uint8_t { Auto = 0, On = 1, Off = 2 };

// One piece in display units: four corners, then a linear colour.
struct ConfettiPiece {
    std::array<std::array<float, 3>, 4> corners{};
    std::array<float, 4> color{};
    bool operator==(const ConfettiPiece&) const = default;
};

inline constexpr std::int32_t PIECES = 250;

struct Confetti {
    std::vector<ConfettiPiece> previous;
    std::vector<ConfettiPiece> current;
    std::int32_t count = 0;
    std::int16_t target = 0;
    std::int16_t step = 0;
    std::int32_t timer = 0;
};

// One advancing race step. `won`: the local racer has finished first; `camera` the race camera's
// position in level units and `yaw` its 12-bit heading.
void make_confetti(Confetti& c, ConfettiMode mode, bool won, const std::array<std::int16_t, 3>& camera, std::int32_t yaw);

// A step that did not advance the race: what is shown stands still.
inline void hold(Confetti& c) { c.previous = c.current; }

inline constexpr std::size_t VERTICES = 4 * PIECES;

// The mesh's vertices at `t` (0..1) between the last two steps: 1000 positions and colours,
// absent pieces at zero. A piece whose first corner jumped 10.24 units or more (it wrapped) is
// shown at its new place rather than swept across the picture.
void confetti_vertices(const Confetti& c, float t, std::vector<std::array<float, 3>>& positions,
                       std::vector<std::array<float, 4>>& colors);

// Triangles of the 250 quads: v, v+2, v+1, v+1, v+2, v+3 for v = 4i.
std::vector<std::uint32_t> confetti_indices();

}  // namespace render::confetti
