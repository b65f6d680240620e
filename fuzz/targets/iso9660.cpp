// The file system of a disc on its own, over logical sectors held in memory: the volume
// descriptors, directory records and path lookups, without the image's sector framing or an archive.
// The input starts at the first volume descriptor (sector 16); the sectors before it read as zeros.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz.hpp"
#include "loader/iso9660.hpp"

namespace {

constexpr std::uint64_t kSkipped = 16 * 2048;

class Memory final : public loader::iso9660::LogicalView {
public:
    explicit Memory(util::Bytes bytes) : bytes_(bytes) {}
    std::uint64_t logical_size() const override { return kSkipped + bytes_.size(); }
    util::Result<void> read_exact_at(std::uint64_t pos, std::span<std::uint8_t> out) override {
        if (pos > logical_size() || out.size() > logical_size() - pos) return util::fail("{}", loader::kShortReadText);
        std::size_t i = 0;
        for (; i < out.size() && pos + i < kSkipped; ++i) out[i] = 0;
        if (i < out.size()) std::memcpy(out.data() + i, bytes_.data() + (pos + i - kSkipped), out.size() - i);
        return {};
    }

private:
    util::Bytes bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto fs = loader::iso9660::FileSystem::open(std::make_unique<Memory>(util::Bytes{data, size}));
    if (!fs) return 0;
    // Into every folder of the root and one level further, as extraction's lookups go.
    const auto root = fs->root();
    for (std::size_t i = 0; i < root.size() && i < 8; ++i) {
        const std::string name(loader::iso9660::without_version(root[i].identifier));
        (void)fs->find(name);
        (void)fs->find(name + "/" + name);
    }
    for (const char* path : {"BIGFILE.BIG", "SOUNDS/KART.HWL", "XA/MUSIC/S00.XA", "A/B/C/D"}) (void)fs->find(path);
    return 0;
}
