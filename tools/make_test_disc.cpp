// Writes the synthetic test disc: make_test_disc [--full] OUT_DIR [NAME]
// gives NAME.bin (raw sectors), NAME.cue, NAME.iso and NAME.chd (chdman's default CD codecs).
// --full writes the disc of a player's image's size and shape (about 700 MB; see full_disc.hpp)
// for the first-start benchmark, without the .iso.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "test_disc/full_disc.hpp"
#include "test_disc/test_disc.hpp"

int main(int argc, char** argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    const int first = full ? 2 : 1;
    if (argc - first < 1 || argc - first > 2) {
        std::fprintf(stderr, "usage: make_test_disc [--full] OUT_DIR [NAME]\n");
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[first];
        std::filesystem::create_directories(dir);
        const std::string name = argc - first == 2 ? argv[first + 1] : "disc";
        const std::filesystem::path chd = dir / (name + ".chd");
        if (full) {
            auto made = test_disc::make(test_disc::full_content(), dir, name);
            std::filesystem::remove(made.iso);
            test_disc::make_full_chd(made.cue, chd);
            std::printf("%s\n%s\n", made.bin.string().c_str(), chd.string().c_str());
        } else {
            auto made = test_disc::make(test_disc::default_content(), dir, name);
            test_disc::make_chd(made.cue, chd, "cdlz,cdzl,cdfl", 19584);
            std::printf("%s\n%s\n", made.bin.string().c_str(), chd.string().c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_test_disc: %s\n", e.what());
        return 1;
    }
    return 0;
}
