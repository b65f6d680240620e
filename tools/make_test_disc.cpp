// Writes the synthetic test disc: make_test_disc OUT_DIR [NAME]
// gives NAME.bin (raw sectors), NAME.cue, NAME.iso and NAME.chd (chdman's default CD codecs).
#include <cstdio>
#include <exception>
#include <filesystem>

#include "test_disc/test_disc.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: make_test_disc OUT_DIR [NAME]\n");
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        std::filesystem::create_directories(dir);
        const std::string name = argc == 3 ? argv[2] : "disc";
        auto made = test_disc::make(test_disc::default_content(), dir, name);
        test_disc::make_chd(made.cue, dir / (name + ".chd"), "cdlz,cdzl,cdfl", 19584);
        std::printf("%s\n%s\n", made.bin.string().c_str(), (dir / (name + ".chd")).string().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_test_disc: %s\n", e.what());
        return 1;
    }
    return 0;
}
