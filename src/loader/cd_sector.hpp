#pragma once
// Raw CD sectors: putting back the sync pattern and P/Q parity that CHD's CD codecs strip, and the
// error detection code (EDC) that tells a sector copied wrong.
#include <cstdint>
#include <span>

namespace loader::cd {

inline constexpr std::size_t kSectorBytes = 2352;

// The CD-ROM EDC of `bytes`: CRC-32 over the reflected polynomial 0xD8018001, starting at 0, with
// no final inversion.
std::uint32_t edc(std::span<const std::uint8_t> bytes);

// Whether a raw sector holds what its EDC says it should. Only a data sector (the sync pattern,
// then mode 1 or mode 2) with a stored EDC other than zero can tell: mode 1 covers bytes 0 to 2063
// and stores it at 2064; mode 2 form 1 (by the subheader's submode) covers 16 to 2071 and stores
// it at 2072, form 2 covers 16 to 2347 and stores it at 2348 (where zero means none was written).
// Any other sector passes.
bool edc_holds(std::span<const std::uint8_t, kSectorBytes> sector);

// Writes the EDC that edc_holds() checks into a mode 1 or mode 2 sector (a fuzzer's or a test's
// changed sector made whole again); other sectors are left alone.
void write_edc(std::span<std::uint8_t, kSectorBytes> sector);

// Rewrites the sync pattern and the P and Q parity of a mode 1 or mode 2 form 1 sector from its
// header, subheader, data and EDC (a mode 2 header counts as zero for the parity).
void restore_sync_and_parity(std::span<std::uint8_t, 2352> sector);

}  // namespace loader::cd
