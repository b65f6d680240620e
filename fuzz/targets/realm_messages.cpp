// The lobby directory's requests (read by the directory) and answers (read by every player).
// The first byte picks which; whatever decodes must survive encoding and decoding unchanged.
#include "fuzz.hpp"
#include "net/realm_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    if (data[0] & 1) {
        auto a = net::realm::decode_answer(bytes);
        if (a && net::realm::decode_answer(net::realm::encode(*a)) != a) fuzz::fault("an answer changed in a round trip");
    } else {
        auto r = net::realm::decode_request(bytes);
        if (r && net::realm::decode_request(net::realm::encode(*r)) != r) fuzz::fault("a request changed in a round trip");
    }
    return 0;
}
