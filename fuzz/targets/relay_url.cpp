// Relay addresses as typed in the settings file or the console.
#include "fuzz.hpp"
#include "net/relay_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    (void)net::parse_url(text);
    (void)net::complete_relay_url(text);
    auto url = net::parse_relay_url(text);
    // A normalised address is a fixed point of the normalisation, so a saved relay reads back
    // as it was written.
    if (url) {
        auto again = net::parse_relay_url(*url);
        if (!again || *again != *url) fuzz::fault("a normalised relay address does not normalise to itself");
    }
    return 0;
}
