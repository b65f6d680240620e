#include "support/xa_builder.hpp"

#include "support/support.hpp"

namespace support {

std::vector<std::uint8_t> XnfBuilder::build() const {
    ByteWriter w;
    w.text("XINF");
    w.u32(version);
    w.u32(3);
    w.u32(base);
    std::uint32_t total = 0;
    for (const auto& c : categories) total += static_cast<std::uint32_t>(c.size());
    w.u32(total);
    for (std::uint32_t c = 0; c < 3; ++c) w.u32(100 + c);
    w.zeros(12);
    for (const auto& c : categories) w.u32(static_cast<std::uint32_t>(c.size()));
    std::uint32_t first = 0;
    for (const auto& c : categories) {
        w.u32(first);
        first += static_cast<std::uint32_t>(c.size());
    }
    w.zeros(4 * std::size_t{base});
    for (const auto& c : categories) {
        for (const auto& t : c) {
            w.u8(t.channel);
            w.u8(t.file);
            w.i16(t.sectors);
        }
    }
    return w.bytes;
}

}  // namespace support
