// Loading and naming the brain, preparing it for evaluation, and the evaluation itself.
#include <cstdlib>
#include <system_error>

#include "client/learned/brains.hpp"
#include "client/learned/fmath.hpp"
#include "fmt/format.h"
#include "fmt/std.h"
#include "util/file.hpp"

namespace client::learned {

extern const unsigned char BUILTIN_BRAIN[];
extern const std::size_t BUILTIN_BRAIN_SIZE;

std::span<const std::uint8_t> builtin_brain() {
    return {reinterpret_cast<const std::uint8_t*>(BUILTIN_BRAIN), BUILTIN_BRAIN_SIZE};
}

namespace {

// Copies the variable's text at once, since the buffer behind `getenv` belongs to the environment.
// A variable that is set, even to nothing, counts as a choice; only an unset one gives nullopt and
// lets the callers fall back to the built-in brain.
std::optional<std::string> env_policy() {
    const char* v = std::getenv("BRAIN_POLICY");
    if (!v) return std::nullopt;
    return std::string(v);
}

util::Result<race::infer::Policy> read_policy(const std::filesystem::path& path) {
    const std::string name = path.string();
    // The size first, so that a huge file is refused before it is read.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A failed size query is not reported here: the read below then runs anyway and gives the
    // error text.
    if (!ec && size > race::infer::MAX_FILE_BYTES)
        return util::fail("Reading the policy {}: implausible policy: the file holds {} bytes, at most {}", name,
                          size, race::infer::MAX_FILE_BYTES);
    const auto bytes = util::read_file(path);
    if (!bytes) return util::fail("Reading the policy {}: {}", name, bytes.error().message());
    auto policy = race::infer::from_safetensors(*bytes);
    if (!policy) return util::fail("Reading the policy {}: {}", name, policy.error());
    return std::move(*policy);
}

}  // namespace

// Follows the same precedence as `load_policy`, so the two must change together. It names the
// brain asked for, which after a failed load or a call of `load_builtin_policy` can differ from
// the one in `brains`.
std::string policy_name(const Brains& brains) {
    if (brains.override_path) return brains.override_path->string();
    if (const auto env = env_policy()) return *env;
    return BUILTIN_NAME;
}

namespace {

std::string take(Brains& brains, race::infer::Policy policy, std::string name) {
    // The network is built first because the next line moves `policy` away. Callers get here only
    // with a parsed policy, so the two fields are replaced together or not at all.
    brains.network = Network::from(policy);
    brains.policy = std::move(policy);
    return name;
}

}  // namespace

util::Result<std::string> load_builtin_policy(Brains& brains) {
    auto policy = race::infer::from_safetensors(builtin_brain());
    if (!policy) return util::fail("The built-in policy: {}", policy.error());
    return take(brains, *std::move(policy), BUILTIN_NAME);
}

util::Result<std::string> load_policy(Brains& brains) {
    std::optional<std::filesystem::path> path = brains.override_path;
    if (!path)
        if (const auto env = env_policy()) path = std::filesystem::path(*env);
    if (!path) return load_builtin_policy(brains);
    // `TRY` returns the error before `take` runs, which is what leaves the earlier brain in place.
    return take(brains, TRY(read_policy(*path)), path->string());
}

Network Network::from(const race::infer::Policy& policy) {
    Network net;
    // Starting from the observation count makes the scratch buffers hold the input even when every
    // layer has fewer outputs.
    net.widest = race::infer::OBSERVATIONS;
    for (const auto& l : policy.layers) {
        Layer out;
        const std::size_t rows = l.outputs();
        const std::size_t cols = static_cast<std::size_t>(l.inputs);
        out.inputs = cols;
        out.bias = l.bias;
        out.weights_t.resize(rows * cols);
        // With 2 outputs and 3 inputs, the weight of output 0 for input 2 moves from index 0 * 3 +
        // 2 = 2 to index 2 * 2 + 0 = 4, beside the weight of output 1 for that input.
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) out.weights_t[c * rows + r] = l.weights[r * cols + c];
        net.widest = std::max(net.widest, rows);
        net.layers.push_back(std::move(out));
    }
    return net;
}

void evaluate(const Network& net, std::span<const float> in, std::span<float> out, std::vector<float>& scratch) {
    const fmath::NearestRounding nearest;
    // The pointers are taken after the resize, which may move the storage. For an unchanged
    // network the size stays the same and nothing is allocated.
    scratch.resize(2 * net.widest);
    float* a = scratch.data();
    float* b = scratch.data() + net.widest;
    // `in` must cover the first layer's inputs: entries it doesn't fill keep values of an earlier
    // evaluation.
    for (std::size_t i = 0; i < in.size() && i < net.widest; ++i) a[i] = in[i];
    for (std::size_t k = 0; k < net.layers.size(); ++k) {
        const Network::Layer& l = net.layers[k];
        const std::size_t n = l.bias.size();
        const float* w = l.weights_t.data();
        // Every output sums its terms from input 0 upward and then adds its bias; the loop runs
        // across outputs, so each output's sum keeps that order.
        for (std::size_t j = 0; j < n; ++j) b[j] = 0.0f;
        for (std::size_t i = 0; i < l.inputs; ++i) {
            const float x = a[i];
            const float* row = w + i * n;
            for (std::size_t j = 0; j < n; ++j) b[j] = b[j] + row[j] * x;
        }
        // Float addition is not associative, so starting the sums from the bias instead could
        // round differently and change a pad.
        for (std::size_t j = 0; j < n; ++j) b[j] = l.bias[j] + b[j];
        if (k + 1 < net.layers.size())
            for (std::size_t j = 0; j < n; ++j) b[j] = static_cast<float>(fmath::tanh(static_cast<double>(b[j])));
        // This layer's outputs become the next one's inputs. After the loop `a` therefore holds
        // the last layer's raw values, without tanh.
        std::swap(a, b);
    }
    const std::size_t n = net.layers.empty() ? 0 : net.layers.back().bias.size();
    // Elements of `out` beyond the last layer's outputs are left as they were.
    for (std::size_t j = 0; j < out.size() && j < n; ++j) out[j] = a[j];
}

}  // namespace client::learned
