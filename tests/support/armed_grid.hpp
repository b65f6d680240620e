#pragma once
// What the armed races on the synthetic grid lay out besides their projectiles: ten mines of every
// kind in a row across the middle and the homing weapon held at the far end.
#include "race/race.hpp"

namespace support {

inline void add_mines_and_homing(weapon::Weapons& w) {
    for (std::int32_t i = 0; i < 10; ++i) {
        weapon::Mine m;
        m.id = w.next_id++;
        m.kind = static_cast<weapon::MineKind>(i % 4);
        m.pos = {-4000 + 800 * i, 0, 3000};
        m.scale_xz = m.scale_y = 4096;
        m.parent = static_cast<std::uint64_t>(i % 8);
        m.pooled = true;
        w.mines.push_back(m);
    }
    weapon::Zinglor z;
    z.id = w.next_id++;
    z.pos = {0, 60, 6000};
    z.vel = {112, 0, 0};
    z.scale = {4096, 4096, 4096};
    z.flags = 0x8;
    w.zinglors.push_back(z);
    w.zinglor_held = true;
}

}  // namespace support
