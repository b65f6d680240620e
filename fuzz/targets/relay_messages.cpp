// What relays and peers send an endpoint: relay-connection messages, UDP control packets
// (discovery, probes, candidates) and signed address records. The first byte picks the reader;
// whatever decodes must survive encoding and decoding unchanged.
#include "fuzz.hpp"
#include "net/relay_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    namespace rl = net::relay;
    switch (data[0] % 3) {
    case 0:
        if (auto m = rl::decode(bytes)) {
            if (rl::decode(rl::encode(*m)) != m) fuzz::fault("a relay message changed in a round trip");
            if (auto* p = std::get_if<rl::Publish>(&*m)) (void)rl::verify_record(p->record);
        }
        break;
    case 1:
        if (auto c = rl::decode_control(bytes)) {
            if (rl::decode_control(rl::encode_control(*c)) != c) fuzz::fault("a control packet changed in a round trip");
        }
        break;
    default:
        if (auto r = rl::decode_record(bytes)) {
            if (rl::decode_record(rl::encode_record(*r)) != r) fuzz::fault("an address record changed in a round trip");
            (void)rl::verify_record(*r);
        }
        break;
    }
    return 0;
}
