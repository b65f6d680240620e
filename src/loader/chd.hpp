#pragma once
// Reader of CHD ("MComprHD") images: header versions 1 to 5, their hunk maps and the codecs that
// CD images use. It hands out whole decompressed hunks; mapping CD frames onto them is the disc
// image's business.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "loader/image_file.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace loader::chd {

// The largest map and hunks a header may ask for, checked before anything is allocated for them.
struct Limits {
    // The longest CD holds under 450,000 frames, so even hunks of a single frame stay below this.
    // A compressed map of millions of entries fits in a few hundred bytes of a hostile file.
    std::uint64_t max_hunks = std::uint64_t{1} << 19;
    // A hunk of a CD is a few dozen frames.
    std::uint32_t max_hunk_bytes = 1u << 24;
};

class Chd {
public:
    // Reads the header and the hunk map from the start of `file`. Smaller limits than the
    // defaults keep runs over many hostile images short.
    static util::Result<Chd> open(ImageFile file, const Limits& limits = {});

    Chd(Chd&&) noexcept;
    Chd& operator=(Chd&&) noexcept;
    ~Chd();

    std::uint32_t hunk_bytes() const;
    std::uint32_t hunk_count() const;

    // Decompresses hunk `hunk` into `out` (hunk_bytes() long). Errors name what failed, without
    // the hunk number; "hunk out of range" for a hunk at or past the count.
    util::Result<void> read_hunk(std::uint32_t hunk, std::span<std::uint8_t> out);

    struct State;

private:
    explicit Chd(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// What a version 5 image's compressed hunk map is read against: the header's hunk count, hunk
// and unit sizes, and which of the four codec slots hold a codec.
struct MapLayout {
    std::uint32_t hunk_count = 0;
    std::uint32_t hunk_bytes = 0;
    std::uint32_t unit_bytes = 0;
    std::array<bool, 4> codecs{};
};

// Decodes a compressed hunk map on its own (its 16-byte head and the bits after it) and returns
// the CRC that its entries expand to; `Chd::open` refuses the image when that differs from the
// CRC in the head. Fails as `open` does on a map it cannot decode.
util::Result<std::uint16_t> decode_v5_map(util::Bytes map, const MapLayout& layout);

}  // namespace loader::chd
