#pragma once
// The kart lines of the race debug text.
#include <cstdint>

#include "coll/records.hpp"
#include "race/debug_text.hpp"
#include "vehicle/driver.hpp"

namespace race {

// One kart line: the driver, the collision state and the previous frame's buttons, ended by a
// line feed.
template <DebugSink W>
void write_kart_line(W& w, const vehicle::Driver& driver, const coll::Collision& collision, std::uint32_t prev_buttons) {
    write_debug(w, driver);
    w.put(' ');
    write_debug(w, collision);
    w.put(' ');
    write_debug(w, prev_buttons);
    w.put('\n');
}

}  // namespace race
