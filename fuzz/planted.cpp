// A planted fault behind a four-byte magic and a length check, which blind mutation practically
// never reaches: `scripts/fuzz planted 60` must find it, showing that coverage feedback works.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    if (data[0] != 'Z' || data[1] != 'K' || data[2] != 'R' || data[3] != 'P') return 0;
    const std::uint32_t length = data[4] | data[5] << 8;
    if (length == 0x1234 && data[6] == 0xFE) std::abort();
    return 0;
}
