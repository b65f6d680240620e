/*
 * Turns the two hazard enums into fixed names for debug output and empties the frame's six event
 * lists between frames.
 */
#include "vehicle/tick.hpp"

#include "util/panic.hpp"

namespace vehicle {

std::string_view debug_name(DamageKind k) {
    switch (k) {
        case DamageKind::Spin: return "Spin";
        case DamageKind::Blast: return "Blast";
        case DamageKind::Squish: return "Squish";
        case DamageKind::Burn: return "Burn";
        case DamageKind::Eat: return "Eat";
    }
    // Only a number cast from outside the enum gets here; 0 is one, so a zeroed kind stops the
    // program.
    util::panic("invalid contact damage kind");
}

std::string_view debug_name(MineContact m) {
    switch (m) {
        case MineContact::Ignored: return "Ignored";
        case MineContact::IfNoDriver: return "IfNoDriver";
        case MineContact::Only: return "Only";
    }
    util::panic("invalid mine contact");
}

void Tick::clear() {
    contacts.clear();
    sparks.clear();
    spits.clear();
    flames.clear();
    sounds.clear();
    loops.clear();
}

}  // namespace vehicle
