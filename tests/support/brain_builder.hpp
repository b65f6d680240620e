#pragma once
// Bot brain files: safetensors bytes from a list of tensors, with knobs for every fault the brain
// reader must catch (a header given as raw text, offsets set by hand).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct BrainTensor {
    std::string name;
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
    std::string dtype = "F32";
    // Offsets written instead of the computed ones.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> offsets;
};

// The header's JSON text for the tensors, their data laid out in list order.
std::string brain_header(const std::vector<BrainTensor>& tensors);
// A whole file: the header (padded with spaces to a multiple of 8 with the length field) and data.
std::vector<std::uint8_t> brain_file(const std::vector<BrainTensor>& tensors);
// A file with the given header text and data area.
std::vector<std::uint8_t> brain_file_raw(const std::string& header, const std::vector<std::uint8_t>& data);

// An actor of the given widths (the first is the input count), values from a small fixed
// generator in [-scale, scale); the bias after the weight of each layer, as "actor.l{k}".
std::vector<BrainTensor> brain_layers(const std::vector<std::uint64_t>& widths, float scale = 0.1f,
                                      std::uint32_t seed = 1);

}  // namespace support
