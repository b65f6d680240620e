#pragma once
// The held item at the top centre (one cell of the weapon sheet, its count, the roulette and the
// blinking while items are barred) and the two glints that pulse from ten fruit on.
#include <cstdint>

#include "engine/assets/assets.hpp"
#include "engine/engine.hpp"
#include "engine/render/image.hpp"

namespace client::weapon {

// Resource: the weapon sheet and the glint.
struct WeaponImages {
    engine::Handle<engine::Image> sheet;
    engine::Handle<engine::Image> glint;
};
struct WeaponHud {};
struct Quantity {};
// 0 behind the held item, 1 to its right.
struct Shine {
    std::uint8_t which = 0;
};

void update_weapon_hud(engine::Ctx& ctx);
void update_shine(engine::Ctx& ctx);

class WeaponPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::weapon
