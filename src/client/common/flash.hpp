#pragma once
// The screen flash's state: its intensity in the previous and the current step (4095 = full
// white). The drive steps it, the effects draw it.
#include <cstdint>

namespace client::flash {

// Resource.
struct Flash {
    std::uint16_t previous = 0;
    std::uint16_t current = 0;
    bool operator==(const Flash&) const = default;
};

}  // namespace client::flash
