// Sequential logical reads through the sector reader: a raw image (page-cached) and CHD copies
// of it, one per CD codec. Goals: >= 1 GB/s raw, >= 100 MB/s for cdzl and cdfl on one core.
#include <benchmark/benchmark.h>

#include <map>

#include "loader/disc_image.hpp"
#include "support/raw_image.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

constexpr std::size_t kSectors = 16384;  // 32 MiB of user data

struct Images {
    support::TempDir dir;
    std::map<std::string, std::filesystem::path> paths;

    Images() {
        // Game-like data: runs of small values with noise, compressible but not trivially.
        std::vector<std::uint8_t> iso(kSectors * 2048);
        std::uint32_t x = 12345;
        for (std::size_t i = 0; i < iso.size(); ++i) {
            x = x * 1103515245u + 12345u;
            iso[i] = static_cast<std::uint8_t>(((i >> 9) & 0x0F) * 8 + ((x >> 24) & 0x07));
        }
        support::write_file(dir / "disc.bin", support::wrap_blocks(iso));
        support::write_file(dir / "disc.cue", std::string("FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"));
        paths["raw"] = dir / "disc.bin";
        for (const char* codec : {"cdzl", "cdlz", "cdfl"}) {
            paths[codec] = test_disc::make_chd(dir / "disc.cue", dir / (std::string(codec) + ".chd"), codec, 19584);
        }
    }
};

const Images& images() {
    static const Images made;
    return made;
}

void sequential_logical_reads(benchmark::State& state, const std::string& kind) {
    const auto& path = images().paths.at(kind);
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto image = loader::disc::DiscImage::open(path);
        auto reader = loader::disc::SectorReader::over(std::move(*image));
        while (true) {
            const std::size_t got = *reader->read(buf);
            if (got == 0) break;
            total += got;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

BENCHMARK_CAPTURE(sequential_logical_reads, raw, std::string("raw"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sequential_logical_reads, cdzl, std::string("cdzl"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sequential_logical_reads, cdlz, std::string("cdlz"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sequential_logical_reads, cdfl, std::string("cdfl"))->Unit(benchmark::kMillisecond);

}  // namespace
