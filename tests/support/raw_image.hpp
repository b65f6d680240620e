#pragma once
// Raw CD images for disc tests: 2048-byte blocks wrapped into 2352-byte mode 2 form 1 sectors
// (sync, header, subheader, EDC and P/Q parity all valid, as on a pressed disc), and XA form 2
// sectors with chosen subheader bytes.
#include <cstdint>
#include <span>
#include <vector>

namespace support {

inline constexpr std::size_t kRawSector = 2352;

struct XaSubheader {
    std::uint8_t file = 1;
    std::uint8_t channel = 0;
    std::uint8_t submode = 0x64;  // real-time, form 2, audio
    std::uint8_t coding = 0x01;   // stereo, 37800 Hz, 4-bit samples
};

// One form 1 sector at `lba` carrying `data` (at most 2048 bytes, zero-padded).
std::vector<std::uint8_t> form1_sector(std::uint32_t lba, std::span<const std::uint8_t> data, std::uint8_t submode = 0x08);
// One form 2 sector at `lba` with the given subheader and up to 2324 bytes of data.
std::vector<std::uint8_t> form2_sector(std::uint32_t lba, const XaSubheader& sub, std::span<const std::uint8_t> data);

// Wraps a whole ISO image (2048-byte blocks; a partial last block is zero-padded) into raw sectors.
std::vector<std::uint8_t> wrap_blocks(std::span<const std::uint8_t> iso);

// Puts a raw sector at sector number `lba` of a raw image (growing it as needed).
void put_sector(std::vector<std::uint8_t>& image, std::uint32_t lba, std::span<const std::uint8_t> sector);

// Recomputes the P/Q parity of a mode 2 form 1 sector in place (its header counted as zero).
void write_form1_parity(std::span<std::uint8_t> sector);

// Writes again the EDC (and, for form 1, the parity) of every mode 2 sector of a raw image whose
// user data a test changed, as a faithful copy of such a disc would carry them.
void mend_sectors(std::span<std::uint8_t> image);

}  // namespace support
