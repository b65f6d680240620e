/*
 * Serialises tensors as a length-prefixed JSON header followed by their floats, and generates
 * repeatable actor weights to fill them. The header text and the data area both follow list order,
 * which is what makes the computed offsets match the data.
 */
#include "support/brain_builder.hpp"

#include <cstring>

#include "fmt/format.h"

#include "support/support.hpp"

namespace support {

namespace {

std::uint64_t bytes_of(const BrainTensor& t) { return 4 * t.values.size(); }

}  // namespace

std::string brain_header(const std::vector<BrainTensor>& tensors) {
    std::string h = "{";
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const BrainTensor& t = tensors[i];
        if (i) h += ",";
        // Tensors of 3 and 2 floats get [0,12] and [12,20]. A hand-set pair changes only the text;
        // the running offset still advances by the true size, so later tensors keep correct
        // offsets.
        const auto [b, e] = t.offsets.value_or(std::pair{offset, offset + bytes_of(t)});
        h += fmt::format("\"{}\":{{\"dtype\":\"{}\",\"shape\":[{}],\"data_offsets\":[{},{}]}}", t.name, t.dtype,
                         fmt::join(t.shape, ","), b, e);
        offset += bytes_of(t);
    }
    return h + "}";
}

std::vector<std::uint8_t> brain_file_raw(const std::string& header, const std::vector<std::uint8_t>& data) {
    ByteWriter w;
    w.u64(header.size());
    w.text(header);
    w.raw(data.data(), data.size());
    return w.bytes;
}

std::vector<std::uint8_t> brain_file(const std::vector<BrainTensor>& tensors) {
    std::string header = brain_header(tensors);
    while (header.size() % 8) header += ' ';
    std::vector<std::uint8_t> data;
    for (const BrainTensor& t : tensors) {
        const auto at = data.size();
        data.resize(at + bytes_of(t));
        if (!t.values.empty()) std::memcpy(data.data() + at, t.values.data(), bytes_of(t));
    }
    return brain_file_raw(header, data);
}

// One generator runs through all layers, so changing a width also changes the values drawn after
// it. Fewer than two widths give no tensors.
std::vector<BrainTensor> brain_layers(const std::vector<std::uint64_t>& widths, float scale, std::uint32_t seed) {
    std::vector<BrainTensor> out;
    std::uint32_t x = seed * 2654435761u + 1;
    auto next = [&] {
        x = x * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly; dividing by 2^23 gives [0, 2), then subtracting 1
        // centres it.
        return scale * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
    };
    for (std::size_t k = 0; k + 1 < widths.size(); ++k) {
        // Rows are outputs and columns inputs: widths {3, 2} give a 2 by 3 weight and a bias of 2.
        BrainTensor w{"actor.l" + std::to_string(k) + ".weight", {widths[k + 1], widths[k]}, {}};
        for (std::uint64_t i = 0; i < widths[k] * widths[k + 1]; ++i) w.values.push_back(next());
        BrainTensor b{"actor.l" + std::to_string(k) + ".bias", {widths[k + 1]}, {}};
        for (std::uint64_t i = 0; i < widths[k + 1]; ++i) b.values.push_back(next());
        out.push_back(std::move(w));
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace support
