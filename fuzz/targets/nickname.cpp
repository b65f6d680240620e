// Nicknames typed by players and received from peers.
#include "fuzz.hpp"
#include "net/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto text = fuzz::as_text(data + 1, size - 1);
    (void)net::names::take_chars(text, data[0]);
    (void)net::names::clean_nickname(text);
    return 0;
}
