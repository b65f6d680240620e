// Bot brain files: the safetensors reader with its JSON header and caps.
#include "fuzz.hpp"
#include "race/infer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto policy = race::infer::from_safetensors({data, size});
    if (policy) {
        // What the evaluation relies on: a chain of layers from 51 inputs to 17 outputs.
        std::uint64_t inputs = race::infer::OBSERVATIONS;
        for (const auto& l : policy->layers) {
            if (l.inputs != inputs || l.weights.size() != l.inputs * l.outputs()) fuzz::fault("layers do not chain");
            inputs = l.outputs();
        }
        if (policy->layers.empty() || inputs != race::infer::LOGITS) fuzz::fault("a policy without 17 logits");
    }
    return 0;
}
