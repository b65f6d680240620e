#pragma once
// Icons (named pictures in VRAM) and icon groups, read from DRAM payloads.
#include <cstdint>
#include <string>
#include <vector>

#include "loader/texture.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace loader::icon {

struct Icon {
    std::string name;
    std::uint32_t id = 0;  // callers find icons by it
    texture::TexturePlacement placement;
    bool operator==(const Icon&) const = default;
};

struct IconGroup {
    std::string name;
    std::int16_t id = 0;  // callers find groups by it
    std::vector<Icon> icons;
    bool operator==(const IconGroup&) const = default;
};

inline constexpr std::uint32_t MAX_ICONS = 4096;
inline constexpr std::uint32_t MAX_GROUPS = 256;
inline constexpr std::uint32_t MAX_GROUP_ICONS = 256;

// The icon table at payload offset `at` (u32 count, u32 offset of the 32-byte records); offset 0
// means no table.
util::Result<std::vector<Icon>> parse_icons(util::Bytes payload, std::uint64_t at);
// The icon group table at payload offset `at` (count at +8, offset of the group pointers at +12);
// offset 0 means no table.
util::Result<std::vector<IconGroup>> parse_icon_groups(util::Bytes payload, std::uint64_t at);
// The icon groups of a payload whose first word locates its group table (the racer packs).
util::Result<std::vector<IconGroup>> icon_groups_at_start(util::Bytes payload);
// The icon table of such a payload.
util::Result<std::vector<Icon>> icons_at_start(util::Bytes payload);
// The icons of a level payload, whose word at offset 60 locates its icon table.
util::Result<std::vector<Icon>> level_icons(util::Bytes payload);

}  // namespace loader::icon
