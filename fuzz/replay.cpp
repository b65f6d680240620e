// Runs a fuzz target over files and folders of inputs without any fuzzing engine: the unit suite
// replays every seed corpus and saved fault this way, and a single crashing input can be rerun
// under a debugger with it. A target with a mutator of its own also runs each input through it a
// few times, with a plain byte mutation in place of the engine's, so that its fix-ups are tested.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                                                     std::size_t max_size, unsigned int seed);

namespace {

std::uint32_t mutation_seed = 1;

void run_exact(const std::vector<std::uint8_t>& bytes) {
    // A copy of exactly the input's size, so that AddressSanitizer sees any read past its end.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
}

void run_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    run_exact(bytes);
    if (!LLVMFuzzerCustomMutator) return;
    for (int round = 0; round < 8; ++round) {
        std::vector<std::uint8_t> mutated = bytes;
        mutated.resize(bytes.size() + 64);
        mutated.resize(LLVMFuzzerCustomMutator(mutated.data(), bytes.size(), mutated.size(), mutation_seed++));
        run_exact(mutated);
    }
}

}  // namespace

// The engine's mutation, where there is no engine: one byte changed, at a place and to a value
// that follow from the input's own bytes so that every replay makes the same inputs.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size) {
    if (size == 0) {
        if (max_size == 0) return 0;
        data[0] = 0x5A;
        return 1;
    }
    std::uint32_t h = mutation_seed * 2654435761u;
    for (std::size_t i = 0; i < size; i += 1 + size / 64) h = (h ^ data[i]) * 16777619u;
    data[h % size] ^= static_cast<std::uint8_t>(1u << (h >> 29));
    return size;
}

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg = argv[i];
        if (!std::filesystem::is_directory(arg)) {
            if (!std::filesystem::exists(arg)) continue;  // a target with no saved faults yet
            std::fprintf(stderr, "replaying %s\n", arg.c_str());
            run_file(arg);
            ++count;
            continue;
        }
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(arg)) {
            if (e.is_regular_file() && e.path().filename().string().front() != '.' &&
                e.path().filename() != "README") {
                files.push_back(e.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::fprintf(stderr, "replaying %s\n", f.c_str());
            run_file(f);
            ++count;
        }
    }
    std::printf("%zu inputs replayed\n", count);
    if (count == 0) {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    return 0;
}
