#pragma once
// The homing-weapon warning over the viewed kart. Once per race frame the fixed step picks the
// nearest missile or homing weapon aimed at the viewed racer and advances the picture's squash
// and stretch; the display turns that into two overlay meshes every drawn frame.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/assets/assets.hpp"
#include "engine/engine.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"
#include "loader/level.hpp"
#include "race/race.hpp"

namespace client::tracker {

inline constexpr std::array<std::array<std::uint16_t, 2>, 8> APPEAR_SCALES = {{
    {0x1000, 0x1000}, {0x0E66, 0x10CC}, {0x0CCC, 0x1199}, {0x10D3, 0x0E66},
    {0x14D9, 0x0B33}, {0x13B1, 0x12B5}, {0x1000, 0x1A38}, {0x08BB, 0x1063},
}};
inline constexpr std::array<std::array<std::uint16_t, 2>, 12> VANISH_SCALES = {{
    {0x0D09, 0x0199}, {0x1A12, 0x0199}, {0x2000, 0x0199}, {0x2000, 0x0199}, {0x2000, 0x0199}, {0x2000, 0x0555},
    {0x2000, 0x0C44}, {0x2000, 0x1000}, {0x2000, 0x1000}, {0x1692, 0x13F8}, {0x0CCC, 0x1666}, {0x0000, 0x0001},
}};

// Resource.
struct Tracker {
    std::optional<std::uint32_t> tracked;
    std::uint16_t scale_x = 0, scale_y = 0;
    std::uint16_t shown_gap = 0;
    bool flash = false;
    std::uint8_t shown_kind = 0;
    std::optional<bool> visible;
    std::uint16_t step = 0;
    std::uint16_t gap = 0;
    std::uint16_t weapon_flags = 0;
    bool appeared = false;
    std::uint8_t kind = 0;
    bool operator==(const Tracker&) const = default;
};

// One race frame of the warning for `viewed_slot`; `last_frame` is the frame handled last.
void track_step(Tracker& t, std::optional<std::uint32_t>& last_frame, const race::Race& race,
                std::uint32_t viewed_slot, const loader::level::Level& level);

// The two tracker entities.
struct Part {};

// Resource: the meshes replaced in place every frame, their materials and the icon's size.
struct TrackerMeshes {
    engine::Handle<engine::Mesh> arrow_mesh;
    engine::Handle<engine::Mesh> frame_mesh;
    engine::Handle<engine::Material> arrow_material;
    engine::Handle<engine::Material> frame_material;
    std::array<float, 2> icon_size{};
};

// Fixed step.
void track_homing(engine::Ctx& ctx);
// Update.
void show_tracker(engine::Ctx& ctx);

class TrackerPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

struct FrameVertex {
    std::int32_t x = 0, y = 0;
    float u = 0.0f, v = 0.0f;
    bool operator==(const FrameVertex&) const = default;
};

}  // namespace client::tracker

namespace client::hud {

// Four copies of a w x h icon at 4.12 scales (sx, sy), the second mirrored left to right, the
// third top to bottom, the fourth both: one symmetric frame, 24 vertices.
std::vector<tracker::FrameVertex> mirrored_frame_mesh(std::uint32_t w, std::uint32_t h, std::int16_t sx, std::int16_t sy);

}  // namespace client::hud
