#pragma once
// A VCDIFF patch (as xdelta3 makes it, without secondary compression) laid over the player's own
// disc image: the patched image reads like a disc, logical 2048-byte sectors and all, without ever
// being built. Only the windows a read touches are decoded; the three used last stay decoded.
//
// Patches come from other people and are untrusted: a window may claim at most 16 MiB (the most
// xdelta3 makes), every instruction is checked against the window's stated length before it
// writes, and every sum of positions is checked in 64 bits.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "loader/disc_image.hpp"
#include "loader/iso9660.hpp"
#include "util/result.hpp"

namespace xdelta {

// The most target bytes one window may produce.
inline constexpr std::uint64_t MAX_WINDOW = 16u << 20;
// Decoded windows kept.
inline constexpr std::size_t CACHED_WINDOWS = 3;

// A variable-length integer of the patch at `pos`, which moves past it.
util::Result<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes, std::size_t& pos);

class PatchedImage {
public:
    // Checks the patch's header and indexes its windows over `source`.
    static util::Result<PatchedImage> make(loader::disc::DiscImage source, std::vector<std::uint8_t> patch);

    // The logical position of the next read (sector × 2048 + offset).
    std::uint64_t pos = 0;

    // Reads at `pos` and moves it on; 0 bytes at or past the logical end.
    util::Result<std::size_t> read(std::span<std::uint8_t> out);
    // Fills `out` or fails with "failed to fill whole buffer".
    util::Result<void> read_exact(std::span<std::uint8_t> out);

    // The size of the patched raw image and of its logical view.
    std::uint64_t patched_size() const { return patched_size_; }
    std::uint64_t logical_size() const { return patched_size_ / loader::disc::kRawSectorBytes * loader::disc::kLogicalSectorBytes; }
    std::size_t window_count() const { return windows_.size(); }
    // Windows decoded so far, counting a decode again after it left the cache.
    std::uint64_t decodes() const { return decodes_; }

private:
    struct Window {
        std::uint64_t target_offset = 0;
        std::uint64_t target_length = 0;
        std::uint64_t source_size = 0;
        std::uint64_t source_position = 0;
        std::size_t start = 0;  // the delta encoding inside the patch
        std::size_t end = 0;
        bool checksum = false;
    };
    struct Cached {
        std::size_t window = 0;
        std::vector<std::uint8_t> bytes;
    };

    PatchedImage(loader::disc::DiscImage source, std::vector<std::uint8_t> patch)
        : source_(std::move(source)), patch_(std::move(patch)) {}

    util::Result<const std::vector<std::uint8_t>*> window_bytes(std::size_t w);
    util::Result<std::vector<std::uint8_t>> decode(std::size_t w);
    util::Result<void> fill_raw(std::uint64_t raw, std::span<std::uint8_t> out);

    loader::disc::DiscImage source_;
    std::vector<std::uint8_t> patch_;
    std::vector<Window> windows_;
    std::uint64_t patched_size_ = 0;
    std::vector<Cached> cache_;  // least recently used first
    std::uint64_t decodes_ = 0;
};

// The patched image's logical sectors as the file-system reader walks them.
class PatchedView final : public loader::iso9660::LogicalView {
public:
    explicit PatchedView(PatchedImage image) : image_(std::move(image)) {}
    std::uint64_t logical_size() const override { return image_.logical_size(); }
    util::Result<void> read_exact_at(std::uint64_t pos, std::span<std::uint8_t> out) override {
        image_.pos = pos;
        return image_.read_exact(out);
    }

private:
    PatchedImage image_;
};

}  // namespace xdelta
