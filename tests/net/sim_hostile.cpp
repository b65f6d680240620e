// What the hostile tests share (sim_hostile.hpp).
#include "sim_hostile.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace net_test::sim {

std::uint64_t rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

}  // namespace net_test::sim
