#pragma once
// Reader of CHD ("MComprHD") images: header versions 1 to 5, their hunk maps and the codecs that
// CD images use. It hands out whole decompressed hunks; mapping CD frames onto them is the disc
// image's business.
#include <cstdint>
#include <memory>
#include <span>

#include "loader/image_file.hpp"
#include "util/result.hpp"

namespace loader::chd {

class Chd {
public:
    // Reads the header and the hunk map from the start of `file`.
    static util::Result<Chd> open(ImageFile file);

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

}  // namespace loader::chd
