#include <array>

#include "loader/model.hpp"

namespace loader::model {

namespace {

struct Slot {
    Vertex vertex{};
    std::uint32_t colour = 0;
};

constexpr std::uint32_t REUSE = 0x4000000;
constexpr std::uint32_t FAN = 0x40000000;
constexpr std::uint32_t NEW_STRIP = 0x80000000;

}  // namespace

std::vector<ModelTriangle> triangles(std::span<const std::uint32_t> commands, std::span<const std::uint32_t> colours,
                                     std::span<const Vertex> vertices) {
    auto colour = [&](std::uint32_t i) { return i < colours.size() ? colours[i] : MISSING_COLOUR; };
    std::array<Slot, 256> stack{};
    // The window A, B, C, D lives in a ring, so shifting it moves an index instead of copying
    // three slots: A is window[h], B window[h + 1], C window[h + 2], D window[h + 3], all mod 4.
    std::array<Slot, 4> window{};
    std::uint32_t h = 0;
    auto at = [&](std::uint32_t k) -> Slot& { return window[(h + k) & 3]; };
    std::uint32_t n = 0;
    std::uint32_t first = 0;
    std::size_t next = 0;
    std::vector<ModelTriangle> out;
    out.reserve(commands.size());
    for (std::uint32_t w : commands) {
        if (w < 0x10000) {
            at(1).colour = at(2).colour = colour((w >> 9) & 127);
            at(3).colour = colour((w >> 2) & 127);
            continue;
        }
        // The slot is built in registers and stored whole to both places: reading back a slot
        // just written in parts would stall on store forwarding.
        Slot& s = stack[(w >> 16) & 255];
        Slot loaded{s.vertex, colour((w >> 9) & 127)};
        if ((w & REUSE) == 0) {
            loaded.vertex = next < vertices.size() ? vertices[next] : Vertex{};
            ++next;
        }
        s = loaded;
        ++h;
        at(3) = loaded;
        if (n == 0) first = w;
        if ((w & NEW_STRIP) != 0) {
            first = w;
            n = 0;
        }
        if (n >= 3 && (w & FAN) != 0) {
            at(1) = at(0);  // A holds what B had before the shift: the strip's pivot
        } else if (n < 2) {
            ++n;
            continue;
        }
        const std::uint32_t deciding = n == 2 ? first : w;
        // Constructed in place: a triangle built on the stack from scalar stores and copied out
        // with wide loads stalls on store forwarding and halves the speed of the whole machine.
        const Slot &b = at(1), &c = at(2), &d = at(3);
        out.emplace_back(static_cast<std::uint16_t>(deciding & 511), std::array{b.vertex, c.vertex, d.vertex},
                         std::array{b.colour, c.colour, d.colour});
        ++n;
    }
    return out;
}

}  // namespace loader::model
