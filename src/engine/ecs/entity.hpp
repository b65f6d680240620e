#pragma once
// Entity ids are an index into the world's slot table and the generation of that slot: a despawned
// entity's index is reused under a new generation, so stale ids never reach the new occupant.
#include <cstdint>
#include <fmt/format.h>
#include <functional>

namespace engine {

struct Entity {
    std::uint32_t index = UINT32_MAX;
    std::uint32_t generation = 0;

    // An id that no entity ever has.
    static constexpr Entity null() { return {}; }
    constexpr bool is_null() const { return index == UINT32_MAX; }
    constexpr std::uint64_t bits() const { return (std::uint64_t{generation} << 32) | index; }
    friend constexpr bool operator==(Entity, Entity) = default;
    friend constexpr auto operator<=>(Entity a, Entity b) { return a.bits() <=> b.bits(); }
};

}  // namespace engine

template <>
struct std::hash<engine::Entity> {
    std::size_t operator()(engine::Entity e) const noexcept { return std::hash<std::uint64_t>{}(e.bits()); }
};

template <>
struct fmt::formatter<engine::Entity> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(engine::Entity e, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}v{}", e.index, e.generation);
    }
};
