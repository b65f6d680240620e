#pragma once
// Texture layouts: the placements of one level texture, read from a level's DRAM payload.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "loader/dram.hpp"
#include "loader/texture.hpp"
#include "util/result.hpp"

namespace loader::texture {

struct TextureLayout {
    std::array<TexturePlacement, 3> placements{};
    // The fourth placement. The game stores a pointer in its place in some layouts; those (and
    // any whose texture page word is implausible) have none.
    std::optional<TexturePlacement> low;
    bool operator==(const TextureLayout&) const = default;
};

// The 48-byte layout at payload offset `at`. It takes the Dram, not only its payload, because
// whether the fourth placement is a pointer is known only from the pointer slots.
util::Result<TextureLayout> parse_layout(const dram::Dram& dram, std::uint64_t at);

// The layouts that the pointers at `base` + 12 + 4 i name, for i from `first` to
// `first` + `count` - 1 (the frames of an animated level texture); the first error ends them.
util::Result<std::vector<TextureLayout>> layouts(const dram::Dram& dram, std::uint64_t base, std::uint32_t first,
                                                 std::uint32_t count);

}  // namespace loader::texture
