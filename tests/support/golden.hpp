#pragma once
// A test's output checked against a file in the source tree. With BRUMAK_UPDATE_GOLDEN=1 the file
// is written anew instead, after a deliberate change, and the comparison is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace support {

inline bool updating_golden() {
    const char* update = std::getenv("BRUMAK_UPDATE_GOLDEN");
    return update && std::string(update) == "1";
}

inline std::string read_golden(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The test's last step: a rewrite marks the test skipped.
inline void expect_golden(const std::string& path, const std::string& text) {
    if (updating_golden()) {
        std::ofstream(path, std::ios::binary) << text;
        GTEST_SKIP() << "rewrote " << path;
    }
    EXPECT_EQ(text, read_golden(path));
}

}  // namespace support
