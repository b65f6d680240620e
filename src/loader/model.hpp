#pragma once
// The game's 3-D models as stored in DRAM payloads: levels of detail with drawing commands,
// colours, texture placements, a static frame and animations (plain or bit-stream compressed),
// and the strip-and-fan machine that turns commands and one frame into triangles.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loader/texture.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace loader::model {

using Vertex = std::array<std::int32_t, 3>;

// A decoded frame: its vertices in the order the commands consume them, and the three offsets
// that were added to every coordinate, as read.
struct Frame {
    std::vector<Vertex> vertices;
    std::array<std::int16_t, 3> offsets{};
    bool operator==(const Frame&) const = default;
};

struct Animation {
    std::string name;
    std::uint16_t frame_count = 0;  // 15 bits
    bool half_rate = false;         // one stored frame for every two
    std::vector<Frame> frames;      // the stored frames
    bool operator==(const Animation&) const = default;
};

struct Lod {
    std::string name;
    std::int16_t half20 = 0;
    std::int16_t half22 = 0;  // the part's flag word (FACES_CAMERA)
    std::array<std::int16_t, 3> scale{};  // 4.12 fixed point
    std::vector<std::uint32_t> commands;
    std::vector<std::uint32_t> colours;  // red in the lowest byte, then green, then blue
    std::vector<texture::TexturePlacement> textures;  // texture number k at index k - 1
    std::optional<Frame> frame;
    std::vector<Animation> animations;
    bool operator==(const Lod&) const = default;
};

inline constexpr std::uint16_t MAX_LODS = 16;

// Flag of a part's flag word: the model always turns toward the camera.
inline constexpr std::uint16_t FACES_CAMERA = 0x2;
constexpr bool faces_camera(const Lod& lod) { return (static_cast<std::uint16_t>(lod.half22) & FACES_CAMERA) != 0; }

struct Model {
    std::string name;
    std::int16_t id = 0;
    std::vector<Lod> lods;
    bool operator==(const Model&) const = default;

    // The model whose header is at `offset` of a DRAM payload; every offset inside is a payload
    // offset too.
    static util::Result<Model> parse(util::Bytes payload, std::uint64_t offset);
};

// The models whose offsets are listed from payload offset 4 up to a zero word.
util::Result<std::vector<Model>> parse_model_list(util::Bytes payload);

// One triangle of a frame: the low 9 bits of the command word that completed it, and the
// vertices and colours of the machine's window slots B, C, D.
struct ModelTriangle {
    std::uint16_t texture = 0;
    std::array<Vertex, 3> vertices{};
    std::array<std::uint32_t, 3> colours{};
    bool operator==(const ModelTriangle&) const = default;
};

// Colour of an index past the end of the colour table.
inline constexpr std::uint32_t MISSING_COLOUR = 0x808080;

// Runs the strip-and-fan machine over the command words with one frame's vertices. Never fails:
// vertices the frame lacks read as (0, 0, 0), colours the table lacks as MISSING_COLOUR.
std::vector<ModelTriangle> triangles(std::span<const std::uint32_t> commands, std::span<const std::uint32_t> colours,
                                     std::span<const Vertex> vertices);
inline std::vector<ModelTriangle> triangles(const Lod& lod, std::span<const Vertex> vertices) {
    return triangles(lod.commands, lod.colours, vertices);
}

}  // namespace loader::model
