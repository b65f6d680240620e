#pragma once
// A racer's kart as a tree of engine entities: a root with the kart's pose and identity, the body's
// mesh parts, eight wheel sprites, and the effect entities later systems animate (ground shadow,
// skid marks). Effect entities name their kart with `Attached` rather than being its children, so
// that they can stay in world space.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/kart/body.hpp"
#include "client/common/pose.hpp"
#include "client/kart/shadow.hpp"
#include "engine/app/app.hpp"
#include "engine/assets/assets.hpp"
#include "engine/ecs/commands.hpp"
#include "engine/render/image.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"
#include "engine/transform/transform.hpp"
#include "loader/icon.hpp"
#include "loader/model.hpp"
#include "loader/vram.hpp"
#include "race/race.hpp"

namespace client::kart {

// On an effect entity: the kart root it belongs to.
struct Attached {
    engine::Entity kart;
};

// On an attached entity or wheel hidden because its kart is.
struct HiddenWithKart {};

// What kart assembly draws on besides the racer's own models.
struct KartAssets {
    engine::Commands& commands;
    engine::Assets<engine::Image>& images;
    engine::Assets<engine::Mesh>& meshes;
    engine::Assets<engine::Material>& materials;
    const loader::vram::Vram& vram;
    std::array<std::optional<loader::icon::Icon>, 2> shadow_icons{};
    std::optional<loader::icon::Icon> tiremark_icon;
    // The exhaust smoke picture (kind 0); kinds 1-4 are the first icons of the icon groups 7, 8, 9
    // and 13 of `payload`, the loaded track's data, when it has them.
    std::optional<loader::icon::Icon> smoke_icon;
    std::span<const std::uint8_t> payload;
    // One entry per flame frame, its first model used.
    std::vector<std::vector<loader::model::Model>> flame_models;
    // The four shield parts' model lists (always, blue, not blue, highlight).
    std::optional<std::array<std::vector<loader::model::Model>, 4>> shields;
    // Two sets (the good mask, then the other), each of a head and a beam model list.
    std::optional<std::array<std::array<std::vector<loader::model::Model>, 2>, 2>> masks;
};

// The kart assets from the world's stores and the racer pack and track resources, fetched whole:
// none when one is missing, with `missing` (when given) set to that field's name ("::masks").
// Blending is a field of our materials, so the subtractive materials share the material store.
std::optional<KartAssets> fetch_kart_assets(engine::World& world, engine::Commands& commands,
                                            std::string* missing = nullptr);

// The same for a system that goes without karts while one is missing: one warning per system
// (`warned` is the system's own flag), naming the field.
std::optional<KartAssets> fetch_kart_assets_or_warn(engine::World& world, engine::Commands& commands, bool& warned,
                                                    std::string_view system);

struct KartTree {
    engine::Entity root;
    std::vector<engine::Entity> wheels;
    std::optional<engine::Entity> shadow;
    std::vector<engine::Entity> marks;
    std::vector<engine::Entity> smoke;
    std::vector<engine::Entity> sparks;
    std::vector<engine::Entity> masks;
    std::vector<engine::Entity> flames;
    std::vector<engine::Entity> shields;
};

// Queues one kart tree. Without `sim` (a viewer kart) it is a root, the body and the wheels only.
// Returns none, with one log line, for an empty model list.
std::optional<KartTree> spawn_kart(KartAssets& assets, const std::vector<loader::model::Model>& models,
                                   const std::vector<loader::icon::Icon>& tyre_icons, const engine::Transform& transform,
                                   bool local, std::uint64_t slot, const race::KartSim* sim);

// The body frame a kart is built from: the middle frame of its first animation row, else its pose.
std::optional<loader::model::Frame> body_frame(const loader::model::Lod& body);

// The wheels' picture strip: tyre icon k fills rows 32k to 32k + 31 of a 32 x 32N image.
engine::Image tyre_image(const std::vector<loader::icon::Icon>& icons, const loader::vram::Vram& vram);
// The picture rectangles of that strip (top left, top right, bottom left, bottom right).
std::vector<std::array<glm::vec2, 4>> tyre_pictures(std::size_t count);
// The shadow image: 40 x 96, icon A in rows 0-47, icon B in rows 48-95.
engine::Image shadow_image(const loader::icon::Icon& a, const loader::icon::Icon& b, const loader::vram::Vram& vram);

// The smoke pictures by kind (0-4): kind 0 is `smoke_icon`, kinds 1-4 come from the payload's icon
// groups 7, 8, 9 and 13; an absent picture leaves its kind out.
std::array<std::optional<loader::icon::Icon>, 5> smoke_kinds(const std::optional<loader::icon::Icon>& smoke_icon,
                                                             std::span<const std::uint8_t> payload);

// A mesh of n separate quads, every vertex zero, ready for an effect system to fill.
engine::Handle<engine::Mesh> sprite_quads_mesh(std::size_t n, engine::Assets<engine::Mesh>& meshes);

// System: despawns attached entities, with their descendants, whose kart is gone or no longer a
// racing kart.
void despawn_orphans(engine::World& world, engine::Ctx& ctx);
// System: sets every kart root's transform and visibility for this frame.
void move_karts(engine::Ctx& ctx);
// System: hides what belongs to a hidden kart, and shows again only what it hid.
void hide_with_kart(engine::World& world, engine::Ctx& ctx);

// Registers the kart systems in the drive plugin's places, the exhaust smoke and sparks and the
// wheels in post-update, and the karts' motion stages of the drive tick.
class KartPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::kart
