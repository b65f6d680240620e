#pragma once
// Writers of synthetic models, icons and icon groups inside a DRAM payload. Every offset the
// writers store is a payload offset: the ByteWriter being appended to is the payload.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace support {

struct Placement {
    std::array<std::array<std::uint8_t, 2>, 4> uv{};
    std::uint16_t clut = 0;
    std::uint16_t tpage = 0;
};

// 12 bytes: u0 v0, CLUT, u1 v1, tpage, u2 v2, u3 v3.
void write_placement(ByteWriter& out, const Placement& p);

// Packs fields most significant bit first into u32 words, as compressed frames store them.
struct BitStream {
    std::vector<std::uint32_t> words;
    std::uint32_t bits = 0;
    void push(std::uint32_t value, std::uint32_t count);
    std::vector<std::uint8_t> bytes() const;  // the words, little-endian
};

// A compressed frame's delta word: bit counts 1 to 8 and addends per coordinate (the first
// addend is stored halved in 7 bits).
std::uint32_t delta_word(std::uint32_t bits0, std::uint32_t bits1, std::uint32_t bits2, std::int32_t add0,
                         std::int32_t add1, std::int32_t add2);

struct FrameSpec {
    std::array<std::int16_t, 3> offsets{};
    std::vector<std::uint8_t> data;  // plain: 3 bytes a vertex; compressed: the stream words' bytes
};

struct AnimationSpec {
    std::string name;
    std::uint16_t frame_word = 0;       // frame count in bits 0-14, half rate in bit 15
    std::vector<std::uint32_t> deltas;  // empty: the frames are plain
    std::vector<FrameSpec> frames;      // stored frames
};

struct LodSpec {
    std::string name;
    std::int16_t half20 = 0, half22 = 0;
    std::array<std::int16_t, 3> scale{4096, 4096, 4096};
    std::vector<std::uint32_t> colours;
    std::vector<std::uint32_t> commands;
    std::vector<Placement> textures;
    std::optional<FrameSpec> frame;  // the static frame, plain
    std::vector<AnimationSpec> animations;
};

struct ModelSpec {
    std::string name;  // raw bytes, at most 16
    std::int16_t id = 0;
    std::vector<LodSpec> lods;
};

// Offsets of the words that hold payload offsets (a DRAM file's pointer slots), when wanted.
using PointerSlots = std::vector<std::uint32_t>*;

// Appends the model and everything it points at; returns the model's offset.
std::uint32_t write_model(ByteWriter& out, const ModelSpec& model, PointerSlots pointers = nullptr);
// A payload whose word 0 is `first_word` followed by the zero-terminated list of the models.
std::vector<std::uint8_t> model_list_payload(const std::vector<ModelSpec>& models, std::uint32_t first_word = 0);
// Appends the zero-terminated list of the models' offsets at `list_at` (room for them and the 0
// must be there) and the models themselves.
void write_model_list(ByteWriter& out, std::uint32_t list_at, const std::vector<ModelSpec>& models,
                      PointerSlots pointers = nullptr);

struct IconSpec {
    std::string name;
    std::uint32_t id = 0;
    Placement placement;
};

struct IconGroupSpec {
    std::string name;
    std::int16_t id = 0;
    std::vector<IconSpec> icons;
};

// One 32-byte icon record; returns its offset.
std::uint32_t write_icon(ByteWriter& out, const IconSpec& icon);
// An icon table (count, offset of the records, records); returns the table's offset.
std::uint32_t write_icon_table(ByteWriter& out, const std::vector<IconSpec>& icons, PointerSlots pointers = nullptr);
// An icon group table (8 unread bytes, count, offset of the group pointers); returns its offset.
std::uint32_t write_icon_group_table(ByteWriter& out, const std::vector<IconGroupSpec>& groups,
                                     PointerSlots pointers = nullptr);

}  // namespace support
