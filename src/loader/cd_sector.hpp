#pragma once
// Raw CD sectors: putting back the sync pattern and P/Q parity that CHD's CD codecs strip.
#include <cstdint>
#include <span>

namespace loader::cd {

// Rewrites the sync pattern and the P and Q parity of a mode 1 or mode 2 form 1 sector from its
// header, subheader, data and EDC (a mode 2 header counts as zero for the parity).
void restore_sync_and_parity(std::span<std::uint8_t, 2352> sector);

}  // namespace loader::cd
