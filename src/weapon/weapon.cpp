/*
 * Gives the weapon enums the names used in debug text, empties a frame's event lists and supplies
 * each mine kind's radius for level hazards. The switches have no default, so control reaches a
 * panic only when an enum holds a value outside its named constants.
 */
#include "weapon/weapon.hpp"

#include "util/panic.hpp"

namespace weapon {

std::string_view debug_name(ProjectileKind k) {
    switch (k) {
        case ProjectileKind::Bomb: return "Bomb";
        case ProjectileKind::Missile: return "Missile";
        case ProjectileKind::Shield: return "Shield";
    }
    util::panic("projectile kind out of range");
}

std::string_view debug_name(MineKind k) {
    switch (k) {
        case MineKind::Tnt: return "Tnt";
        case MineKind::Nitro: return "Nitro";
        case MineKind::GreenBeaker: return "GreenBeaker";
        case MineKind::RedBeaker: return "RedBeaker";
    }
    util::panic("mine kind out of range");
}

std::string_view debug_name(HitReason r) {
    switch (r) {
        case HitReason::Tnt: return "Tnt";
        case HitReason::Bomb: return "Bomb";
        case HitReason::Mine: return "Mine";
        case HitReason::Missile: return "Missile";
        case HitReason::Potion: return "Potion";
        case HitReason::Zinglor: return "Zinglor";
    }
    util::panic("hit reason out of range");
}

// A list added to WEAPON_TICK_FIELDS needs its own line here, or clearing leaves its old events in
// place and they are applied again.
void Tick::clear() {
    hits.clear();
    explosions.clear();
    detonations.clear();
    crate_hits.clear();
    opened_doors.clear();
    flashes.clear();
    damage_colors.clear();
    sounds.clear();
}

std::int16_t mine_hazard_radius(MineKind kind) {
    switch (kind) {
        case MineKind::Tnt: return 39;
        case MineKind::Nitro: return 6;
        case MineKind::GreenBeaker: return 71;
        case MineKind::RedBeaker: return 70;
    }
    util::panic("mine kind out of range");
}

}  // namespace weapon
