// Session messages from peers: every stream and datagram a lobby or mesh connection delivers.
// Whatever decodes must encode to bytes that decode to the same message.
#include "fuzz.hpp"
#include "net/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto m = net::wire::decode({data, size});
    if (!m) return 0;
    const auto bytes = net::wire::encode(*m);
    const auto again = net::wire::decode(bytes);
    if (!again || !(*again == *m)) fuzz::fault("a session message changed in a round trip");
    if (net::wire::encode(*again) != bytes) fuzz::fault("a session message encodes two ways");
    return 0;
}
